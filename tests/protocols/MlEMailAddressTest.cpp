/*
 * Tests how mail addresses are split into a name and an address and put together again, for single
 * items and for whole header values. SetText or SetEMailAddresses fills the fields, and Text,
 * AddressForm or EMailAddresses composes them anew, so many tests check both directions. Fixed
 * tables pin down odd and broken input, including what remains after an exception. A randomized
 * test compares the composed texts with a second, simpler statement of the rules. The position and
 * character helpers from MlUtils are checked here as well.
 */
#include "protocols/MlEMailAddress.h"

#include <gtest/gtest.h>

#include <random>

#include "protocols/MlUtils.h"

TEST(MlEMailAddressItem, ParsesAndComposes) {
  // The last column is composed from the parsed fields, so it may differ from the input. "John
  // Smith" leaves the name "John " with its blank; composing adds another blank and the empty
  // brackets, which gives two blanks in "John  <>".
  struct Case {
    const char* input;
    const char* name;
    const char* address;
    const char* text;  // Text read back
  } cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"jdoe@machine.example", "", "jdoe@machine.example", "jdoe@machine.example"},
      {"John Doe <jdoe@machine.example>", "John Doe", "jdoe@machine.example", "John Doe <jdoe@machine.example>"},
      {"\"Joe Q. Public\" <john.q.public@example.com>", "Joe Q. Public", "john.q.public@example.com",
       "\"Joe Q. Public\" <john.q.public@example.com>"},
      {"\"Smith, John\" <js@example.org>", "Smith, John", "js@example.org", "\"Smith, John\" <js@example.org>"},
      {"<boss@nil.test>", "", "boss@nil.test", "boss@nil.test"},
      {"Who? <one@y.test>", "Who?", "one@y.test", "Who? <one@y.test>"},
      // A name without an address keeps its trailing blank and drops the rest.
      {"John Smith", "John ", "", "John  <>"},
      {"John js@example.org", "John ", "js@example.org", "John  <js@example.org>"},
      // Blanks around the dots of a bracketed domain vanish; comments are dropped.
      {"<js@example . org>", "", "js@example.org", "js@example.org"},
      {"js@example.org (Johnny)", "", "js@example.org", "js@example.org"},
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "Pete", "pete@silly.test",
       "Pete <pete@silly.test>"},
      // The text before a closing quote is trimmed, so the blank after an escaped quote goes.
      {"\"Giant; \\\"Big\\\" Box\" <sysservices@example.net>", "Giant; \"Big\"Box", "sysservices@example.net",
       "\"Giant; \\\"Big\\\"Box\" <sysservices@example.net>"},
      // No at sign: a name reads back with "<>", no name reads as nothing.
      {"undisclosed", "", "undisclosed", ""},
      // Hostile ends: a trailing backslash inside a quote, an unterminated quote or comment.
      {"\"abc\\", "abc", "", "abc <>"},
      {"\"unterminated <a@b.c>", "", "", ""},
      {"(comment a@b.c", "", "", ""},
      {"x\\", "", "x\\", ""},
      {"a \"b\\", "a b", "", "a b <>"},
  };
  for (const auto& c : cases) {
    TMlEMailAddressItem item;
    item.SetText(c.input);
    EXPECT_EQ(item.Name, c.name) << c.input;
    EXPECT_EQ(item.Address, c.address) << c.input;
    EXPECT_EQ(item.Text(), c.text) << c.input;
  }
}

TEST(MlEMailAddressItem, ComposesFromFields) {
  struct Case {
    const char* name;
    const char* address;
    const char* text;
  } cases[] = {
      {"", "", ""},
      {"Bob", "", "Bob <>"},
      {"", "nohost", ""},
      {"Bob", "nohost", "Bob <>"},
      {"", "john doe@example.org", "<\"john doe\"@example.org>"},
      {"", "a\"b@example.org", "<\"a\\\"b\"@example.org>"},
      {"", "first.last@example.org", "first.last@example.org"},
      {"JS@EXAMPLE.ORG", "js@example.org", "<js@example.org>"},
      {"Js@example.org", "js@example.org", "\"Js@example.org\" <js@example.org>"},
      {"say \"hi\" now", "a@b.c", "\"say \\\"hi\\\" now\" <a@b.c>"},
      {"back\\slash", "a@b.c", "\"back\\\\slash\" <a@b.c>"},
  };
  for (const auto& c : cases) {
    TMlEMailAddressItem item(c.name, c.address);
    EXPECT_EQ(item.Text(), c.text) << c.name << " / " << c.address;
  }
}

