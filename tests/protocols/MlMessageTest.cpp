/*
 * Tests TMlMessage in both directions: header lines go in through Fill and ProcessHeaders and come
 * out as fields, and fields go in and come out as lines through GenerateHeader. The date, priority
 * and boundary code behind those calls is also tested directly. A message's Date is local time, so
 * the tests that spell out a date first pin TZ with ZoneGuard, which changes the environment of
 * the whole process. Several tests reuse one message object on purpose, so that a value left over
 * from an earlier header shows up as a wrong result.
 */
#include "protocols/MlMessage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"

namespace {

// Runs the test body in a given time zone (POSIX rule strings need no zone database).
class ZoneGuard {
 public:
  // Saves the current TZ, then switches the process to the given zone until the guard is
  // destroyed. Guards may be nested, because they are destroyed in reverse order and each puts
  // back what it found.
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text has to be copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ now; some conversion functions, such as localtime_r,
    // need not look at it themselves.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one mean different zones to the C library, so a variable that did
    // not exist is removed again, not set to an empty text.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from one that was set to an empty text; old_ alone would look the same in
  // both cases.
  bool had_ = false;
  std::string old_;
};

// The value carries no zone. FormatMailDate reads it as local time in whatever zone is in force at
// that moment.
double At(int y, int mo, int d, int h, int mi, int s) { return kx::EncodeDateTime(y, mo, d, h, mi, s); }

// Zero is the value for a missing or unreadable date, so it gets a word of its own here and is not
// formatted as a day.
std::string Show(double value) {
  if (value == 0) return "none";
  return kx::FormatIsoDateTime(value);
}

// Loads a header without reading it; the caller still has to call ProcessHeaders. Clear comes
// first because ProcessHeaders may stop early, and fields it does not reach would otherwise show
// the previous header. MsgId is the exception: Clear leaves it alone.
void Fill(TMlMessage& m, std::vector<std::string> lines) {
  m.Clear();
  m.Headers.SetLines(std::move(lines));
}

}  // namespace

TEST(MlMessage, ProcessHeadersFillsTheFields) {
  ZoneGuard utc("UTC0");
  TMlMessage m;
  Fill(m, {
              "Return-Path: <bounce@example.org>",
              "From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.org>",
              "To: \"Smith, John\" <js@example.org>,",
              "  jd@example.org",
              "Cc: <boss@nil.test>",
              "Reply-To: reply@example.org",
              "Sender: list@example.org",
              "Subject: =?ISO-8859-1?Q?caf=E9?= menu",
              "Date: Tue, 1 Jan 02 10:20:30 +0100",
              "Message-Id: <1234@example.org>",
              "Newsgroups: comp.lang.c++, \"odd,name\" ,, alt.test",
              "Organization: Example =?ISO-8859-1?Q?Org?=",
              "Disposition-Notification-To: notify@example.org",
              "References: <a@b> <c@d>",
              "X-Priority: 1 (Highest)",
              "Content-Type: multipart/mixed; boundary=\"Next_Part\"; charset=\"iso-2022-jp\"",
              "Content-Transfer-Encoding: 7bit",
          });
  m.ProcessHeaders();
  EXPECT_EQ(m.From.Name, "Andr\xC3\xA9");
  EXPECT_EQ(m.From.Address, "andre@example.org");
  // The comma inside the quoted name does not separate addresses, while the one at the end of the
  // first line does. The indented second line continues the same header, so the list has two
  // entries.
  ASSERT_EQ(m.Recipients.Count(), 2u);
  EXPECT_EQ(m.Recipients[0].Name, "Smith, John");
  EXPECT_EQ(m.Recipients[1].Address, "jd@example.org");
  EXPECT_EQ(m.CCList.EMailAddresses(), "boss@nil.test");
  EXPECT_EQ(m.ReplyTo.EMailAddresses(), "reply@example.org");
  EXPECT_EQ(m.Sender.Address, "list@example.org");
  EXPECT_EQ(m.Subject, "caf\xC3\xA9 menu");
  // The two-digit year 02 is read as 2002. The offset +0100 is taken off, so 10:20:30 becomes
  // 09:20:30 in the pinned UTC zone.
  EXPECT_EQ(Show(m.Date), "2002-01-01 09:20:30");
  EXPECT_EQ(m.MsgId, "<1234@example.org>");
  // A quoted group keeps its quotes and its comma, and the empty entry between the two adjacent
  // commas is dropped.
  EXPECT_EQ(m.NewsGroups, (std::vector<std::string>{"comp.lang.c++", "\"odd,name\"", "alt.test"}));
  EXPECT_EQ(m.Organization, "Example =?ISO-8859-1?Q?Org?=");  // not decoded
  EXPECT_EQ(m.ReceiptRecipient.Address, "notify@example.org");
  EXPECT_EQ(m.References, "<a@b> <c@d>");
  EXPECT_EQ(m.Priority, mpHighest);
  // Charset and boundary both lose their quotes and are stored in upper case.
  EXPECT_EQ(m.CharSet, "ISO-2022-JP");
  EXPECT_EQ(m.MIMEBoundary.Boundary(), "NEXT_PART");
  EXPECT_EQ(m.ContentTransferEncoding, "7bit");

  // The receipt address falls back to Return-Receipt-To.
  Fill(m, {"Return-Receipt-To: rr@example.org"});
  m.ProcessHeaders();
  // The first header's notify address would still be here if it had survived the refill.
  EXPECT_EQ(m.ReceiptRecipient.Address, "rr@example.org");
}

