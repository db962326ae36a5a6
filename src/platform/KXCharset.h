#pragma once
// Character-set conversion between named charsets (iconv). Text inside the program is
// UTF-8; mail and old data files bring other charsets. A charset name that iconv does not
// know is treated as ISO-8859-1, so conversion never fails on a stranger's label.

#include <string>
#include <string_view>

namespace kx {

// Converts `text` from charset `from` to charset `to`. Bytes that cannot be converted
// are replaced ("?" in single-byte targets, U+FFFD in UTF-8). Never throws on bad input.
std::string ConvertCharset(std::string_view text, std::string_view from, std::string_view to);
// The same conversion, appended to `out`.
void AppendConverted(std::string& out, std::string_view text, std::string_view from, std::string_view to);

// Shorthands for the program's own text.
std::string ToUtf8(std::string_view text, std::string_view from);
std::string FromUtf8(std::string_view text, std::string_view to);

// True when iconv knows the charset name (after the usual alias handling).
bool IsKnownCharset(std::string_view name);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Length in bytes of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when
// the bytes there are not one.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

}  // namespace kx
