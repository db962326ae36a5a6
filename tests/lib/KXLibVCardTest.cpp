// vCard and plain address-list parsing for the address imports.

#include "lib/KXLibVCard.h"

#include <gtest/gtest.h>

namespace {

// Holds just the two fields the tests compare. The defaulted comparison lets whole vectors be
// checked at once, including their order and length.
struct Contact {
  std::string email, name;
  bool operator==(const Contact&) const = default;
};

// Keeps one entry per parsed card in the parser's order, including cards without an address.
std::vector<Contact> Parse(std::string_view text) {
  std::vector<Contact> out;
  for (const TKXVCardContact& c : kx::ParseVCards(text)) out.push_back({c.Email, c.Name});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Contact;
// without it a failure would print raw bytes.
void PrintTo(const Contact& c, std::ostream* os) { *os << "{" << c.email << ", " << c.name << "}"; }

// Each card yields one address, picked by preference: with PREF=50, PREF=3 and no mark at all, the
// address with 3 wins. If nothing is marked, the first one stays. A missing name or address is an
// empty string, not a dropped card.
TEST(KXLibVCard, Cards) {
  const struct {
    const char* what;
    // Line folding drops the line end and one blank or tab, so "Ann", then two blanks and
    // "Example", becomes "Ann Example". Only quoted-printable values also join after a trailing
    // "=": "M=" and "=FCller" give byte FC, which the charset turns into the two UTF-8 bytes C3
    // BC.
    std::string text;
    std::vector<Contact> contacts;
  } cases[] = {
      {"3.0 with folded lines (blank and tab)",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\n  Example\r\nEMAIL;TYPE=INTERNET:ann@ex\r\n\tample.org\r\nEND:VCARD\r\n",
       {{"ann@example.org", "Ann Example"}}},
      {"the first address without a preference",
       "BEGIN:VCARD\nFN:A\nEMAIL:first@a.test\nEMAIL:second@a.test\nEND:VCARD\n", {{"first@a.test", "A"}}},
      {"3.0 TYPE=pref among several types",
       "BEGIN:VCARD\nEMAIL;TYPE=work:w@a.test\nEMAIL;TYPE=internet,pref:p@a.test\nEND:VCARD\n", {{"p@a.test", ""}}},
      {"3.0 repeated TYPE parameters",
       "BEGIN:VCARD\nEMAIL;TYPE=work:w@a.test\nEMAIL;TYPE=home;TYPE=PREF:p@a.test\nEND:VCARD\n", {{"p@a.test", ""}}},
      {"2.1 bare PREF", "BEGIN:VCARD\nVERSION:2.1\nEMAIL;INTERNET:w@a.test\nEMAIL;PREF;INTERNET:p@a.test\nEND:VCARD\n",
       {{"p@a.test", ""}}},
      {"4.0 lowest PREF wins", "BEGIN:VCARD\nEMAIL;PREF=50:b@a.test\nEMAIL;PREF=3:c@a.test\nEMAIL:d@a.test\nEND:VCARD\n",
       {{"c@a.test", ""}}},
      {"group prefix and lower-case names", "begin:vcard\nitem1.email:g@a.test\nfn:G\nend:vcard\n", {{"g@a.test", "G"}}},
      {"a card without an address still counts", "BEGIN:VCARD\nFN:Nobody\nEND:VCARD\nBEGIN:VCARD\nEMAIL:x@a.test\nEND:VCARD\n",
       {{"", "Nobody"}, {"x@a.test", ""}}},
      {"2.1 quoted-printable name with a soft break and a charset",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=F6rg M=\r\n=FCller\r\nEMAIL:j@a.test\r\nEND:VCARD\r\n",
       {{"j@a.test", "J\xC3\xB6rg M\xC3\xBCller"}}},
      {"parameters folded before the value",
       "BEGIN:VCARD\r\nFN;ENCODING=\r\n QUOTED-PRINTABLE:A=\r\n=42\r\nEMAIL:ab@a.test\r\nEND:VCARD\r\n", {{"ab@a.test", "AB"}}},
      {"an equals sign ends a plain value without joining the next line",
       "BEGIN:VCARD\nFN:x=\nEMAIL:e@a.test\nEND:VCARD\n", {{"e@a.test", "x="}}},
      {"3.0 escapes", "BEGIN:VCARD\nFN:Smith\\, John\\nJr.\nEMAIL:s@a.test\nEND:VCARD\n", {{"s@a.test", "Smith, John Jr."}}},
      {"quoted parameter value with a colon", "BEGIN:VCARD\nEMAIL;X-LABEL=\"a:b\":q@a.test\nEND:VCARD\n", {{"q@a.test", ""}}},
      {"nested agent card belongs to its outer card",
       "BEGIN:VCARD\nFN:Outer\nAGENT:\nBEGIN:VCARD\nFN:Inner\nEMAIL:in@a.test\nEND:VCARD\nEMAIL:out@a.test\nEND:VCARD\n",
       {{"out@a.test", "Outer"}}},
      {"a card left open at the end", "BEGIN:VCARD\nEMAIL:open@a.test", {{"open@a.test", ""}}},
      {"lines outside cards are ignored", "EMAIL:stray@a.test\nhello\n", {}},
      {"an unlabelled 8-bit name is read as the Windows code page", "BEGIN:VCARD\nFN:Andr\xE9\nEND:VCARD\n",
       {{"", "Andr\xC3\xA9"}}},
  };
  // The description is printed on failure, since the loop would otherwise not tell which card
  // broke.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.contacts) << c.what;
}

TEST(KXLibVCard, AddressLines) {
  // One input covers the line rules: the byte order mark goes, blanks and tabs around an address
  // are trimmed, the empty line adds no entry, a lone CR ends a line, and the last line counts
  // without a line end.
  EXPECT_EQ(kx::ParseAddressLines("\xEF\xBB\xBF a@b.test \r\n\r\n\tc@d.test\rlast"),
            (std::vector<std::string>{"a@b.test", "c@d.test", "last"}));
  EXPECT_TRUE(kx::ParseAddressLines("").empty());
  // Byte E9 is not valid UTF-8 in this place, so it is read as a single-byte character and comes
  // out as C3 A9.
  EXPECT_EQ(kx::ParseAddressLines("x\xE9@b.test\n"), std::vector<std::string>{"x\xC3\xA9@b.test"});
}

}  // namespace
