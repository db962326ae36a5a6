/*
 * Drives a TMlIMAP4 client over a local connection against a scripted server and checks results,
 * raised errors, session state and the exact command lines sent. A test lists the expected
 * commands with their replies in an ImapScript, calls Open, which runs Connect with the greeting
 * and log-in, and then calls the client in the script's order. ImapScript answers on the dialogue
 * server's thread, hence the mutex around its mismatches. Read Received() and Mismatches() once
 * the client has disconnected, aborted or failed to connect, because they report on a finished
 * session. A few tests need no server and check the UID set and body structure helpers directly.
 */
#include "protocols/MlIMAP4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fixtures/KXTestSupport.h"
#include "platform/KXException.h"
#include "platform/KXTempDir.h"
#include "protocols/MlDialogueServer.h"
#include "protocols/MlEMailAddress.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// A scripted IMAP server on the shared dialogue server: it sends the greeting, then
// answers the client's command lines in turn. A step names the command it expects after the
// tag (empty: any) and the reply, in which "$T" stands for the command's tag; "<close>" ends
// the connection. After the last step it answers LOGOUT. Every line the client sent is
// recorded.
struct Step {
  // Compared with the whole rest of the line after the tag, so quoting, blanks and letter case
  // must match exactly.
  std::string command;
  // "<close>" counts only as the entire reply; inside a longer text it would be sent as it stands.
  std::string reply;
};

// Plays the server's side of one session. A wrong command is recorded and still gets its step's
// reply, so the client carries on and the test fails on Mismatches() instead of hanging.
class ImapScript {
 public:
  // The lambda captures this and may run on the server's thread as soon as dialogue_ exists.
  // Members are initialised in the order of their declaration, so the steps, the index and the
  // mutex are ready before that.
  ImapScript(std::string greeting, std::vector<Step> steps)
      : steps_(std::move(steps)),
        dialogue_(std::move(greeting), [this](const std::string& line) { return Answer(line); }) {}

  int Port() const { return dialogue_.Port(); }

  // The lines the client sent, once the session is over on the server's side.
  std::vector<std::string> Received() { return dialogue_.Received(); }
  // Calls Received() first for its wait: until the session is over on the server's side, Answer
  // could still add a mismatch. The lock is taken after the wait, since holding it during the wait
  // would block an Answer that wants to record something.
  std::vector<std::string> Mismatches() {
    Received();
    std::lock_guard lock(mutex_);
    return mismatches_;
  }

 private:
  // Fills the tag into each "$T": with tag "C2", "$T OK done" becomes "C2 OK done". The search
  // goes on behind the inserted tag, so inserted text is not scanned again. Keep "$T" out of
  // literals, whose byte count is fixed before this replacement.
  static std::string Replace(std::string text, const std::string& tag) {
    for (size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at + tag.size())) {
      text.replace(at, 2, tag);
    }
    return text;
  }

  // Splits the line at its first blank: "C2 LIST \"\" *" gives the tag "C2" and the command "LIST
  // \"\" *". A line without a blank is all tag and has an empty command.
  std::string Answer(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string tag = line.substr(0, blank);
    const std::string command = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (next_ < steps_.size()) {
      // The step is used up whether or not the command matches, so one extra or missing command
      // shifts the steps after it. next_ needs no lock, as Answer alone touches it.
      const Step& step = steps_[next_++];
      if (!step.command.empty() && step.command != command) {
        std::lock_guard lock(mutex_);
        mismatches_.push_back("expected \"" + step.command + "\", got \"" + command + "\"");
      }
      return step.reply == "<close>" ? MlDialogueServer::kHangUp : Replace(step.reply, tag);
    }
    // Reached only when the steps are used up. A LOGOUT that comes while a step is left takes that
    // step and its reply, and shows up as a mismatch unless the step accepts any command.
    if (command == "LOGOUT") return "* BYE Logging out\r\n" + tag + " OK Logout completed.\r\n";
    return tag + " BAD Unexpected command\r\n";
  }

  std::vector<Step> steps_;
  // Index of the step that answers the next line; it stops at steps_.size().
  size_t next_ = 0;
  // Guards mismatches_, which the server's thread fills and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> mismatches_;
  MlDialogueServer dialogue_;  // last: its thread stops before the members it uses go
};

// The capability list in this greeting does not spare the client a CAPABILITY command: the
// capabilities test starts from it and still expects the question.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] Server ready.\r\n";
// Fits the default user name and password of Open; a test that passes others needs its own log-in
// step.
const Step kLogin{"LOGIN \"alice\" \"secret\"", "$T OK Logged in\r\n"};
// Leaves a mailbox of three messages selected. Tests that check the count, or need another one,
// script their own SELECT.
const Step kSelect{"SELECT \"INBOX\"", "* 3 EXISTS\r\n* 0 RECENT\r\n$T OK [READ-WRITE] Select completed.\r\n"};

// Puts the byte count in front, as IMAP literals need: Literal("text") is "{4}", a line break and
// "text". Nothing follows the bytes, so the caller adds the rest of the response, such as ")\r\n".
std::string Literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// Connect covers the greeting and the log-in, so their errors come out of this function, and tests
// wrap Open itself in EXPECT_THROW. The client must not outlive its use of the script, whose port
// it talks to.
void Open(TMlIMAP4& imap, ImapScript& script, std::string user = "alice", std::string password = "secret") {
  imap.SetHost("127.0.0.1");
  imap.SetPort(script.Port());
  imap.SetUsername(std::move(user));
  imap.SetPassword(std::move(password));
  imap.Connect(5000);
}

// Runs f and returns the text of the E it raises, so a test compares type and message in one step.
// E is named by the caller and F is deduced.
template <class E, class F>
std::string MessageOf(F&& f) {
  // E is caught first because the second handler would take it as well. Another exception comes
  // back with its class name, so the failed comparison tells what was raised instead; something
  // not derived from std::exception passes through.
  try {
    f();
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& other) {
    return std::string("other exception: ") + ExceptionClassName(other) + ": " + other.what();
  }
  return "no exception";
}

}  // namespace

TEST(MlIMAP4, LogsInWithQuotedStringsAndNumbersItsTags) {
  // On the wire the password reads "p\"w\\d" between its quotes: the quote and the backslash each
  // get a backslash in front, while the blank in the user name needs the quotes alone.
  ImapScript script(kGreeting, {{"LOGIN \"al ice\" \"p\\\"w\\\\d\"", "$T OK Logged in\r\n"},
                                {"LIST \"\" *", "$T OK List completed.\r\n"}});
  TMlIMAP4 imap;
  EXPECT_EQ(imap.Port(), 143);
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  Open(imap, script, "al ice", "p\"w\\d");
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
  // The old entry must go even though the server sends no LIST line, which shows that the result
  // is cleared and not appended to.
  std::vector<std::string> names{"stale"};
  EXPECT_TRUE(imap.ListMailBoxes(names));
  EXPECT_TRUE(names.empty());
  imap.Disconnect();
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  EXPECT_FALSE(imap.Connected());
  // Tags count up from C1 across the session, and the LOGOUT sent by Disconnect takes one too.
  EXPECT_EQ(script.Received(), (std::vector<std::string>{"C1 LOGIN \"al ice\" \"p\\\"w\\\\d\"", "C2 LIST \"\" *", "C3 LOGOUT"}));
  EXPECT_TRUE(script.Mismatches().empty());
}

