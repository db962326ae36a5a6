#pragma once
// Address imports from files: vCard files (versions 2.1, 3.0 and 4.0) and plain lists of
// addresses, one per line.
//
//   for (const TKXVCardContact& c : kx::ParseVCards(fileText)) { ...c.Email, c.Name... }
//
// Each card is one contact. Its address is the preferred EMAIL line (TYPE=PREF, a bare
// PREF parameter of 2.1, or the lowest PREF=n of 4.0) or else the first; its name is FN.
// Folded lines are unfolded (a line break followed by a blank or a tab), and so are the
// soft line breaks of quoted-printable values of 2.1. Values come back as UTF-8 (a
// CHARSET parameter is honoured), with the escapes of 3.0 and 4.0 undone. Texts are not
// trimmed here; the importer trims them.
//
// Outside input: the parsers never throw and never read past the text.

#include <string>
#include <string_view>
#include <vector>

struct TKXVCardContact {
  std::string Email;  // "" when the card has no EMAIL line
  std::string Name;   // FN, "" when missing
};

namespace kx {

// Every BEGIN:VCARD ... END:VCARD in the text, in file order (a card left open at the end
// of the text counts too). Lines outside cards are ignored. Nested cards (AGENT of 2.1)
// belong to their outer card and add no contact of their own.
std::vector<TKXVCardContact> ParseVCards(std::string_view text);

// The lines of a plain address list, trimmed; empty lines are left out. A UTF-8 byte-order
// mark at the start is dropped.
std::vector<std::string> ParseAddressLines(std::string_view text);

}  // namespace kx
