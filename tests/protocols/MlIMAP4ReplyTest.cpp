#include "protocols/MlIMAP4Reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/KXException.h"

using namespace std::string_literals;

namespace {

constexpr size_t kBudget = 1 << 20;

std::vector<TMlImapResponse> ReadAll(const std::string& data, size_t budget = kBudget) {
  TMlStringLineSource source(data);
  TMlImapResponseReader reader(source);
  std::vector<TMlImapResponse> responses;
  while (!source.AtEnd()) responses.push_back(reader.Read(budget));
  return responses;
}

TMlImapResponse ReadOne(const std::string& data) {
  auto responses = ReadAll(data);
  EXPECT_EQ(responses.size(), 1u) << data;
  return responses.empty() ? TMlImapResponse() : responses.front();
}

// Items written back in a compact form that shows their kinds: atoms bare, strings in
// <>, lists in ().
std::string Show(const std::vector<TMlImapItem>& items) {
  std::string out;
  for (const TMlImapItem& item : items) {
    if (!out.empty()) out += ' ';
    switch (item.Kind) {
      case TMlImapItem::ikAtom: out += item.Text; break;
      case TMlImapItem::ikString: out += "<" + item.Text + ">"; break;
      case TMlImapItem::ikList: out += "(" + Show(item.Items) + ")"; break;
    }
  }
  return out;
}

}  // namespace

TEST(MlIMAP4Reply, ItemsOfDataResponses) {
  struct Case {
    std::string wire;
    std::string items;
  } cases[] = {
      {"* 23 EXISTS\r\n", "23 EXISTS"},
      {"* FLAGS (\\Answered \\Seen $Junk)\r\n", "FLAGS (\\Answered \\Seen $Junk)"},
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "LIST (\\HasNoChildren) </> INBOX"},
      {"* LIST () \"/\" \"Sent Items\"\r\n", "LIST () </> <Sent Items>"},
      {"* LIST () \"\\\\\" \"a \\\"q\\\" b\\\\c\"\r\n", "LIST () <\\> <a \"q\" b\\c>"},
      {"* LIST (\\Noselect) NIL \"\"\r\n", "LIST (\\Noselect) NIL <>"},
      // Brackets keep section specifiers with blanks and parentheses in one atom.
      {"* 1 FETCH (BODY[HEADER.FIELDS (FROM TO)] NIL)\r\n", "1 FETCH (BODY[HEADER.FIELDS (FROM TO)] NIL)"},
      {"* LIST () \"/\" [Gmail]/Sent\r\n", "LIST () </> [Gmail]/Sent"},
      // Leading and trailing blanks of the line do not matter; lenient with damage.
      {"  * 2 RECENT  \r\n", "2 RECENT"},
      {"* X (a (b\r\n", "X (a (b))"},
      {"* X a) b\r\n", "X a b"},
      {"* X \"unclosed\r\n", "X <unclosed>"},
      {"* X \"ends in \\\r\n", "X <ends in \\>"},
  };
  for (const Case& c : cases) {
    TMlImapResponse r = ReadOne(c.wire);
    EXPECT_EQ(r.Tag, "*") << c.wire;
    EXPECT_FALSE(r.IsStatus()) << c.wire;
    EXPECT_EQ(Show(r.Items), c.items) << c.wire;
  }
}

TEST(MlIMAP4Reply, LiteralsAreReadByTheirByteCount) {
  // The header literal holds a line ")" and a line that looks like a tagged reply; only
  // the byte count ends it. The FLAGS item after it lands in the same response.
  std::string header = "Subject: x\r\n)\r\nC2 OK fake\r\n\r\n";
  std::string wire = "* 1 FETCH (RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" + header +
                     " FLAGS (\\Seen))\r\nC2 OK done\r\n";
  auto responses = ReadAll(wire);
  ASSERT_EQ(responses.size(), 2u);
  const TMlImapResponse& fetch = responses[0];
  ASSERT_EQ(fetch.Items.size(), 3u);
  const auto& data = fetch.Items[2].Items;
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[1].Kind, TMlImapItem::ikString);
  EXPECT_EQ(data[1].Text, header);
  EXPECT_EQ(Show({data[2], data[3]}), "FLAGS (\\Seen)");
  EXPECT_EQ(fetch.Line, "1 FETCH (RFC822.HEADER {" + std::to_string(header.size()) + "}");
  EXPECT_EQ(responses[1].Tag, "C2");
  EXPECT_EQ(responses[1].Status, "OK");

  // A literal as the last item (a mailbox name) and two literals in one response; bytes
  // of any value, an empty literal.
  auto list = ReadAll("* LIST () \"/\" {6}\r\na\r\n\0)b\r\n* X {0}\r\n {2}\r\n{}\r\n"s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Items.at(3).Text, std::string("a\r\n\0)b", 6));
  EXPECT_EQ(Show(list[1].Items), "X <> <{}>");
  // Blanks after an announcement do not hide it, on the first line or a later one.
  auto blanks = ReadAll("* X {3}  \r\nabc {2} \r\nde\r\n");
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_EQ(Show(blanks[0].Items), "X <abc> <de>");
}