TEST(MlIMAP4, GreetingDecidesTheLogIn) {
  {
    // PREAUTH: no LOGIN, and the first command carries C1.
    ImapScript script("* PREAUTH Logged in as alice\r\n", {kSelect});
    TMlIMAP4 imap;
    Open(imap, script);
    EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
    EXPECT_TRUE(imap.SelectMailBox("INBOX"));
    imap.Disconnect();
    EXPECT_EQ(script.Received(), (std::vector<std::string>{"C1 SELECT \"INBOX\"", "C2 LOGOUT"}));
  }
  {
    // BYE: the connection fails without a LOGIN and ends closed.
    ImapScript script("* BYE Too many connections\r\n", {{"", "<close>"}});
    TMlIMAP4 imap;
    EXPECT_THROW(Open(imap, script), EMlException);
    EXPECT_FALSE(imap.Connected());
    EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
    // Whether a LOGOUT reached the server before the connection ended is left open; what counts is
    // that no line holds a LOGIN.
    for (const std::string& line : script.Received()) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  }
  {
    // A greeting that is no status response at all.
    ImapScript script("hello there\r\n", {});
    TMlIMAP4 imap;
    // No step is scripted, because the exchange has to fail on the greeting itself, and the
    // connection must end closed.
    EXPECT_EQ(MessageOf<EMlException>([&] { Open(imap, script); }), "Unrecognized IMAP4 Response Header.");
    EXPECT_FALSE(imap.Connected());
  }
}