// Clear drops the content of a message but keeps its settings, the encoding and NoDecode, and also
// MsgId. Emptying MsgId is left to ProcessHeaders, as the bad address test below shows.
TEST(MlMessage, ClearKeepsOnlyWhatSurvives) {
  TMlMessage m;
  m.SetEncoding(meUU);
  m.NoDecode = true;
  m.MsgId = "<kept@x>";
  m.Subject = "s";
  m.Priority = mpLow;
  m.Body = {"line"};
  m.MessageParts.AddText({"t"});
  m.Clear();
  EXPECT_EQ(m.Subject, "");
  EXPECT_EQ(m.Priority, mpNormal);
  EXPECT_TRUE(m.Body.empty());
  EXPECT_EQ(m.MessageParts.Count(), 0u);
  EXPECT_EQ(m.MsgId, "<kept@x>");
  EXPECT_EQ(m.Encoding(), meUU);
  // The text form follows the enum: meUU reads as "UUE".
  EXPECT_EQ(m.AttachmentEncoding(), "UUE");
  EXPECT_TRUE(m.NoDecode);
  // The answer follows Date: after Clear, with no date, it is true, and assigning 1000 turns it to
  // false without any setter call.
  EXPECT_TRUE(m.UseNowForDate());
  m.Date = 1000;
  EXPECT_FALSE(m.UseNowForDate());
  m.SetUseNowForDate(false);
  // Switching the option off also throws away the date that was assigned, here the 1000.
  EXPECT_EQ(m.Date, 0);
  // An encoding name that is not known raises an exception and is not quietly replaced by a
  // default.
  EXPECT_THROW(m.SetAttachmentEncoding("BinHex"), EMlException);
}

// An address that cannot be parsed ends ProcessHeaders with an exception. Callers that catch it
// get a half-filled message: what was read before the bad header holds its new value, the rest
// holds what Clear left.
TEST(MlMessage, BadAddressHeaderStopsAfterTheFieldsBeforeIt) {
  TMlMessage m;
  m.MsgId = "<old@x>";
  Fill(m, {"From: a@b.c", "Subject: s", "Message-Id: <new@x>", "To: t@b.c", "Cc: <c@d.e> f@g.h",
           "Date: Tue, 1 Jan 2002 10:00:00 +0000", "X-Priority: 1"});
  // The Cc line has two addresses with no comma between them, which is what raises the error.
  EXPECT_THROW(m.ProcessHeaders(), EMlEmailParseError);
  EXPECT_EQ(m.Subject, "s");
  EXPECT_EQ(m.From.Address, "a@b.c");
  EXPECT_EQ(m.MsgId, "<new@x>");
  EXPECT_EQ(m.Recipients.EMailAddresses(), "t@b.c");
  // Date and X-Priority are both present in the header, so zero and mpNormal show that reading
  // ended at Cc.
  EXPECT_EQ(m.Date, 0);
  EXPECT_EQ(m.Priority, mpNormal);

  // A header that fails before its Message-Id leaves no identifier of an earlier message.
  m.MsgId = "<old@x>";
  Fill(m, {"From: <a@b.c> d@e.f", "Message-Id: <new@x>"});
  EXPECT_THROW(m.ProcessHeaders(), EMlEmailParseError);
  // Clear had kept the old identifier, so ProcessHeaders must empty it before it parses From.
  // Otherwise a caller that catches the error would file this message under the identifier of
  // another one.
  EXPECT_EQ(m.MsgId, "");
}