TEST(MlIMAP4Reply, StatusResponses) {
  struct Case {
    std::string wire;
    std::string tag, status, code, args, text;
  } cases[] = {
      {"* OK [UIDVALIDITY 385] UIDs valid\r\n", "*", "OK", "UIDVALIDITY", "385", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", "*", "OK", "PERMANENTFLAGS",
       "(\\Deleted \\Seen \\*)", "Limited"},
      {"C3 OK [READ-WRITE] SELECT completed\r\n", "C3", "OK", "READ-WRITE", "", "SELECT completed"},
      {"* ok [alert] Mind the gap\r\n", "*", "ok", "ALERT", "", "Mind the gap"},
      {"C1 NO Authentication failed.\r\n", "C1", "NO", "", "", "Authentication failed."},
      {"* BYE\r\n", "*", "BYE", "", "", ""},
      {"C1 OK\r\n", "C1", "OK", "", "", ""},
      {"C9 WHAT is this\r\n", "C9", "WHAT", "", "", "is this"},
      {"+ go ahead\r\n", "+", "+", "", "", "go ahead"},
      {"* OK [unclosed code\r\n", "*", "OK", "", "", "[unclosed code"},
  };
  for (const Case& c : cases) {
    TMlImapResponse r = ReadOne(c.wire);
    EXPECT_EQ(r.Tag, c.tag) << c.wire;
    EXPECT_EQ(r.Status, c.status) << c.wire;
    EXPECT_EQ(r.Code, c.code) << c.wire;
    EXPECT_EQ(Show(r.CodeArgs), c.args) << c.wire;
    EXPECT_EQ(r.Text, c.text) << c.wire;
    EXPECT_TRUE(r.Items.empty()) << c.wire;
  }
}

TEST(MlIMAP4Reply, EmptyLinesBetweenResponsesAreSkipped) {
  auto responses = ReadAll("\r\n  \r\n* 1 EXISTS\r\n\r\nC1 OK x\r\n");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[1].Tag, "C1");
}

TEST(MlIMAP4Reply, LiteralAnnouncements) {
  struct Case {
    std::string line;
    bool announced;
    size_t size;
  } cases[] = {
      {"* 1 FETCH (RFC822 {12}", true, 12},
      {"{0}", true, 0},
      {"text {12} more", false, 0},
      {"{}", false, 0},
      {"{1a}", false, 0},
      {"{-1}", false, 0},
      {"{99999999999999999999999999}", true, SIZE_MAX},
  };
  for (const Case& c : cases) {
    size_t size = 0, start = 0;
    EXPECT_EQ(MlImapLiteralAnnounced(c.line, size, start), c.announced) << c.line;
    if (c.announced) {
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
}

TEST(MlIMAP4Reply, EverythingIsBounded) {
  // A literal larger than the budget is refused before a byte of it is read.
  size_t budget = 1000;
  TMlStringLineSource big("* 1 FETCH (RFC822 {5000}\r\n" + std::string(5000, 'x') + ")\r\n");
  TMlImapResponseReader reader(big);
  EXPECT_THROW(reader.Read(budget), EMlCaptureLimitExceeded);
  budget = SIZE_MAX - 1;
  TMlStringLineSource huge("* 1 FETCH (RFC822 {99999999999999999999999999}\r\n");
  TMlImapResponseReader hugeReader(huge);
  EXPECT_THROW(hugeReader.Read(budget), EMlCaptureLimitExceeded);

  // Many small responses, and many items in one line, wear the budget down as well.
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "* 1 EXISTS\r\n";
  EXPECT_THROW(ReadAll(flood, 100000), EMlCaptureLimitExceeded);
  EXPECT_THROW(ReadAll("* X " + std::string(8000, '(') + "\r\n", 100000), EMlException);
  std::string items = "* X";
  for (int i = 0; i < 4000; ++i) items += " a";
  EXPECT_THROW(ReadAll(items + "\r\n", 100000), EMlCaptureLimitExceeded);
  EXPECT_NO_THROW(ReadAll(items + "\r\n", 1000000));

  // A line over the source's limit and data that end inside a literal raise too.
  TMlStringLineSource longLine("* " + std::string(20000, 'x') + "\r\n");
  TMlImapResponseReader longReader(longLine);
  budget = kBudget;
  EXPECT_THROW(longReader.Read(budget), EMlReadLnMaxLineLengthExceeded);
  TMlStringLineSource cut("* 1 FETCH (RFC822 {50}\r\nshort");
  TMlImapResponseReader cutReader(cut);
  EXPECT_THROW(cutReader.Read(budget), EMlClosedSocket);
}

TEST(MlIMAP4Reply, NestingLimit) {
  std::string ok = "* X " + std::string(TMlImapResponseReader::kMaxDepth, '(') + "\r\n";
  EXPECT_NO_THROW(ReadAll(ok));
  std::string deep = "* X " + std::string(TMlImapResponseReader::kMaxDepth + 1, '(') + "\r\n";
  EXPECT_THROW(ReadAll(deep), EMlException);
}