TEST(MlIMAP4, RefusedLoginRaisesTheServerTextAfterLoggingOut) {
  // The step accepts any command, since the sent line is checked below through Received().
  ImapScript script(kGreeting, {{"", "$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}});
  TMlIMAP4 imap;
  try {
    Open(imap, script);
    ADD_FAILURE() << "log-in accepted";
  } catch (const EMlProtocolReplyError& error) {
    // The text starts right after the status word: the response code in brackets and the line end
    // both stay in it. The word NO itself comes back as the reply code.
    EXPECT_EQ(error.Message(), "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_EQ(error.ReplyCode(), kImapNO);
  }
  EXPECT_FALSE(imap.Connected());
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  // The client says goodbye after the refusal, still inside Connect: C2 is its LOGOUT, and the
  // test never calls Disconnect.
  EXPECT_EQ(script.Received(), (std::vector<std::string>{"C1 LOGIN \"alice\" \"secret\"", "C2 LOGOUT"}));
  // An empty password sends the user name alone.
  ImapScript noPassword(kGreeting, {{"LOGIN \"alice\"", "$T BAD Missing argument\r\n"}});
  TMlIMAP4 second;
  EXPECT_THROW(Open(second, noPassword, "alice", ""), EMlProtocolReplyError);
  EXPECT_TRUE(noPassword.Mismatches().empty());
}

TEST(MlIMAP4, SelectReadsTheMailboxState) {
  // The first SELECT carries all the state the client collects: counts in untagged lines, numbers
  // inside bracketed response codes, and the access mode in the tagged line. The later steps cover
  // the refusals and a malformed count.
  ImapScript script(
      kGreeting,
      {kLogin,
       {"SELECT \"INBOX\"",
        "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk)\r\n"
        "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n"
        "* 23 EXISTS\r\n* 2 RECENT\r\n* OK [UNSEEN 12] Message 12 is first unseen\r\n"
        "* OK [UIDVALIDITY 385] UIDs valid\r\n* OK [UIDNEXT 439] Predicted next UID\r\n"
        "* OK [ALERT] Quota nearly used up\r\n"
        "$T OK [READ-WRITE] SELECT completed\r\n"},
       {"SELECT \"Trash\"", "$T NO Mailbox doesn't exist: Trash\r\n"},
       {"SELECT \"Odd\"", "$T BAD Error in IMAP command\r\n"},
       {"SELECT \"Bad count\"", "* many EXISTS\r\n$T OK done\r\n"}});
  TMlIMAP4 imap;
  std::vector<std::string> alerts;
  // Must be set before the SELECT whose reply holds the alert. The other OK lines with a response
  // code must not reach it, so a single text is expected in the end.
  imap.OnAlert = [&](TMlIMAP4& sender, const std::string& text) {
    EXPECT_EQ(&sender, &imap);
    alerts.push_back(text);
  };
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  // A reference into the client and not a copy, so the checks after the refused SELECT see what
  // that call left behind.
  const TMlMailBox& box = imap.MailBox();
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Selected);
  EXPECT_EQ(box.Name, "INBOX");
  EXPECT_EQ(box.TotalMsgs, 23);
  EXPECT_EQ(box.RecentMsgs, 2);
  EXPECT_EQ(box.FirstUnseenMsg, 12);
  // UIDVALIDITY and UIDNEXT are kept as text, while the counts and the first unseen message are
  // numbers.
  EXPECT_EQ(box.UIDValidity, "385");
  EXPECT_EQ(box.UIDNext, "439");
  // Comes from the [READ-WRITE] code of the tagged reply, so it is known only when the answer has
  // been read to its end.
  EXPECT_EQ(box.State, msReadWrite);
  // "$Junk" has no bit of its own and is passed over; likewise the "\*" in the permanent flags
  // adds nothing to ChangeableFlags.
  EXPECT_EQ(box.Flags, mfAnswered | mfFlagged | mfDeleted | mfSeen | mfDraft);
  EXPECT_EQ(box.ChangeableFlags, mfDeleted | mfSeen);
  EXPECT_EQ(alerts, std::vector<std::string>{"Quota nearly used up"});

  // Refused: false, back to Authenticated, the mailbox object as it was.
  EXPECT_FALSE(imap.SelectMailBox("Trash"));
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
  EXPECT_EQ(box.Name, "INBOX");
  EXPECT_EQ(box.TotalMsgs, 23);
  // BAD raises; a count that is no number raises the conversion error.
  EXPECT_THROW(imap.SelectMailBox("Odd"), EMlProtocolReplyError);
  // The word in the count's place is quoted in the message, here 'many', and the error type
  // differs from the one a BAD raises.
  EXPECT_EQ(MessageOf<EMlReplyParseError>([&] { imap.SelectMailBox("Bad count"); }),
            "'many' is not a valid integer value");
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty());
}

TEST(MlIMAP4, ListReadsNamesWithImapQuotingAndLiterals) {
  // The names come as a bare atom, a quoted string, a quoted string with escapes and a literal.
  // The literal has 11 bytes with a line break and a ")" among them, so a reader that went by
  // lines would cut the name short. The EXISTS line between the LIST lines must not become a name.
  ImapScript script(kGreeting, {kLogin,
                                {"LIST \"\" *",
                                 "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                 "* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n"
                                 "* LIST () \"/\" \"say \\\"hi\\\" C:\\\\dir\"\r\n"
                                 "* LIST () \"/\" " + Literal("two\r\nlines)") + "\r\n"
                                 "* LIST (\\Noselect) NIL \"Flat\"\r\n"
                                 "* LIST () \"/\" &AMQ-pfel\r\n"
                                 "* 4 EXISTS\r\n"
                                 "* LIST () \".\" Dotted.Name\r\n"
                                 "$T OK List completed.\r\n"},
                                {"LIST \"\" *", "$T NO Not allowed\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  std::vector<std::string> names;
  ASSERT_TRUE(imap.ListMailBoxes(names));
  // Quoting and escapes are resolved, but the encoded name starting with "&" is handed on just as
  // the server sent it.
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent Items", "say \"hi\" C:\\dir", "two\r\nlines)", "Flat",
                                             "&AMQ-pfel", "Dotted.Name"}));
  // The lines name "/", NIL and at last "."; the separator of the last one remains.
  EXPECT_EQ(imap.MailBoxSeparator, '.');
  // A name that holds a line break cannot be sent back: refused before anything is written.
  EXPECT_THROW(imap.SelectMailBox(names[3]), EMlUnsafeArgument);
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
  // A NO to LIST raises, unlike a NO to SELECT, which returns false.
  EXPECT_THROW(imap.ListMailBoxes(names), EMlProtocolReplyError);
  imap.Disconnect();
  EXPECT_EQ(script.Received().size(), 4u);  // LOGIN, LIST, LIST, LOGOUT: no SELECT went out
}

TEST(MlIMAP4, SizeFetchTakesOnlyItsOwnMessage) {
  // The server's answer to a size request for message 5, and the size the client must report; -1
  // stands for no size found, be it another message's answer, a NIL or a NO.
  struct Case {
    std::string reply;
    int64_t size;
  } cases[] = {
      {"* 5 FETCH (RFC822.SIZE 2345)\r\n$T OK Fetch completed.\r\n", 2345},
      // Other items first, or the server's own news before the answer.
      {"* 5 FETCH (UID 9 RFC822.SIZE 2345)\r\n$T OK done\r\n", 2345},
      {"* 6 EXISTS\r\n* 1 RECENT\r\n* 5 FETCH (FLAGS (\\Seen) RFC822.SIZE 77)\r\n$T OK done\r\n", 77},
      {"* 4 FETCH (RFC822.SIZE 999)\r\n* 5 FETCH (RFC822.SIZE 12)\r\n$T OK done\r\n", 12},
      {"* 4 FETCH (RFC822.SIZE 999)\r\n$T OK done\r\n", -1},
      {"* 5 FETCH (RFC822.SIZE NIL)\r\n$T OK done\r\n", -1},
      {"$T NO Message gone\r\n", -1},
  };
  // Nine messages here against the "* 6 EXISTS" of the third case, so the last check can tell
  // which of the two counts was kept.
  std::vector<Step> steps{kLogin, {"SELECT \"INBOX\"", "* 9 EXISTS\r\n$T OK [READ-WRITE] done\r\n"}};
  // The same command goes out for each case, so the order of the steps alone decides which reply
  // belongs to which case. The loop that calls RetrieveMsgSize has to run in this order too.
  for (const Case& c : cases) steps.push_back({"FETCH 5 (RFC822.SIZE)", c.reply});
  steps.push_back({"FETCH 5 (RFC822.SIZE)", "$T BAD Syntax\r\n"});
  ImapScript script(kGreeting, steps);
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  for (const Case& c : cases) EXPECT_EQ(imap.RetrieveMsgSize(5), c.size) << c.reply;
  // Takes the extra step added after the cases: a BAD raises, where the NO among the cases gave
  // -1.
  EXPECT_THROW(imap.RetrieveMsgSize(5), EMlProtocolReplyError);
  // New mail announced during the fetches does not change the count of the SELECT.
  EXPECT_EQ(imap.MailBox().TotalMsgs, 9);
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty());
}

TEST(MlIMAP4, HeaderFetchReadsTheLiteralByItsLength) {
  // A header holding a line ")" and a line that looks like the tagged reply.
  const std::string header =
      "From: Alice <alice@example.org>\r\nSubject: first\r\n)\r\nC4 OK not yet\r\n"
      "X-Long: a\r\n continued\r\nMessage-ID: <1@example.org>\r\n\r\n";
  // Shorter than the first header and with another subject, so text left over from the first fetch
  // would show.
  const std::string second = "Subject: second\r\n\r\n";
  // LOGIN is C1 and SELECT is C2, so the first header fetch is C3, and the header line "C4 OK not
  // yet" bears the tag of the fetch after it. A client that looked for the end by lines would stop
  // at the ")" or take that line for a reply; counting the literal's bytes avoids both.
  ImapScript script(kGreeting,
                    {kLogin,
                     kSelect,
                     {"FETCH 1 (RFC822.HEADER)",
                      "* 1 FETCH (RFC822.HEADER " + Literal(header) + " FLAGS (\\Recent))\r\n$T OK Fetch completed.\r\n"},
                     {"FETCH 2 (RFC822.HEADER)",
                      "* 4 EXISTS\r\n* 2 FETCH (UID 10 RFC822.HEADER " + Literal(second) + ")\r\n$T OK done\r\n"},
                     {"FETCH 3 (RFC822.HEADER)", "$T NO Message expunged\r\n"},
                     {"FETCH 3 (RFC822.HEADER)", "* 3 FETCH (FLAGS (\\Seen))\r\n$T OK done\r\n"},
                     {"FETCH 1 (RFC822.SIZE)", "* 1 FETCH (RFC822.SIZE 321)\r\n$T OK done\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  TMlMessage message;
  ASSERT_TRUE(imap.RetrieveHeader(1, message));
  // The empty line that ends the header is not stored, and the folded X-Long header stays two
  // lines, the second with its leading blank.
  EXPECT_EQ(message.Headers.Lines(),
            (std::vector<std::string>{"From: Alice <alice@example.org>", "Subject: first", ")", "C4 OK not yet",
                                      "X-Long: a", " continued", "Message-ID: <1@example.org>"}));
  EXPECT_EQ(message.Subject, "first");
  EXPECT_EQ(message.From.Address, "alice@example.org");
  message.Clear();
  ASSERT_TRUE(imap.RetrieveHeader(2, message));
  EXPECT_EQ(message.Subject, "second");
  // Two ways to get no header, both false: first the server refuses, then it says OK but its FETCH
  // answer holds flags alone.
  EXPECT_FALSE(imap.RetrieveHeader(3, message));
  EXPECT_FALSE(imap.RetrieveHeader(3, message));
  // The session is still in step: the next answer belongs to the next command.
  EXPECT_EQ(imap.RetrieveMsgSize(1), 321);
  // A message number below 1 is an error of the caller and raises, where a message the server
  // lacks gives false.
  EXPECT_EQ(MessageOf<EMlNumberInvalid>([&] { imap.RetrieveHeader(0, message); }),
            "Number passed as parameter is invalid, must be 1 or greater");
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty());
}

TEST(MlIMAP4, HeaderThatCannotBeParsedLeavesTheSessionInStep) {
  // An address in angle brackets followed by a second bare address does not parse, while the IMAP
  // answer around it is well formed.
  const std::string header = "From: <a@b.c> d@e.f\r\nSubject: broken\r\n\r\n";
  ImapScript script(kGreeting, {kLogin,
                                kSelect,
                                {"FETCH 1 (RFC822.HEADER)", "* 1 FETCH (RFC822.HEADER " + Literal(header) + ")\r\n$T OK done\r\n"},
                                {"FETCH 1 (RFC822.SIZE)", "* 1 FETCH (RFC822.SIZE 40)\r\n$T OK done\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  TMlMessage message;
  EXPECT_THROW(imap.RetrieveHeader(1, message), EMlEmailParseError);
  // Both header lines are stored by the time the parse error is raised, so a caller can still get
  // at the raw text.
  EXPECT_EQ(message.Headers.Lines().size(), 2u);
  // This succeeds only if the closing ")" and the tagged line of the failed fetch were read before
  // the error left RetrieveHeader; otherwise they would be taken for the answer to this request.
  EXPECT_EQ(imap.RetrieveMsgSize(1), 40);
  imap.Disconnect();
}

TEST(MlIMAP4, RangeFetchHandsOnEachMessageOfTheRangeOnly) {
  // This header parses and the one for message 3 does not. FetchRange must treat them alike, since
  // it hands on the raw text.
  const std::string first = "From: Alice <alice@example.org>\r\nSubject: one\r\n\r\n";
  const std::string third = "From: <a@b.c> d@e.f\r\nSubject: broken\r\n\r\n";
  ImapScript script(kGreeting,
                    {kLogin,
                     kSelect,
                     // Message 2 is not answered, message 9 lies outside the range, and the
                     // server's own news comes in between.
                     {"FETCH 1:3 (UID RFC822.HEADER)",
                      "* 1 FETCH (UID 10 RFC822.HEADER " + Literal(first) + ")\r\n* 4 EXISTS\r\n"
                      "* 9 FETCH (UID 99 RFC822.HEADER " + Literal(first) + ")\r\n"
                      "* 3 FETCH (RFC822.HEADER " + Literal(third) + " UID 12)\r\n$T OK done\r\n"},
                     {"FETCH 2:2 (RFC822.SIZE)", "* 2 FETCH (RFC822.SIZE 7)\r\n$T NO Some messages are gone\r\n"},
                     {"FETCH 1:1 (UID)", "$T BAD Syntax\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  std::vector<int> numbers;
  std::vector<std::string> uids, headers;
  // The callback gets the message number and its items as a flat list of names and values, for
  // message 1: UID, 10, RFC822.HEADER, the header text.
  EXPECT_TRUE(imap.FetchRange(1, 3, "(UID RFC822.HEADER)", [&](int n, const std::vector<TMlImapItem>& data) {
    numbers.push_back(n);
    // Steps by pairs, as the server may order them freely: message 3 sends its UID after the
    // header. The bound i + 1 < data.size() leaves out a last name without a value and copes with
    // an empty list.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i].IsAtom("UID")) uids.push_back(data[i + 1].Text);
      if (data[i].IsAtom("RFC822.HEADER")) headers.push_back(data[i + 1].Text);
    }
  }));
  EXPECT_EQ(numbers, (std::vector<int>{1, 3}));
  EXPECT_EQ(uids, (std::vector<std::string>{"10", "12"}));
  ASSERT_EQ(headers.size(), 2u);
  TMlMessage message;
  // Called on the class, without the session: the callback merely keeps the text, and parsing
  // waits until the whole answer is read. So a broken header cannot end the fetch halfway.
  TMlIMAP4::ReadHeaderText(headers[0], message);
  EXPECT_EQ(message.Headers.Lines(), (std::vector<std::string>{"From: Alice <alice@example.org>", "Subject: one"}));
  EXPECT_EQ(message.From.Address, "alice@example.org");
  message.Clear();
  EXPECT_THROW(TMlIMAP4::ReadHeaderText(headers[1], message), EMlEmailParseError);
  EXPECT_EQ(message.Headers.Lines().size(), 2u);
  // A refusal still hands on what came before it; a syntax error raises.
  int sizes = 0;
  EXPECT_FALSE(imap.FetchRange(2, 2, "(RFC822.SIZE)", [&](int, const std::vector<TMlImapItem>&) { ++sizes; }));
  // Message 2 reached the callback before the NO that made FetchRange return false, so a caller
  // must not take false to mean that nothing was handed on.
  EXPECT_EQ(sizes, 1);
  EXPECT_THROW(imap.FetchRange(1, 1, "(UID)", [](int, const std::vector<TMlImapItem>&) {}), EMlProtocolReplyError);
  // The script has no step left, so a request sent for message 0 would get a BAD and raise
  // EMlProtocolReplyError instead.
  EXPECT_THROW(imap.FetchRange(0, 1, "(UID)", [](int, const std::vector<TMlImapItem>&) {}), EMlNumberInvalid);
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty());
}

// The next request goes out before the answer to the last one is read: each answer is
// read whole, in the order of the requests, and the session is in step afterwards.
TEST(MlIMAP4, RangeFetchesInFlightAreReadInTheOrderTheyWentOut) {
  const std::string one = "Subject: one\r\n\r\n", two = "Subject: two\r\n\r\n";
  ImapScript script(kGreeting, {kLogin,
                                kSelect,
                                {"FETCH 1:1 (RFC822.HEADER)", "* 1 FETCH (RFC822.HEADER " + Literal(one) + ")\r\n$T OK done\r\n"},
                                {"FETCH 2:2 (RFC822.HEADER)", "* 2 FETCH (RFC822.HEADER " + Literal(two) + ")\r\n$T OK done\r\n"},
                                {"FETCH 1:1 (UID)", "* 1 FETCH (UID 10)\r\n$T OK done\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  std::vector<std::pair<int, std::string>> got;
  // Item 0 is the name and item 1 its value. at() raises if the value is missing, where [] would
  // read past the end.
  auto keep = [&](int n, const std::vector<TMlImapItem>& data) { got.emplace_back(n, data.at(1).Text); };
  // Sends the request and returns its tag. The matching EndFetchRange needs that tag and the same
  // range, so both have to be kept until then.
  const std::string first = imap.BeginFetchRange(1, 1, "(RFC822.HEADER)");
  const std::string second = imap.BeginFetchRange(2, 2, "(RFC822.HEADER)");
  EXPECT_NE(first, second);
  // The requests must be ended in the order they were begun, because the answers arrive in that
  // order on one connection. Message 2's answer may already be waiting here, yet only message 1
  // may reach the callback.
  EXPECT_TRUE(imap.EndFetchRange(first, 1, 1, keep));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, one}}));
  EXPECT_TRUE(imap.EndFetchRange(second, 2, 2, keep));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, one}, {2, two}}));
  int uids = 0;
  // An ordinary fetch after the overlapping ones: it would get a leftover line if either answer
  // had not been read to its tagged end.
  EXPECT_TRUE(imap.FetchRange(1, 1, "(UID)", [&](int, const std::vector<TMlImapItem>&) { ++uids; }));
  EXPECT_EQ(uids, 1);
  imap.Disconnect();
  // front() on an empty list would be undefined, but the streamed part of a gtest check is
  // evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
}

TEST(MlIMAP4, StoreAndExpunge) {
  ImapScript script(kGreeting, {kLogin,
                                kSelect,
                                {"STORE 7 +FLAGS.SILENT (\\Deleted)", "$T OK Store completed.\r\n"},
                                {"STORE 8 +FLAGS.SILENT (\\Deleted)", "$T NO Message is read-only\r\n"},
                                {"STORE 1,2 FLAGS.SILENT (\\Answered \\Draft \\Seen)", "$T OK done\r\n"},
                                {"STORE 3 -FLAGS.SILENT (\\Flagged)", "$T OK done\r\n"},
                                {"EXPUNGE", "* 3 EXPUNGE\r\n* 2 RECENT\r\n* 3 EXPUNGE\r\n$T OK Expunge completed.\r\n"},
                                {"EXPUNGE", "$T NO Mailbox is read-only\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  // Logged in but with no mailbox selected, so the call raises and sends nothing; a STORE here
  // would have used up the SELECT step.
  EXPECT_THROW(imap.DeleteMsgs({7}), EMlConnectionStateError);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  // An empty list gives false without a command, so the first STORE in the script is still there
  // for message 7.
  EXPECT_FALSE(imap.DeleteMsgs({}));
  EXPECT_TRUE(imap.DeleteMsgs({7}));
  EXPECT_FALSE(imap.DeleteMsgs({8}));
  // The names go out in a fixed order, whatever the order of the bits in this call. mfRecent is
  // dropped, since IMAP does not let a client change \Recent. Messages 1 and 2 are written "1,2"
  // and not as a run.
  EXPECT_TRUE(imap.StoreFlags({1, 2}, smReplace, mfSeen | mfAnswered | mfDraft | mfRecent));
  EXPECT_TRUE(imap.StoreFlags({3}, smRemove, mfFlagged));
  EXPECT_TRUE(imap.ExpungeMailBox());
  // The same number twice is right: each EXPUNGE moves the later messages down by one, so the
  // second 3 was message 4 before. Duplicates must not be removed, and the RECENT line in between
  // must not disturb the list.
  EXPECT_EQ(imap.MailBox().DeletedMsgs, (std::vector<int>{3, 3}));
  // A NO to EXPUNGE raises, whereas a NO to STORE above returned false.
  EXPECT_THROW(imap.ExpungeMailBox(), EMlProtocolReplyError);
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
}

TEST(MlIMAP4, UidSetsAreAscendingWithRuns) {
  // Third case: 9, 4, 7, 8, 4 is sorted to 4, 4, 7, 8, 9, the second 4 is dropped, and 7 to 9 join
  // into a run: "4,7:9". Two neighbours are enough for a run, as "5:6" shows, and no UIDs give an
  // empty text.
  const std::pair<std::vector<uint64_t>, std::string> cases[] = {
      {{}, ""}, {{7}, "7"}, {{9, 4, 7, 8, 4}, "4,7:9"}, {{1, 2, 3, 5, 6, 10}, "1:3,5:6,10"}};
  for (const auto& [uids, set] : cases) EXPECT_EQ(MlImapUIDSet(uids), set);
}

// What the server can do comes with the log-in answer where it sends it there; else one
// CAPABILITY command asks, and a refusal means nothing extra.
TEST(MlIMAP4, CapabilitiesSearchForDeletedAndUidExpunge) {
  {
    // The list comes in the tagged answer to LOGIN, so no CAPABILITY command may follow; one would
    // meet the SELECT step and be recorded. In the search answer, "x" and 0 are no valid UIDs and
    // are passed over, which leaves 4 and 9.
    ImapScript script(kGreeting, {{"LOGIN \"alice\" \"secret\"", "$T OK [CAPABILITY IMAP4rev1 UIDPLUS IDLE] Logged in\r\n"},
                                  kSelect,
                                  {"UID SEARCH DELETED", "* SEARCH 4 9 x 0\r\n$T OK Search completed.\r\n"},
                                  {"UID EXPUNGE 4,7:9", "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n$T OK Expunge completed.\r\n"}});
    TMlIMAP4 imap;
    Open(imap, script);
    // Asked in lower case while the server wrote UIDPLUS: names are compared without regard to
    // case.
    EXPECT_TRUE(imap.HasCapability("uidplus"));
    EXPECT_FALSE(imap.HasCapability("MOVE"));
    std::vector<uint64_t> uids;
    // A search needs a selected mailbox. The script has no step for this call, so the refusal must
    // come before anything is sent.
    EXPECT_THROW(imap.SearchDeletedUIDs(uids), EMlConnectionStateError);
    ASSERT_TRUE(imap.SelectMailBox("INBOX"));
    EXPECT_TRUE(imap.SearchDeletedUIDs(uids));
    EXPECT_EQ(uids, (std::vector<uint64_t>{4, 9}));
    EXPECT_TRUE(imap.UIDExpungeMailBox({}));  // nothing to send
    // Given out of order, the UIDs go out as the set "4,7:9". The EXPUNGE answers carry message
    // numbers, not UIDs, and land in DeletedMsgs as they do after ExpungeMailBox.
    EXPECT_TRUE(imap.UIDExpungeMailBox({9, 4, 8, 7}));
    EXPECT_EQ(imap.MailBox().DeletedMsgs, (std::vector<int>{2, 2}));
    imap.Disconnect();
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
  }
  // First a list without UIDPLUS, then a server that does not know the command: both must count as
  // "not available" without an error. The s suffix makes std::string elements for the loop's
  // reference to bind to.
  for (const std::string& answer : {"* CAPABILITY IMAP4rev1 IDLE\r\n$T OK done\r\n"s, "$T BAD unknown command\r\n"s}) {
    SCOPED_TRACE(answer);
    ImapScript script(kGreeting, {kLogin, {"CAPABILITY", answer}, kSelect, {"UID SEARCH DELETED", "$T NO not now\r\n"}});
    TMlIMAP4 imap;
    Open(imap, script);
    EXPECT_FALSE(imap.HasCapability("UIDPLUS"));
    EXPECT_FALSE(imap.HasCapability("UIDPLUS"));  // asked once
    ASSERT_TRUE(imap.SelectMailBox("INBOX"));
    // Filled beforehand to show that a refused search also empties the result, so old UIDs cannot
    // be mistaken for deleted ones.
    std::vector<uint64_t> uids = {1};
    EXPECT_FALSE(imap.SearchDeletedUIDs(uids));
    EXPECT_TRUE(uids.empty());
    imap.Disconnect();
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
  }
}

TEST(MlIMAP4, WrongStateIsRefusedWithoutSending) {
  ImapScript script(kGreeting, {kLogin});
  TMlIMAP4 imap;
  TMlMessage message;
  std::string text;
  std::vector<std::string> names;
  // Not connected yet: the message names the state the client is in, and the same call after
  // log-in would be allowed.
  EXPECT_EQ(MessageOf<EMlConnectionStateError>([&] { imap.ListMailBoxes(names); }),
            "Unable to execute command, wrong connection state;Current connection state: Non Authenticated.");
  Open(imap, script);
  // Each of these needs a selected mailbox, and the session is merely logged in. The calls are
  // wrapped in std::function so that one loop can check them all for the same text.
  for (auto call : std::vector<std::function<void()>>{[&] { imap.RetrieveHeader(1, message); },
                                                      [&] { imap.RetrieveMsgSize(1); },
                                                      [&] { imap.RetrieveTextPeek2(1, text); },
                                                      [&] { imap.ExpungeMailBox(); },
                                                      [&] { imap.RetrieveMsg(1, message); }}) {
    EXPECT_EQ(MessageOf<EMlConnectionStateError>(call),
              "Unable to execute command, wrong connection state;Current connection state: Authenticated.");
  }
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
  imap.Disconnect();
  // The tags run from C1 straight to C2, so the refused calls neither sent a line nor used up a
  // tag.
  EXPECT_EQ(script.Received(), (std::vector<std::string>{"C1 LOGIN \"alice\" \"secret\"", "C2 LOGOUT"}));
  // A second Disconnect is an error and not a silent no-op.
  EXPECT_EQ(MessageOf<EMlClosedSocket>([&] { imap.Disconnect(); }), "Disconnected.");
}

TEST(MlIMAP4, ATagAnswersOnlyItsOwnCommand) {
  {
    // "C12" is not the answer to "C1".
    ImapScript script(kGreeting, {{"", "C12 OK [ALERT] not yours\r\n$T OK Logged in\r\n"}});
    TMlIMAP4 imap;
    // A tag that merely starts with the awaited one makes the line unrecognized. The client does
    // not skip it to wait for its own, although the right answer follows at once.
    EXPECT_EQ(MessageOf<EMlException>([&] { Open(imap, script); }), "Unrecognized IMAP4 Response Header.");
  }
  {
    // Case does not matter; an unknown status word is refused.
    ImapScript script(kGreeting, {{"", "c1 OK fine\r\n"}, {"", "$T MAYBE\r\n"}});
    TMlIMAP4 imap;
    Open(imap, script);
    std::vector<std::string> names;
    EXPECT_EQ(MessageOf<EMlException>([&] { imap.ListMailBoxes(names); }), "Unrecognized IMAP4 Response Header.");
  }
  {
    // Untagged lines that look like a tagged one are not taken for it; tags past 9 work.
    std::vector<Step> steps{kLogin, kSelect};
    // LOGIN and SELECT take C1 and C2, so fetch i runs under tag C(i + 3), from C3 to C12. Each
    // answer starts with that very tag behind "* ", which must not end the exchange before the
    // size line is read.
    for (int i = 0; i < 10; ++i) {
      steps.push_back({"FETCH 1 (RFC822.SIZE)", "* C" + std::to_string(i + 3) + " OK no\r\n* 1 FETCH (RFC822.SIZE " +
                                                    std::to_string(i) + ")\r\n$T OK done\r\n"});
    }
    ImapScript script(kGreeting, steps);
    TMlIMAP4 imap;
    Open(imap, script);
    ASSERT_TRUE(imap.SelectMailBox("INBOX"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(imap.RetrieveMsgSize(1), i);
    // LOGIN, SELECT and ten fetches make 12, which is why the LOGOUT below carries C13.
    EXPECT_EQ(imap.CommandCount(), 12);
    imap.Disconnect();
    EXPECT_EQ(script.Received().back(), "C13 LOGOUT");
  }
}

TEST(MlIMAP4, HostileRepliesEndTheExchangeWithAnError) {
  // One line of more than 20000 characters, to run into the client's limit for a single line.
  const std::string overlong = "* 1 FETCH (RFC822.SIZE " + std::string(20000, '1') + ")\r\n";
  ImapScript script(kGreeting, {kLogin, kSelect, {"FETCH 1 (RFC822.SIZE)", overlong}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  EXPECT_THROW(imap.RetrieveMsgSize(1), EMlReadLnMaxLineLengthExceeded);
  // Abort and not Disconnect: the exchange broke off within an answer, so there is no orderly
  // point for a LOGOUT.
  imap.Abort();

  // The literal is announced with 500000 bytes, over the limit of 100000 set below, but none of
  // them follow. The error must therefore come from the announced size, before the client waits
  // for data.
  ImapScript literal(kGreeting, {kLogin, kSelect, {"FETCH 1 (RFC822.HEADER)", "* 1 FETCH (RFC822.HEADER {500000}\r\n"}});
  TMlIMAP4 capped;
  capped.SetMaxCaptureSize(100000);
  Open(capped, literal);
  ASSERT_TRUE(capped.SelectMailBox("INBOX"));
  TMlMessage message;
  EXPECT_THROW(capped.RetrieveHeader(1, message), EMlCaptureLimitExceeded);
  capped.Abort();

  std::string flood;
  // Each line has 12 bytes, 60000 in all, so the bytes alone stay below the limit of 100000; the
  // client must reach its limit all the same. No tagged reply ends the flood.
  for (int i = 0; i < 5000; ++i) flood += "* 1 RECENT\r\n";
  ImapScript many(kGreeting, {kLogin, {"SELECT \"INBOX\"", flood}});
  TMlIMAP4 flooded;
  flooded.SetMaxCaptureSize(100000);
  Open(flooded, many);
  EXPECT_THROW(flooded.SelectMailBox("INBOX"), EMlCaptureLimitExceeded);
  flooded.Abort();
}

TEST(MlIMAP4, AServerThatStopsAnsweringTimesOut) {
  // Mid-session: the exchange fails after the time-out, and the disconnect that follows
  // closes at once instead of waiting for a LOGOUT answer as long again.
  // Time-outs of a second, so that one wait and two differ by more than a slow machine's
  // hiccup.
  ImapScript script(kGreeting, {kLogin, {"SELECT \"INBOX\"", "* 3 EXISTS\r\n"}});
  TMlIMAP4 imap;
  imap.SetReadTimeout(1000);
  Open(imap, script);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(imap.SelectMailBox("INBOX"), EMlReadTimeout);
  // A time-out leaves the connection open, so the caller still has to disconnect.
  EXPECT_TRUE(imap.Connected());
  EXPECT_NO_THROW(imap.Disconnect());
  // One wait takes about 1000 ms and two would take 2000, so 1800 ms tells them apart with some
  // room for delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_FALSE(imap.Connected());
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  // The SELECT is the last line received, so the Disconnect after the time-out sent no LOGOUT.
  EXPECT_EQ(script.Received().back(), "C2 SELECT \"INBOX\"");

  // No greeting at all: one time-out, and the connection ends closed.
  ImapScript silent("", {});
  TMlIMAP4 quiet;
  quiet.SetReadTimeout(1000);
  start = std::chrono::steady_clock::now();
  // Here the time-out comes out of Connect itself, which has to close the connection before the
  // error leaves it.
  EXPECT_THROW(Open(quiet, silent), EMlReadTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_FALSE(quiet.Connected());
  EXPECT_TRUE(silent.Received().empty());
}

TEST(MlIMAP4, AbortFromAnotherThreadEndsABlockedExchange) {
  ImapScript script(kGreeting, {kLogin, {"SELECT \"INBOX\"", ""}});
  TMlIMAP4 imap;
  Open(imap, script);
  // The pause gives SelectMailBox time to send its command and block on the missing answer before
  // Abort is called.
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    imap.Abort();
  });
  auto start = std::chrono::steady_clock::now();
  // The blocked read must fail as not connected. A time-out error here would mean that Abort had
  // not woken it.
  EXPECT_THROW(imap.SelectMailBox("INBOX"), EMlNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Must come before the thread object goes out of scope, as destroying a joinable thread ends the
  // program. The EXPECT checks above do not return, so this line is reached even if they fail.
  other.join();
  EXPECT_FALSE(imap.Connected());
  // No LOGOUT goes out on an aborted connection; it is freed all the same.
  EXPECT_EQ(MessageOf<EMlClosedSocket>([&] { imap.Disconnect(); }), "Disconnected.");
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  EXPECT_EQ(script.Received().back(), "C2 SELECT \"INBOX\"");
}

TEST(MlIMAP4, UnsafeArgumentsAreRefusedBeforeAnythingIsSent) {
  ImapScript script(kGreeting, {});
  TMlIMAP4 imap;
  // The user name holds a line break and then a full command line, which would reach the server as
  // a command of its own if it were sent.
  EXPECT_THROW(Open(imap, script, "alice\r\nC2 DELETE INBOX", "x"), EMlUnsafeArgument);
  // The refused LOGIN used up no tag, so the LOGOUT that closes the failed connection is C1.
  EXPECT_EQ(script.Received(), std::vector<std::string>{"C1 LOGOUT"});

  ImapScript nul(kGreeting, {});
  TMlIMAP4 second;
  // The s suffix is needed here: made from a plain literal, the string would end at the zero byte
  // and the password would be a harmless "se".
  EXPECT_THROW(Open(second, nul, "alice", "se\0cret"s), EMlUnsafeArgument);

  ImapScript select(kGreeting, {kLogin});
  TMlIMAP4 third;
  Open(third, select);
  // A quote alone could be escaped, as the log-in test shows for a password; the line break is
  // what cannot be sent in a quoted string.
  EXPECT_THROW(third.SelectMailBox("INBOX\" \r\nC3 EXPUNGE"), EMlUnsafeArgument);
  EXPECT_EQ(third.ConnectionState(), TMlIMAP4State::Authenticated);
  third.Disconnect();
  EXPECT_EQ(select.Received(), (std::vector<std::string>{"C1 LOGIN \"alice\" \"secret\"", "C2 LOGOUT"}));
}

TEST(MlIMAP4, UidOfAMessage) {
  // The answer to "FETCH 2" starts with news about message 1, whose UID 4 must not be taken. For
  // message 3 the server says OK without a FETCH line.
  ImapScript script(kGreeting, {kLogin,
                                {"SELECT \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 1700000001] ok\r\n$T OK done\r\n"},
                                {"FETCH 2 (UID)", "* 1 FETCH (UID 4)\r\n* 2 FETCH (UID 17)\r\n$T OK done\r\n"},
                                {"FETCH 3 (UID)", "$T OK done\r\n"}});
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  EXPECT_EQ(imap.MailBox().UIDValidity, "1700000001");
  std::string uid;
  EXPECT_TRUE(imap.RetrieveMsgUID(2, uid));
  EXPECT_EQ(uid, "17");
  EXPECT_FALSE(imap.RetrieveMsgUID(3, uid));
  // The 17 of the call before is gone: a failed lookup clears the result.
  EXPECT_EQ(uid, "");
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty());
}

// ---------------------------------------------------------------------------------------
// Body structure and the text of the first part

TEST(MlIMAP4, BodyStructureParts) {
  // A nested multipart yields a single entry with the type "multipart", no encoding and size 0,
  // and its inner parts are not listed. Missing items and a NIL size become empty texts and 0. The
  // parentheses in "a (1).pdf" are inside a quoted string and must not count as list ends.
  struct Case {
    std::string structure;
    std::vector<std::string> parts;  // "type/subtype encoding size"
  } cases[] = {
      {"(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)", {"TEXT/PLAIN 7BIT 3028"}},
      {"((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"QUOTED-PRINTABLE\" 120 4 NIL NIL NIL)"
       "(\"TEXT\" \"HTML\" (\"CHARSET\" \"UTF-8\") NIL NIL \"BASE64\" 400 6 NIL NIL NIL) \"ALTERNATIVE\" "
       "(\"BOUNDARY\" \"b1\") NIL NIL)",
       {"TEXT/PLAIN QUOTED-PRINTABLE 120", "TEXT/HTML BASE64 400"}},
      // A nested multipart as the first part; a NIL size.
      {"(((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 9 1) \"ALTERNATIVE\")"
       "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a (1).pdf\") NIL NIL \"BASE64\" NIL) \"MIXED\")",
       {"multipart/ALTERNATIVE  0", "APPLICATION/PDF BASE64 0"}},
      // A size as a quoted string, a part with too few items.
      {"(\"TEXT\" \"PLAIN\" NIL NIL NIL \"8bit\" \"44\")", {"TEXT/PLAIN 8bit 44"}},
      {"(\"TEXT\" \"PLAIN\" NIL)", {"TEXT/PLAIN  0"}},
      {"()", {"/  0"}},
  };
  for (const Case& c : cases) {
    size_t budget = 1 << 20;
    std::vector<TMlImapItem> items = MlImapParseItems(c.structure, budget);
    // The outer parentheses make one list item, so the whole structure is items[0]; even "()"
    // gives one item.
    ASSERT_EQ(items.size(), 1u) << c.structure;
    TMlImapMessageParts parts;
    MlImapReadBodyStructure(items[0], parts);
    std::vector<std::string> shown;
    for (size_t i = 0; i < parts.Count(); ++i) {
      const TMlImapMessagePart& p = parts.Items(i);
      // An empty encoding leaves two blanks in a row, as in "TEXT/PLAIN  0" above.
      shown.push_back(p.BodyType + "/" + p.BodySubType + " " + p.Encoding + " " + std::to_string(p.Size));
    }
    EXPECT_EQ(shown, c.parts) << c.structure;
  }
  // A size may be missing, NIL or a quoted number, but a word, a negative number or a list in its
  // place raises.
  for (std::string bad : {"(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" big)", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" -4)",
                          "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" (1))"}) {
    size_t budget = 1 << 20;
    std::vector<TMlImapItem> items = MlImapParseItems(bad, budget);
    TMlImapMessageParts parts;
    EXPECT_THROW(MlImapReadBodyStructure(items.at(0), parts), EMlReplyParseError) << bad;
  }
}

TEST(MlIMAP4, TextOfTheFirstPart) {
  const std::string plain = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 11 1 NIL NIL NIL)";
  const std::string alternative =
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"QUOTED-PRINTABLE\" 20 1 NIL NIL NIL)"
      "(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 9 1 NIL NIL NIL) \"ALTERNATIVE\" (\"BOUNDARY\" \"x\") NIL NIL)";
  // The first part has size 0, so the text has to come from part 2 and the expected request is
  // BODY.PEEK[2].
  const std::string emptyFirst =
      "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0 NIL NIL NIL)"
      "(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"base64\" 14 NIL NIL NIL) \"MIXED\")";
  // One RetrieveTextPeek2 call takes up to two exchanges: the structure picks the part and its
  // encoding, then the text is fetched and decoded. Quoted-printable joins the line ending in "="
  // with the next, and base64 drops its line breaks. The request says BODY.PEEK[1] but the answer
  // is named BODY[1]. NIL and an empty string both count as no text.
  struct Case {
    std::string structureReply;
    std::string fetch;  // the command expected for the text, empty when none goes out
    std::string textReply;
    bool result;
    std::string text;
  } cases[] = {
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 3 FETCH (BODY[1] " + Literal("hello\r\n)\r\n") + ")\r\n$T OK done\r\n", true, "hello\r\n)\r\n"},
      {"* 3 FETCH (BODYSTRUCTURE " + alternative + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 3 FETCH (BODY[1] " + Literal("caf=C3=A9 =\r\nnoir\r\n") + ")\r\n$T OK done\r\n", true, "caf\xC3\xA9 noir\r\n"},
      {"* 3 FETCH (BODYSTRUCTURE " + emptyFirst + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[2])",
       "* 3 FETCH (BODY[2] " + Literal("aGVsbG8g\r\nd29y\r\nbGQ=\r\n") + ")\r\n$T OK done\r\n", true, "hello world"},
      // Another item before the data, and the server's own news first.
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 4 EXISTS\r\n* 3 FETCH (UID 44 BODY[1] " + Literal("text") + " FLAGS (\\Recent))\r\n$T OK done\r\n", true, "text"},
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 3 FETCH (BODY[1] \"quoted \\\"text\\\"\")\r\n$T OK done\r\n", true, "quoted \"text\""},
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 3 FETCH (BODY[1] NIL)\r\n$T OK done\r\n", false, ""},
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "* 3 FETCH (BODY[1] \"\")\r\n$T OK done\r\n", false, ""},
      {"* 3 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "FETCH 3 (BODY.PEEK[1])",
       "$T NO Message gone\r\n", false, ""},
      {"$T NO Message gone\r\n", "", "", false, ""},
      {"* 2 FETCH (BODYSTRUCTURE " + plain + ")\r\n$T OK done\r\n", "", "", false, ""},
  };
  std::vector<Step> steps{kLogin, kSelect};
  for (const Case& c : cases) {
    steps.push_back({"FETCH 3 (BODYSTRUCTURE)", c.structureReply});
    // Without a usable structure no text request may go out, so no step is added; a stray one
    // would meet the next case's step and be recorded.
    if (!c.fetch.empty()) steps.push_back({c.fetch, c.textReply});
  }
  ImapScript script(kGreeting, steps);
  TMlIMAP4 imap;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  for (const Case& c : cases) {
    // Set to "stale" for each case, so a failed call that did not clear it would be noticed.
    std::string text = "stale";
    EXPECT_EQ(imap.RetrieveTextPeek2(3, text), c.result) << c.textReply;
    EXPECT_EQ(text, c.text) << c.textReply;
  }
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
}

TEST(MlIMAP4, WholeMessagesOnSelect) {
  // Holds what could upset a reader by lines, a line starting with a dot and a lone ")", and an
  // attachment whose name tries to climb out of its folder.
  const std::string first =
      "From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npreamble\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      ".starts with a dot\r\n)\r\n--b\r\nContent-Type: application/octet-stream; name=\"../../x.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"../../x.bin\"\r\n\r\n"
      "AAEC\r\n--b--\r\n";
  // No MIME headers, so the text is expected in Body and not in a message part.
  const std::string second = "Subject: plain\r\n\r\nline 1\r\n..line 2\r\n";
  kxtest::TempDir dir{"letterbell-imap"};  // removed also when the test fails
  const std::string folder = dir.Path();
  // Puts the override back even if an ASSERT returns early. Locals are destroyed in reverse order,
  // so the override goes before the folder it points into is removed.
  struct ResetOverride {
    ~ResetOverride() { kx::SetTempFolderOverride(""); }
  } resetOverride;
  kx::SetTempFolderOverride(folder + "/private");
  ImapScript script(kGreeting, {kLogin,
                                {"SELECT \"INBOX\"", "* 3 EXISTS\r\n$T OK done\r\n"},
                                {"FETCH 1 (RFC822)", "* 1 FETCH (RFC822 " + Literal(first) + " FLAGS (\\Seen \\Flagged))\r\n$T OK done\r\n"},
                                {"FETCH 2 (RFC822)", "* 2 FETCH (FLAGS () RFC822 " + Literal(second) + ")\r\n$T OK done\r\n"},
                                {"FETCH 3 (RFC822)", "$T NO gone\r\n"}});
  TMlIMAP4 imap;
  // Has to be set before SelectMailBox, which then fetches each of the three announced messages
  // within the one call.
  imap.RetrieveOnSelect = rsMessages;
  Open(imap, script);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  TMlMessageCollection& list = imap.MailBox().MessageList;
  ASSERT_EQ(list.Count(), 3u);  // the third item stays empty: its fetch was refused
  // The list counts from 0 while IMAP message numbers start at 1, so item 0 is message 1.
  TMlMessage& m1 = list.Items(0).Msg;
  EXPECT_EQ(m1.Subject, "parts");
  // The flags follow the literal here and come before it in message 2; both places must work.
  EXPECT_EQ(m1.Flags, mfSeen | mfFlagged);
  ASSERT_EQ(m1.MessageParts.Count(), 2u);
  // A cast to a reference raises std::bad_cast if the part has another type, so a wrong type ends
  // the test here.
  const auto& text = dynamic_cast<const TMlText&>(m1.MessageParts[0]);
  // The leading dot stays: a literal is delimited by its length, so no dot is removed as a
  // dot-terminated transfer would require.
  EXPECT_EQ(text.Body, (std::vector<std::string>{".starts with a dot", ")"}));
  const auto& attachment = dynamic_cast<const TMlAttachment&>(m1.MessageParts[1]);
  // The "../../" in the file name must have no effect: the file lies directly in the override
  // folder.
  EXPECT_EQ(std::filesystem::path(attachment.StoredPathName).parent_path(), std::filesystem::path(folder) / "private");
  // Four base64 characters without padding make three bytes, so the stored file holds the decoded
  // data.
  EXPECT_EQ(std::filesystem::file_size(attachment.StoredPathName), 3u);
  TMlMessage& m2 = list.Items(1).Msg;
  EXPECT_EQ(m2.Subject, "plain");
  EXPECT_EQ(m2.Body, (std::vector<std::string>{"line 1", "..line 2"}));
  // An empty flag list gives 0, and nothing carries over from message 1.
  EXPECT_EQ(m2.Flags, 0);
  imap.Disconnect();
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches().front();
}