TEST(MlEMailAddressItem, SecondBareAddressAfterBracketsRaises) {
  TMlEMailAddressItem item;
  try {
    item.SetText("<a@b.c> d@e.f");
    FAIL() << "no exception";
  } catch (const EMlEmailParseError& e) {
    EXPECT_STREQ(e.what(), "@ Outside address");
    EXPECT_STREQ(e.ClassName(), "EMlEmailParseError");
  }
  // Fields are filled while the text is being read and are not put back on an error, so the first
  // address is still there after the exception.
  EXPECT_EQ(item.Address, "a@b.c");
}

TEST(MlEMailAddressItem, QuotedNameRoundTrips) {
  // The names hold characters with a meaning outside quotes: a comma would separate entries and
  // parentheses would start a comment. They only survive if composing quotes them and parsing
  // takes the escapes off again.
  for (const char* name : {"Smith, John", "O'Brien (home)", "a \"b\"c", "tab\there", "x\\y"}) {
    TMlEMailAddressItem item(name, "a@b.c");
    TMlEMailAddressItem back;
    back.SetText(item.Text());
    EXPECT_EQ(back.Address, "a@b.c") << name;
    // For the name with a tab only the address is compared; the test does not promise that the
    // name comes back unchanged.
    if (std::string(name).find('\t') == std::string::npos) {
      EXPECT_EQ(back.Name, name) << item.Text();
    }
  }
}

TEST(MlEMailAddressList, ParsesHeaderValues) {
  // A group gives its members without the group's name, and empty entries between commas give no
  // item. A lone "Bob" becomes an address, but the same word after another entry is dropped.
  struct Case {
    const char* input;
    std::vector<std::pair<std::string, std::string>> items;  // name, address
  } cases[] = {
      {"", {}},
      {"undisclosed-recipients:;", {}},
      {"Undisclosed recipients:;", {}},
      {"Bob", {{"", "Bob"}}},
      {"a@b.c, Bob", {{"", "a@b.c"}}},
      {"a@b.c,,d@e.f", {{"", "a@b.c"}, {"", "d@e.f"}}},
      {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
       {{"Mary Smith", "mary@x.test"}, {"", "jdoe@example.org"}, {"Who?", "one@y.test"}}},
      {"<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>",
       {{"", "boss@nil.test"}, {"Giant; \"Big\"Box", "sysservices@example.net"}}},
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
       {{"Ed Jones", "c@a.test"}, {"", "joe@where.test"}, {"John", "jdoe@one.test"}}},
      {"\"Smith, John\" <js@example.org>, \"Doe, Jane\" <jd@example.org>",
       {{"Smith, John", "js@example.org"}, {"Doe, Jane", "jd@example.org"}}},
      // Broken input still ends: a trailing backslash, an open quote, an open comment.
      {"\"a\\", {{"a", ""}}},
      {"(x, y", {}},
  };
  for (const auto& c : cases) {
    TMlEMailAddressList list;
    list.SetEMailAddresses(c.input);
    // This has to stop the test on a mismatch, since the loop below indexes the list by the
    // expected count.
    ASSERT_EQ(list.Count(), c.items.size()) << c.input << " -> " << list.EMailAddresses();
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(list[i].Name, c.items[i].first) << c.input;
      EXPECT_EQ(list[i].Address, c.items[i].second) << c.input;
    }
  }
}