// Every field that ProcessHeaders fills, as one text.
std::string FieldsOf(const TMlMessage& m) {
  // The separators keep a value that moved from one field to the next from giving the same text. A
  // field newly filled by ProcessHeaders has to be added here, or the reuse test below cannot
  // notice it being carried over.
  std::string out = m.ContentType + "|" + m.CharSet + "|" + m.ContentTransferEncoding + "|" + m.ContentDisposition +
                    "|" + m.Subject + "|" + m.From.Name + "|" + m.From.Address + "|" + m.MsgId + "|";
  for (const auto& g : m.NewsGroups) out += g + ",";
  for (const auto* list : {&m.Recipients, &m.CCList, &m.ReplyTo})
    for (size_t i = 0; i < list->Count(); ++i) out += "|" + (*list)[i].Name + "<" + (*list)[i].Address + ">";
  out += "|" + m.Organization + "|" + m.ReceiptRecipient.Text() + "|" + m.References + "|" + std::to_string(m.Date) +
         "|" + m.Sender.Text() + "|" + std::to_string(m.Priority) + "|" + m.MIMEBoundary.Boundary();
  return out;
}

// Gives the reference text for a header, read by an object with no past. The parse error is
// swallowed because the fields filled up to that point are part of what is compared.
std::string ReadFresh(const std::vector<std::string>& lines) {
  TMlMessage m;
  Fill(m, lines);
  try {
    m.ProcessHeaders();
  } catch (const EMlEmailParseError&) {
  }
  return FieldsOf(m);
}

TEST(MlMessage, AReusedMessageCarriesNothingOver) {
  // One message object reads header after header, on several threads at once; each header
  // must read as it does in a new object.
  const std::vector<std::vector<std::string>> headers = {
      {"From: \"Long Display Name, Jr.\" <a.very.long.address@sub.example.org>",
       "To: \"One\" <one@example.org>, \"Two\" <two@example.org>, three@example.org", "Cc: four@example.org",
       "Subject: =?UTF-8?B?V29jaGVuZW5kZS1BbmdlYm90OiAyMCUgYXVmIGFsbGVzIOKAkyBudXIgaGV1dGUh?=",
       "Content-Type: multipart/mixed; boundary=\"a-rather-long-boundary-text-0123456789\"",
       "Newsgroups: comp.lang.c++, alt.test", "Organization: Somewhere far away", "Reply-To: r@example.org",
       "Disposition-Notification-To: n@example.org", "References: <a@b> <c@d>", "Sender: s@example.org",
       "Date: Tue, 12 Mar 2024 08:14:25 +0000", "X-Priority: 1 (Highest)", "Message-Id: <long-identifier@x>"},
      {"From: b@example.org", "Subject: short", "To: undisclosed-recipients:;"},
      {"From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <yamada@example.jp>", "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=",
       "Content-Type: text/plain; charset=\"ISO-2022-JP\""},
      {"From: =?ISO-8859-1?Q?Gl=FCcksgewinn?= <winner@lottery.example>", "Cc: <c@d.e> f@g.h", "Date: 1 Jan 2002"},
      {},
  };
  // The reference texts are complete before any thread starts. From then on the threads only read
  // the shared headers, so no lock is needed.
  std::vector<std::string> expected;
  for (const auto& h : headers) expected.push_back(ReadFresh(h));
  auto readAll = [&](size_t start, std::vector<std::string>& got) {
    TMlMessage m;
    for (size_t round = 0; round < 3 * headers.size(); ++round) {
      // Steps through the five headers three at a time, so starting at 0 the order is 0, 3, 1, 4,
      // 2 and then again. Three and five have no common factor, so the 15 rounds visit each header
      // three times. With a header count divisible by three, some would be skipped.
      const size_t k = (start + round * 3) % headers.size();
      Fill(m, headers[k]);
      try {
        m.ProcessHeaders();
      } catch (const EMlEmailParseError&) {
      }
      // The header number travels in front of the fields, because the order differs between
      // threads and the check needs to know which reference applies.
      got.push_back(std::to_string(k) + ":" + FieldsOf(m));
    }
  };
  // Sized before the threads start, since growing the outer vector would move the inner ones that
  // the threads hold by reference. Each thread writes only to its own.
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so std::ref is needed to let readAll append to the vector in
  // results.
  for (size_t t = 0; t < results.size(); ++t) threads.emplace_back(readAll, t, std::ref(results[t]));
  for (auto& t : threads) t.join();
  for (const auto& got : results)
    for (const auto& g : got) {
      // Splits at the first colon only, as the fields may contain colons themselves.
      const size_t k = std::stoul(g.substr(0, g.find(':')));
      EXPECT_EQ(g.substr(g.find(':') + 1), expected[k]) << "header " << k;
    }
}

