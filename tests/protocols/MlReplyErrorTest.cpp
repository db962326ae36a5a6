// A server reply that the POP3 or IMAP client cannot read raises EMlReplyParseError, and the
// error shows the reply and the place of the word at fault, so that a log line is enough to
// see what the server sent.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/KXException.h"
#include "protocols/MlDialogueServer.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlIMAP4Reply.h"
#include "protocols/MlPOP3.h"

namespace {

// What a reply error says: its message, the input it shows and the position.
struct Said {
  std::string message;
  std::string input;
  size_t position = 0;
};

// Turns the outcome of the work into a Said. Another standard exception, or none, becomes a
// message that no case expects, so a wrong outcome shows as a readable mismatch in ExpectSaid
// instead of escaping the test.
Said SaidBy(const std::function<void()>& work) {
  try {
    work();
  } catch (const EMlReplyParseError& error) {
    // Position 0 is both a real place and the default, so HasPlace is checked on its own.
    EXPECT_TRUE(error.HasPlace()) << error.what();
    return {error.Message(), error.Input(), error.Position()};
  } catch (const std::exception& other) {
    // This handler has to stay second: the parse error is a std::exception too and would be caught
    // here, losing its input and position.
    return {std::string("other: ") + ExceptionLine(other), {}, 0};
  }
  return {"no exception", {}, 0};
}

void ExpectSaid(const Said& said, const std::string& message, const std::string& input, size_t position) {
  EXPECT_EQ(said.message, message);
  EXPECT_EQ(said.input, input);
  EXPECT_EQ(said.position, position);
}

// Reads the text with the client's own response reader until it is used up, so the parsing tests
// need no connection.
std::vector<TMlImapResponse> Responses(const std::string& data) {
  TMlStringLineSource source(data);
  TMlImapResponseReader reader(source);
  std::vector<TMlImapResponse> responses;
  size_t budget = 1 << 20;
  while (!source.AtEnd()) responses.push_back(reader.Read(budget));
  return responses;
}

}  // namespace

TEST(MlReplyError, POP3RepliesNameTheReplyAndThePlace) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
    const char* input;
    // An offset into the input. A missing number leaves no word to point at and gives 0, as for
    // "5", where the size is empty.
    size_t position;
  } cases[] = {
      {"STAT count", [] { MlParseStatText("abc 10"); }, "'abc' is not a valid integer value", "abc 10", 0},
      {"STAT without a size", [] { MlParseStatText("5"); }, "'' is not a valid integer value", "5", 0},
      {"status word of IMAP",
       [] {
         // The message quotes what follows the first four characters, here " imap here" after "*
         // OK", while the input holds the whole line.
         TMlReply reply = ReadReplyFrom([] { return std::string("* OK imap here"); }, 4096);
         MlPOP3ReplyCode(reply);
       },
       "Unrecognized POP3 Response Header:\n\" imap here\r\n\"", "* OK imap here", 0},
      {"control characters made visible",
       [] {
         // The two texts differ on purpose: the message keeps the raw tab, while the input has the
         // tab and the 0x02 byte written out as escapes.
         TMlReply reply = ReadReplyFrom([] { return std::string("?\x02?? go\tnow"); }, 4096);
         MlPOP3ReplyCode(reply);
       },
       "Unrecognized POP3 Response Header:\n\" go\tnow\r\n\"", "?\\x02?? go\\tnow", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSaid(SaidBy(c.read), c.message, c.input, c.position);
  }
}

