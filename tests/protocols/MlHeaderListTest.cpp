/*
 * Exercises a list of raw mail header lines that is read and written by header name. Names match
 * regardless of case, a single lookup takes the first match, and lines starting with a blank or
 * tab continue the header above them. Writing goes the other way: a long value is split into
 * continuation lines, and looking it up again must return the original text. Two switches turn off
 * the joining and the replacing of continuation lines.
 */
#include "protocols/MlHeaderList.h"

#include <gtest/gtest.h>

namespace {
TMlHeaderList Make(std::vector<std::string> lines) {
  TMlHeaderList list;
  list.SetLines(std::move(lines));
  return list;
}
}  // namespace

TEST(MlHeaderList, LooksUpValuesByName) {
  TMlHeaderList h = Make({
      "Received: from a by b;",
      "\tTue, 1 Jan 2002 10:00:00 +0000",
      "SUBJECT: hello  ",
      "Received: second",
      "X-Folded: one",
      "  two",
      "\t three ",
      "X-Spaced : value",
      "Empty:",
      "Broken line without colon",
  });
  EXPECT_EQ(h.Values("subject"), "hello");
  EXPECT_EQ(h.Values("Received"), "from a by b; Tue, 1 Jan 2002 10:00:00 +0000");
  EXPECT_EQ(h.Values("x-folded"), "one two three");
  EXPECT_EQ(h.Values("X-Spaced"), "");  // a blank before the colon is part of the name
  EXPECT_EQ(h.Values("X-Spaced "), "value");
  EXPECT_EQ(h.Values("Empty"), "");
  EXPECT_EQ(h.Values("Missing"), "");
  EXPECT_EQ(h.IndexOfName("received"), 0);
  EXPECT_EQ(h.IndexOfName("Missing"), -1);
  EXPECT_EQ(h.GetNameFromLine(2), "SUBJECT");
  EXPECT_EQ(h.GetValueFromLine(99), "");
  std::vector<std::string> received;
  h.Extract("RECEIVED", &received);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "second");
  h.Extract("Received", nullptr);  // no destination: nothing happens

  // With joining off, a lookup stops at the header's own line, so "two" and "three" are left out.
  // The lookups above rely on the default being on.
  h.UnfoldLines = false;
  EXPECT_EQ(h.Values("x-folded"), "one");
}

TEST(MlHeaderList, WritesReplacesAndDeletesValues) {
  TMlHeaderList h = Make({"From: a@b.c", "To: x@y.z,", " second@y.z", "Subject: s"});
  h.SetValues("to", "new@y.z");
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"From: a@b.c", "to: new@y.z", "Subject: s"}));
  h.SetValues("X-New", "v");
  EXPECT_EQ(h[3], "X-New: v");
  // An empty value deletes the header, and for a name that is not in the list it adds nothing.
  h.SetValues("From", "");
  h.SetValues("Nothing", "");
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"to: new@y.z", "Subject: s", "X-New: v"}));
  EXPECT_EQ(h.Text(), "to: new@y.z\r\nSubject: s\r\nX-New: v\r\n");

  TMlHeaderList plain = Make({"A: 1", " cont"});
  // With folding off, a write replaces just the header's own line, so " cont" stays behind and now
  // follows the new value.
  plain.FoldLines = false;
  plain.SetValues("A", "2");
  EXPECT_EQ(plain.Lines(), (std::vector<std::string>{"A: 2", " cont"}));
}

TEST(MlHeaderList, FoldsLongValuesAtBreakCharacters) {
  std::string value;
  // Ends with ten addresses: the first has 19 characters and each later one adds 21 with its
  // separator, so 19 + 9 * 21 = 208. With "To: " that needs at least three lines of 78.
  for (int i = 0; value.size() < 200; ++i) value += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.org";
  TMlHeaderList h;
  h.SetValues("To", value);
  ASSERT_GT(h.Count(), 2u);
  EXPECT_EQ(h[0].rfind("To: ", 0), 0u);
  for (size_t i = 0; i < h.Count(); ++i) {
    EXPECT_LE(h[i].size(), 78u) << h[i];
    if (i > 0) {
      EXPECT_EQ(h[i][0], ' ') << h[i];
    }
  }
  EXPECT_EQ(h.Values("To"), value);  // unfolding gives the value back

  // Quoted commas and blanks are no break points (the line breaks at the last blank
  // before the quote); a run without break characters stays whole.
  TMlHeaderList q;
  std::string quoted = "\"" + std::string(90, 'a') + ", b\" <a@b.c>";
  q.SetValues("From", quoted);
  EXPECT_EQ(q.Lines(),
            (std::vector<std::string>{"From:", " \"" + std::string(90, 'a') + ", b\"", " <a@b.c>"}));
  EXPECT_EQ(q.Values("From"), quoted);
  std::string run(300, 'x');
  TMlHeaderList r;
  r.SetValues("X-Run", run);
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"X-Run:", " " + run}));

  // Writing an empty value removes the header with its continuation lines.
  h.SetValues("To", "");
  EXPECT_EQ(h.Count(), 0u);
}

TEST(MlHeaderList, KeepsLineBreaksAlreadyInTheValue) {
  TMlHeaderList h;
  h.SetValues("Content-Type", "multipart/mixed;\r\n\tcharset=\"UTF-8\"");
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"Content-Type: multipart/mixed;", "\tcharset=\"UTF-8\""}));
  TMlHeaderList e;
  e.SetValues("Subject", "=?UTF-8?Q?a?=\r\n\t=?UTF-8?Q?b?=");
  EXPECT_EQ(e.Lines(), (std::vector<std::string>{"Subject: =?UTF-8?Q?a?=", "\t=?UTF-8?Q?b?="}));
}

TEST(MlHeaderList, WrapBreaksAfterBlankTabOrComma) {
  std::string text = std::string(70, 'a') + " " + std::string(20, 'b') + "," + std::string(60, 'c') + " d";
  // The first break comes after the blank at position 71, because the b run and its comma would
  // reach 92. The second comes after that comma, because the 60 c's would again pass 78.
  std::string wrapped = FoldWrapText(text, "\r\n ", "\t ,", 78);
  EXPECT_EQ(wrapped, std::string(70, 'a') + " \r\n " + std::string(20, 'b') + ",\r\n " + std::string(60, 'c') + " d");
  EXPECT_EQ(FoldWrapText("", "\r\n ", "\t ,", 78), "");
}

TEST(MlHeaderList, OnePassLookupAgreesWithSingleLookups) {
  TMlHeaderList h = Make({"Received: a", " cont: x", "to: first", "To: second", "X Y: z", ":empty", "Subject : s",
                          "no colon", "CC: c"});
  // Covers the awkward names: "To" occurs twice in different case, "Subject" differs from "Subject
  // " by a blank, "a:b" contains the separator, and " cont" looks like a name but stands on a
  // continuation line.
  const std::string_view names[] = {"To", "cc", "Received", "Subject", "Subject ", "X Y", "Missing", "a:b", "", " cont"};
  int indexes[std::size(names)];
  h.IndexesOfNames(names, std::size(names), indexes);
  for (size_t k = 0; k < std::size(names); ++k) EXPECT_EQ(indexes[k], h.IndexOfName(names[k])) << names[k];
}