TEST(MlMessage, ParsesDates) {
  ZoneGuard utc("UTC0");
  // Numeric offsets are applied and may change the day: 23:32:54 -0330 on 13 February becomes
  // 03:02:54 on the 14th. A zone name shifts nothing, so GMT and EST give the same time. A result
  // past the year 9999 counts as no date, as do impossible days and times.
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"Tue, 1 Jan 02 10:20:30 +0100", "2002-01-01 09:20:30"},
      {"Tue, 1 Jan 02 10:20:30 -0500", "2002-01-01 15:20:30"},
      {"Tue, 1 Jan 02 10:20:30 GMT", "2002-01-01 10:20:30"},
      {"Tue, 1 Jan 02 10:20:30 EST", "2002-01-01 10:20:30"},
      {"Tue,1 Jan 2002 10:20:30 +0000", "2002-01-01 10:20:30"},
      {"1 Jan 1999 23:59:59 -0000", "1999-01-01 23:59:59"},
      {"Fri, 21 Nov 1997 09:55:06 -0600", "1997-11-21 15:55:06"},
      {"Thu, 13 Feb 1969 23:32:54 -0330", "1969-02-14 03:02:54"},
      {"Jan 5 2003 10:00:00", "2003-01-05 10:00:00"},
      {"Tue Jan 1 10:20:30 2002", "2002-01-01 10:20:30"},
      {"01-Jan-2002 10:20:30 +0000", "2002-01-01 10:20:30"},
      {"1 Jan 80", "1980-01-01 00:00:00"},
      {"31 Dec 2099 23:00:00 -0100", "2100-01-01 00:00:00"},
      {"31 Dec 9999 23:00:00 -0100", "none"},
      {"1 Jan 1899 10:00:00 +0000", "1899-01-01 10:00:00"},
      {"", "none"},
      {"garbage", "none"},
      {"1 December 2002 10:00:00", "none"},
      {"30 Feb 2002", "none"},
      {"1 Jan 2002 25:00:00", "none"},
      {"1 Jan 2002 10:61:00", "none"},
      {"Tue,", "none"},
      {"99999999999 Jan 2002", "2002-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    // Unreadable text gives zero, shown as "none", and no exception, so a bad Date line does not
    // stop the reading of a header.
    double utcValue = ParseMailDateUtc(c.value);
    EXPECT_EQ(Show(utcValue), c.expected) << c.value;
  }
  TMlMessage m;
  Fill(m, {"X: y"});
  m.ProcessHeaders();
  EXPECT_EQ(m.Date, 0);
}

