#pragma once
// "mailto:" links that the user's mail program opens to compose a letter (the
// recommendation, the support inquiry, the note to a sender of the mail log).
//
// Every value is percent-encoded in full: only letters, digits and "-._~" stay as they
// are, so no text (a subject taken from a stranger's message, say) can end its field, add
// another header field or a second recipient. The recipient is parsed as an address and
// only the address itself goes into the link, never its display name or anything around
// it.

#include <string>
#include <string_view>

namespace kx {

// Percent-encodes every byte except ASCII letters, digits and "-._~" (UTF-8 text is
// encoded byte by byte, as links carry it).
std::string PercentEncode(std::string_view text);

// "mailto:ADDRESS?subject=SUBJECT&body=BODY". `recipient` is header text ("Ann
// <ann@x.test>" or a bare address); a text that holds no address gives a link without a
// recipient. Line breaks in the body are written as "%0A" (CR LF and bare CR alike).
std::string BuildMailtoLink(std::string_view recipient, std::string_view subject, std::string_view body);

// The address part of `recipient`, or "" when it holds none that can be parsed.
std::string MailtoAddress(std::string_view recipient);

}  // namespace kx