TEST(MlReplyError, IMAPResponsesNameTheResponseAndTheWord) {
  struct Case {
    const char* name;
    std::string reply;  // untagged responses and, last, the tagged one
    const char* message;
    const char* input;
    // Counted from the start of the response at fault, not of the whole reply: '1x' is at 2
    // although "* 3 EXISTS" comes before it. In "* OK [UNSEEN none]" the bracket is at 5 and the
    // word at 13.
    size_t position;
  } cases[] = {
      {"EXISTS count", "* many EXISTS\r\nC2 OK done\r\n", "'many' is not a valid integer value", "* many EXISTS", 2},
      {"RECENT count", "* 3 EXISTS\r\n* 1x RECENT\r\nC2 OK done\r\n", "'1x' is not a valid integer value",
       "* 1x RECENT", 2},
      {"UNSEEN code", "* OK [UNSEEN none] first unseen\r\nC2 OK done\r\n", "'none' is not a valid integer value",
       "* OK [UNSEEN none] first unseen", 13},
      {"UNSEEN code without its number", "C2 OK [UNSEEN] done\r\n", "'' is not a valid integer value",
       "C2 OK [UNSEEN] done", 0},
      {"count too large", "* 99999999999 EXISTS\r\nC2 OK done\r\n", "'99999999999' is not a valid integer value",
       "* 99999999999 EXISTS", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TMlImapResponse> responses = Responses(c.reply);
    // This must be a copy, since back() returns a reference that pop_back() would leave dangling.
    const TMlImapResponse tagged = responses.back();
    responses.pop_back();
    TMlMailBox box;
    ExpectSaid(SaidBy([&] { MlImapReadSelect(responses, tagged, box, nullptr); }), c.message, c.input, c.position);
  }

  // EXPUNGE numbers.
  const std::vector<TMlImapResponse> expunged = Responses("* 4 EXPUNGE\r\n* four EXPUNGE\r\n");
  ExpectSaid(SaidBy([&] { MlImapReadExpunged(expunged); }), "'four' is not a valid integer value",
             "* four EXPUNGE", 2);

  // Body structure sizes: the structure is the input, written back as IMAP text.
  struct StructureCase {
    const char* structure;
    const char* message;
    const char* input;
    // Counted in the whole rewritten structure, even when the input is shown shortened. '-4' is at
    // 76 there, but at 63 in the text that begins with "...". Rewriting puts one space between
    // items, so ")(" gains one and the double space before -4 loses one.
    size_t position;
  } structures[] = {
      {"(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" big)", "'big' is not a valid integer value",
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" big)", 35},
      {"((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\"  -4 1) \"ALTERNATIVE\")",
       "'-4' is not a valid integer value",
       "... NIL NIL NIL \"7BIT\" 10 1) (\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" -4 1) \"ALTERNATIVE\")", 76},
      {"(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" (1))", "'(...)' is not a valid integer value",
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" (1))", 35},
  };
  for (const StructureCase& c : structures) {
    SCOPED_TRACE(c.structure);
    size_t budget = 1 << 20;
    const std::vector<TMlImapItem> items = MlImapParseItems(c.structure, budget);
    // Stops the test here, because items[0] below needs an element.
    ASSERT_EQ(items.size(), 1u);
    TMlImapMessageParts parts;
    ExpectSaid(SaidBy([&] { MlImapReadBodyStructure(items[0], parts); }), c.message, c.input, c.position);
  }
}

TEST(MlReplyError, IMAPStatusLinesTheClientCannotTake) {
  struct Case {
    const char* name;
    std::string greeting;
    // The LOGOUT answer is tagged C1 when the greeting already fails, and C2 once LOGIN has used
    // C1.
    MlDialogueServer::Steps steps;
    const char* input;
    size_t position;
  } cases[] = {
      {"greeting without a tag", "hello there\r\n", {{"C1 LOGOUT", "C1 OK bye\r\n"}}, "hello there", 0},
      {"greeting that is data", "* 3 EXISTS\r\n", {{"C1 LOGOUT", "C1 OK bye\r\n"}}, "* 3 EXISTS", 2},
      {"unknown status word",
       "* OK ready\r\n",
       {{"C1 LOGIN", "C1 FINE thanks\r\n"}, {"C2 LOGOUT", "C2 OK bye\r\n"}},
       "C1 FINE thanks",
       3},
      {"another command's tag",
       "* OK ready\r\n",
       {{"C1 LOGIN", "C12 OK done\r\n"}, {"C2 LOGOUT", "C2 OK bye\r\n"}},
       "C12 OK done",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MlDialogueServer server(c.greeting, c.steps);
    TMlIMAP4 imap;
    imap.SetHost("127.0.0.1");
    imap.SetPort(server.Port());
    imap.SetUsername("alice");
    imap.SetPassword("secret");
    imap.SetReadTimeout(5000);
    // The message is the same for the four cases, so the input and the position tell them apart: 2
    // is the "3" of the data line, 3 the word FINE, and 0 the first word. "C12" must not pass for
    // "C1" by its prefix.
    ExpectSaid(SaidBy([&] { imap.Connect(5000); }), "Unrecognized IMAP4 Response Header.", c.input, c.position);
  }
}

TEST(MlReplyError, TheReportedLineShowsThePlace) {
  try {
    MlParseStatText("abc 10");
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    // The error is caught as std::exception, so the class name and the place must come through a
    // base reference.
    EXPECT_EQ(ExceptionLine(error),
              "EMlReplyParseError: 'abc' is not a valid integer value (at offset 0 of \"abc 10\")");
  }
}