TEST(MlMessage, DatesFollowTheLocalZoneWithDaylightSaving) {
  // POSIX signs run opposite to mail offsets, so CET-1 is one hour east of UTC. Summer time runs
  // from the last Sunday in March, at 02:00 by default, to the last Sunday in October at 03:00.
  ZoneGuard cet("CET-1CEST,M3.5.0,M10.5.0/3");
  TMlMessage m;
  // The rows sit on both sides of each clock change. In March one second takes local time from
  // 01:59:59 to 03:00:00. In October 00:30 and 01:30 UTC both become 02:30, so a stored local date
  // cannot tell those two moments apart.
  struct Case {
    const char* value;
    const char* local;
  } cases[] = {
      {"Tue, 1 Jan 2002 10:00:00 +0000", "2002-01-01 11:00:00"},
      {"Mon, 1 Jul 2002 10:00:00 +0000", "2002-07-01 12:00:00"},
      {"Sun, 31 Mar 2002 00:59:59 +0000", "2002-03-31 01:59:59"},
      {"Sun, 31 Mar 2002 01:00:00 +0000", "2002-03-31 03:00:00"},
      {"Sun, 27 Oct 2002 00:30:00 +0000", "2002-10-27 02:30:00"},
      {"Sun, 27 Oct 2002 01:30:00 +0000", "2002-10-27 02:30:00"},
      {"Mon, 1 Jul 2002 10:00:00 -0700", "2002-07-01 19:00:00"},
  };
  for (const auto& c : cases) {
    Fill(m, {std::string("Date: ") + c.value});
    m.ProcessHeaders();
    EXPECT_EQ(Show(m.Date), c.local) << c.value;
  }
  // The offset is the one valid on the date being formatted, not today's: +0200 in July, +0100 in
  // January. The day has no leading zero, while hours, minutes and seconds do.
  EXPECT_EQ(FormatMailDate(At(2002, 7, 1, 12, 0, 0)), "Mon, 1 Jul 2002 12:00:00 +0200");
  EXPECT_EQ(FormatMailDate(At(2002, 1, 6, 9, 5, 7)), "Sun, 6 Jan 2002 09:05:07 +0100");
  // Replaces the zone while the first guard is still alive. At the end this one restores the CET
  // rule first, then the outer guard restores what was there before the test.
  ZoneGuard west("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(FormatMailDate(At(2021, 7, 4, 8, 0, 0)), "Sun, 4 Jul 2021 08:00:00 -0400");
  EXPECT_EQ(FormatMailDate(At(2021, 12, 25, 8, 0, 0)), "Sat, 25 Dec 2021 08:00:00 -0500");
}

TEST(MlMessage, MapsPriorities) {
  // X-Priority is the leading number less one, so 9 gives 8, and 0 wraps round to 255. Neither is
  // cut to the known range here. When both headers are present Priority wins, so "urgent" with "5"
  // gives mpHigh.
  struct Case {
    const char* priority;
    const char* xPriority;
    int expected;
  } cases[] = {
      {"", "", mpNormal},           {"", "1", mpHighest},        {"", "1 (Highest)", mpHighest},
      {"", "5 (Lowest)", mpLowest}, {"", "3", mpNormal},         {"urgent", "5", mpHigh},
      {"non-urgent", "", mpHigh},   {"Non-Priority", "", mpLow}, {"normal", "", mpNormal},
      {"", "0", 255},               {"", "9", 8},                {"", "high", mpNormal},
  };
  TMlMessage m;
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // An empty entry in the table means that the header line is absent, not that it is present
    // without a value.
    if (*c.priority) lines.push_back(std::string("Priority: ") + c.priority);
    if (*c.xPriority) lines.push_back(std::string("X-Priority: ") + c.xPriority);
    Fill(m, lines);
    m.ProcessHeaders();
    EXPECT_EQ(m.Priority, c.expected) << c.priority << "/" << c.xPriority;
  }
  // Brings a raw value into the known range. 255 stands for an X-Priority of 0, below the highest
  // step, so it maps to mpHighest, while 8 lies past the other end and maps to mpLowest.
  EXPECT_EQ(BoundedPriority(255), mpHighest);
  EXPECT_EQ(BoundedPriority(8), mpLowest);
  EXPECT_EQ(BoundedPriority(mpLow), mpLow);
}

TEST(MlMessage, ReadsCharsetAndBoundary) {
  // An unquoted value ends at the semicolon. A quoted one runs to its closing quote and may hold
  // spaces and semicolons, and if that quote is missing it takes the rest of the line.
  struct Case {
    const char* contentType;
    const char* charset;
    const char* boundary;
  } cases[] = {
      {"text/plain; charset=\"iso-2022-jp\"", "ISO-2022-JP", ""},
      {"text/plain; charset=utf-8; format=flowed", "UTF-8", ""},
      {"text/plain; charset=\"unterminated", "UNTERMINATED", ""},
      {"multipart/mixed; boundary=abc; x=y", "", "ABC"},
      {"multipart/mixed; boundary=\"a b;c\"; charset=x", "X", "A B;C"},
      {"multipart/mixed; boundary=\"open", "", "OPEN"},
      {"multipart/mixed", "", ""},
  };
  // One message serves all rows, so the last row, which expects both values empty, also shows that
  // the boundary of the row before it is gone.
  TMlMessage m;
  for (const auto& c : cases) {
    Fill(m, {std::string("Content-Type: ") + c.contentType});
    m.ProcessHeaders();
    EXPECT_EQ(m.CharSet, c.charset) << c.contentType;
    EXPECT_EQ(m.MIMEBoundary.Boundary(), c.boundary) << c.contentType;
  }
}