TEST(MlEMailAddressList, ComposesAndRoundTrips) {
  TMlEMailAddressList list;
  EXPECT_EQ(list.EMailAddresses(), "");
  list.SetEMailAddresses("\"Smith, John\" <js@example.org>, jd@example.org");
  EXPECT_EQ(list.EMailAddresses(), "\"Smith, John\" <js@example.org>, jd@example.org");
  TMlEMailAddressList again;
  again.SetEMailAddresses(list.EMailAddresses());
  EXPECT_EQ(again.EMailAddresses(), list.EMailAddresses());
}

// The composed texts, built piece by piece into one text, are those of the plain rules:
// the address with its local part quoted unless it is a plain atom run (or its first other
// character is a dot), the name as it is or quoted, and ", " between the items of a list.
TEST(MlEMailAddressList, ComposedTextsFollowThePlainRules) {
  // The dot is missing on purpose of the rules below: in a name it leads to quotes, while in a
  // local part it gets its own treatment. The blank is added separately where names are checked.
  const std::string atom = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?_{}|~`";
  // A backslash goes in front of a backslash or a quote and nothing else, so a"b becomes a\"b.
  auto quoted = [](std::string_view text, const std::string& allowed) {
    std::string out;
    for (char c : text) {
      if (allowed.find(c) == std::string::npos && (c == '\\' || c == '"')) out += '\\';
      out += c;
    }
    return out;
  };
  auto addressForm = [&](const TMlEMailAddressItem& item) -> std::string {
    if (item.Address.empty()) return item.Name.empty() ? "" : "<>";
    // The last at sign divides the address, so earlier ones belong to the local part. Without one,
    // both parts stay empty and the result is "" or, beside a name, "<>".
    const size_t at = item.Address.rfind('@');
    const std::string local = at == std::string::npos ? "" : item.Address.substr(0, at);
    const std::string domain = at == std::string::npos ? "" : item.Address.substr(at);
    const size_t bad = local.find_first_not_of(atom);
    // In "first.last" the first odd character is a dot, so no quotes are added, and "a.b c" stays
    // unquoted as well despite its blank. In "john doe" the blank comes first, which gives <"john
    // doe"@example.org>.
    if (bad == std::string::npos || local[bad] == '.')  // only the first odd character is looked at
      return item.Name.empty() ? local + domain : "<" + local + domain + ">";
    return "<\"" + quoted(local, atom) + "\"" + domain + ">";
  };
  auto text = [&](const TMlEMailAddressItem& item) -> std::string {
    std::string capitals = item.Address;
    for (char& c : capitals) c = ml::UpChar(c);
    // The capitals rule drops the name from the text, yet addressForm still sees that it is not
    // empty and adds the brackets.
    if (item.Name.empty() || item.Name == capitals) return addressForm(item);
    if (item.Name.find_first_not_of(atom + " ") == std::string::npos) return item.Name + " " + addressForm(item);
    return "\"" + quoted(item.Name, atom + " ") + "\" " + addressForm(item);
  };
  // The fixed seed makes each run use the same texts, so a failure can be repeated.
  std::mt19937 random(13);
  // The characters are chosen for their special meaning in addresses. The two bytes above 0x7F are
  // picked singly, so broken multi-byte sequences occur too.
  const std::string letters = "aZ9 .@\"\\(),<>:;\t\xC3\xA9-";
  auto randomText = [&] {
    std::string t;
    // Lengths run from 0 to 8, so empty names and addresses come up as well.
    for (size_t n = random() % 9; n > 0; --n) t += letters[random() % letters.size()];
    return t;
  };
  for (int i = 0; i < 3000; ++i) {
    TMlEMailAddressList list;
    std::string expected;
    for (size_t n = random() % 4; n > 0; --n) {
      TMlEMailAddressItem& item = list.Add();
      item.Address = randomText();
      // Random texts would hardly ever match, so about one name in five copies the address. About
      // one in five is then put in capitals, and where both happen the capitals rule is reached.
      item.Name = random() % 5 == 0 ? item.Address : randomText();
      if (random() % 5 == 0)
        for (char& c : item.Name) c = ml::UpChar(c);
      EXPECT_EQ(item.Text(), text(item)) << item.Name << " / " << item.Address;
      EXPECT_EQ(item.AddressForm(), addressForm(item)) << item.Address;
      // The separator is added from the second item on. A list without items must compose to an
      // empty text.
      if (list.Count() > 1) expected += ", ";
      expected += text(item);
    }
    EXPECT_EQ(list.EMailAddresses(), expected);
  }
}

TEST(MlEMailAddressList, ExceptionKeepsEarlierItems) {
  TMlEMailAddressList list;
  EXPECT_THROW(list.SetEMailAddresses("a@b.c, <d@e.f> g@h.i"), EMlEmailParseError);
  // At least one, not exactly one: whether the entry that failed stays in the list is left open.
  ASSERT_GE(list.Count(), 1u);
  EXPECT_EQ(list[0].Address, "a@b.c");
}

TEST(MlEMailAddressList, LongHostileValueStaysLinear) {
  // Many entries and deep comments must parse quickly and without blowing up.
  std::string value;
  // The value ends in a comma and a blank, which must not count as another entry.
  for (int i = 0; i < 20000; ++i) value += "user" + std::to_string(i) + "@example.org, ";
  TMlEMailAddressList list;
  list.SetEMailAddresses(value);
  EXPECT_EQ(list.Count(), 20000u);
  // None of the 200000 comments is closed, so the address at the end belongs to the innermost one
  // and no item results. A parser that called itself for each level could run out of stack here.
  // The count of 0 also shows that the earlier 20000 items were replaced.
  std::string comments(200000, '(');
  list.SetEMailAddresses(comments + "a@b.c");
  EXPECT_EQ(list.Count(), 0u);
}

TEST(MlUtils, FindHelpers) {
  using namespace ml;
  // Positions count from 1 and 0 means not found; the set comes first and the text second. In
  // "ab<c@" the first match is the third character.
  EXPECT_EQ(FindFirstOf("@<", "ab<c@"), 3u);
  EXPECT_EQ(FindFirstOf("@", "abc"), 0u);
  // With an empty set no character belongs to it, so the first one is the answer.
  EXPECT_EQ(FindFirstNotOf("", "abc"), 1u);
  EXPECT_EQ(FindFirstNotOf("abc", ""), 0u);
  EXPECT_EQ(FindFirstNotOf("ab", "abba"), 0u);
  EXPECT_EQ(FindFirstNotOf("ab", "abxa"), 3u);
  EXPECT_EQ(TrimAllOf(" \t", " \tx y\t "), "x y");
  EXPECT_EQ(Trim("\x01 x \x1f"), "x");
  EXPECT_EQ(StrToIntDef(" 12", 0), 12);
  // A blank in front is accepted but one behind is not, so the default comes back. The same
  // happens below for a number too large for an int.
  EXPECT_EQ(StrToIntDef("12 ", 7), 7);
  EXPECT_EQ(StrToIntDef("-3", 0), -3);
  EXPECT_EQ(StrToIntDef("99999999999", 5), 5);
}

TEST(MlEMailAddressItem, ParseErrorsShowTheTextAndThePlace) {
  // Input() shows control characters as escapes and can be longer than the text, while the
  // position counts from 0 in the original. In the third case the tab, CR and LF count as one
  // each, so the at sign is at 13.
  struct Case {
    std::string text;
    const char* input;
    size_t position;
  } cases[] = {
      {"<a@b.c> d@e.f", "<a@b.c> d@e.f", 9},
      {"  \"Smith\" <a@b.c> x@y", "  \"Smith\" <a@b.c> x@y", 19},
      {"<a@b.c>\tbad\r\n@", "<a@b.c>\\tbad\\r\\n@", 13},
  };
  for (const Case& c : cases) {
    TMlEMailAddressItem item;
    try {
      item.SetText(c.text);
      ADD_FAILURE() << "no exception: " << c.input;
    } catch (const EMlEmailParseError& e) {
      EXPECT_STREQ(e.what(), "@ Outside address") << c.input;
      EXPECT_EQ(e.Input(), c.input);
      EXPECT_EQ(e.Position(), c.position) << c.input;
      // Looks the position up in the original text, because an index into the escaped form would
      // be off after the first escape.
      EXPECT_EQ(c.text[e.Position()], '@') << c.input;
    }
  }
}