TEST(MlMIMEBoundary, StackRules) {
  TMlMIMEBoundary b;
  b.Pop();  // nothing to pop
  b.Push("");
  // An empty boundary is ignored as well, so a header without one does not add a level.
  EXPECT_EQ(b.Depth(), 0u);
  b.Push("OUTER");
  b.Push("inner");
  EXPECT_EQ(b.Boundary(), "inner");
  b.Push("INNER");  // the same again marks a parent part
  EXPECT_TRUE(b.ParentPart());
  // "INNER" matches "inner" despite the case, so no level is added and a single Pop gets back to
  // "OUTER".
  EXPECT_EQ(b.Depth(), 2u);
  b.Pop();
  EXPECT_EQ(b.Boundary(), "OUTER");
  b.Clear();
  // Asking an empty stack for its boundary gives an empty text and does not fail.
  EXPECT_EQ(b.Boundary(), "");
}

TEST(MlMessage, GeneratesTheReturnedMailHeader) {
  ZoneGuard utc("UTC0");
  TMlMessage m;
  m.From.SetText("Mail Delivery Subsystem <MAILER-DAEMON@smtp.example.org>");
  // The name needs its quotes here, or the comma would split it into two addresses.
  m.Recipients.SetEMailAddresses("\"Spam, King\" <king@spam.example>");
  m.Subject = "Returned mail: see transcript for details";
  m.Date = At(2024, 3, 5, 0, 0, 0);
  m.Body = {"The original message was received"};
  auto header = m.GenerateHeader();
  // The order of lines is fixed by GenerateHeader, not by the order of the assignments above.
  // Fields left empty, such as CCList and MsgId, give no line, and a plain body without parts adds
  // no MIME lines.
  EXPECT_EQ(header->Lines(), (std::vector<std::string>{
                                 "From: \"Mail Delivery Subsystem\" <MAILER-DAEMON@smtp.example.org>",
                                 "Subject: Returned mail: see transcript for details",
                                 "To: \"Spam, King\" <king@spam.example>",
                                 "Date: Tue, 5 Mar 2024 00:00:00 +0000",
                             }));
}

TEST(MlMessage, GeneratesMimeLinesAndTheCharsetOnce) {
  TMlMessage m;
  m.From.SetText("a@b.c");
  m.CharSet = "UTF-8";
  m.Priority = mpHigh;
  m.MessageParts.AddText({"hello"});
  m.ExtraHeaders.Add("X-Mailer: test");
  m.Headers.Add("X-Kept: yes");
  auto first = m.GenerateHeader();
  // GenerateHeader writes the finished type back into m.ContentType. A second call therefore
  // starts from its own result and must not append the charset again.
  auto second = m.GenerateHeader();
  EXPECT_EQ(first->Lines(), second->Lines());
  EXPECT_EQ(m.ContentType,
            "multipart/alternative; boundary=\"=_NextPart_2rfklbelsadvnqw3nerasdf\";\r\n\tcharset=\"UTF-8\"");
  // The stored value is folded with a line break and a tab, and Values joins it back into one line
  // with a space.
  EXPECT_EQ(first->Values("Content-Type"),
            "multipart/alternative; boundary=\"=_NextPart_2rfklbelsadvnqw3nerasdf\"; charset=\"UTF-8\"");
  EXPECT_EQ(first->Values("MIME-Version"), "1.0");
  // The reverse of reading, where one is taken off: mpHigh goes out as 2.
  EXPECT_EQ(first->Values("X-Priority"), "2");
  EXPECT_EQ(first->Values("X-Kept"), "yes");
  // ExtraHeaders go after all generated lines, so this one must be last.
  EXPECT_EQ(first->Lines().back(), "X-Mailer: test");
  EXPECT_EQ(first->IndexOfName("Message-Id"), -1);

  m.MessageParts.AddAttachment("/tmp/x");
  m.GenerateHeader();
  // An attachment turns the type from alternative to mixed. Searching backwards from position 0
  // can match only at the start, so this is a prefix test.
  EXPECT_EQ(m.ContentType.rfind("multipart/mixed; boundary=\"=_NextPart_2rfklbelsadvnqw3nerasdf\"", 0), 0u);
  m.MessageParts[1].ExtraHeaders.Add("Content-ID: <img>");
  m.GenerateHeader();
  // A Content-ID on the attachment, which is part 1 after the text part, turns the type into
  // multipart/related.
  EXPECT_EQ(m.ContentType.rfind("multipart/related; type=\"multipart/alternative\"", 0), 0u);

  // The text part added at the start is still there, and the UU encoding has no place for one, so
  // GenerateHeader refuses.
  m.SetEncoding(meUU);
  try {
    m.GenerateHeader();
    FAIL();
  } catch (const EMlMessageException& e) {
    EXPECT_STREQ(e.what(), "Invalid Encoding. UU only allows Body and Attachments");
  }
}

// Puts CR LF, a lone LF and a lone CR into address, reference and subject fields. The text after
// the break has to stay within its own header line, otherwise a reader would take it for a
// separate Bcc header.
TEST(MlMessage, GeneratedHeaderCannotBeSplitByFieldText) {
  TMlMessage m;
  m.From.SetText("a@b.c");
  m.Sender.Address = "x@y.z\r\nBcc: victim@example.org";
  m.References = "<a@b>\nBcc: victim@example.org";
  // Add returns a reference to the new entry, so the whole item is assigned without going through
  // the address parser.
  m.Recipients.Add() = TMlEMailAddressItem("", "t@b.c\rBcc: v@example.org");
  m.Subject = "line one\r\nBcc: v@example.org";
  auto header = m.GenerateHeader();
  for (const std::string& line : header->Lines()) {
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
  }
  EXPECT_EQ(header->IndexOfName("Bcc"), -1);
}

TEST(MlMessage, GeneratedHeaderReadsBackInPython) {
  // The check needs an independent mail parser, so the test is skipped where Python cannot be run.
  if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  TMlMessage m;
  m.From = TMlEMailAddressItem("J\xC3\xB6rg M\xC3\xBCller", "jm@example.org");
  m.Recipients.SetEMailAddresses("\"Smith, John\" <js@example.org>, plain@example.org");
  m.Recipients.Add() = TMlEMailAddressItem("\xE2\x82\xAC uro \"Q\"", "eu@example.org");
  std::string subject = "Caf\xC3\xA9 \xE2\x80\x94 ";
  // Adds 204 bytes of text with two-byte characters, far more than one encoded word may hold, so
  // the subject has to be split and folded without losing a character.
  for (int i = 0; i < 12; ++i) subject += "\xC3\xA9t\xC3\xA9 long words ";
  subject += "end";
  m.Subject = subject;
  m.Date = At(2024, 3, 5, 12, 30, 0);
  auto header = m.GenerateHeader();
  kxtest::TempDir dir{"letterbell-header"};
  const std::string path = dir.File("header");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(path, std::ios::binary) << header->Text() << "\r\nbody\r\n";
  std::string script =
      "import sys, email, email.policy\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = [str(m['subject']), m['from'].addresses[0].display_name, m['from'].addresses[0].addr_spec]\n"
      "for a in m['to'].addresses: out += [a.display_name, a.addr_spec]\n"
      "sys.stdout.buffer.write('\\n'.join(out).encode('utf-8'))\n";
  // The script reaches the shell through a variable in double quotes, so its line breaks and
  // single quotes need no escaping. The variable must be set before popen, as the child gets a
  // copy of the environment.
  std::string command = "python3 -c \"$LB_SCRIPT\" '" + path + "'";
  setenv("LB_SCRIPT", script.c_str(), 1);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The pipe has been read to its end first, so the child cannot be stuck writing. A Python
  // exception would give a non-zero status here.
  EXPECT_EQ(pclose(pipe), 0);
  // The address without a display name gives an empty line, hence the two line breaks in a row.
  std::string expected = subject + "\nJ\xC3\xB6rg M\xC3\xBC" "ller\njm@example.org\nSmith, John\njs@example.org\n\n"
                         "plain@example.org\n\xE2\x82\xAC uro \"Q\"\neu@example.org";
  EXPECT_EQ(out, expected) << header->Text();
}
