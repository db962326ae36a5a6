#pragma once
// Decoding of RFC 2047 encoded words (=?charset?B|Q?text?=) in header values.

#include <string>
#include <string_view>

// Every complete encoded word of `text` decoded and converted to `targetCharset`.
// Whitespace between two encoded words (or alone before the first) vanishes; broken
// words, unknown encodings and text after an unterminated word stay as they are.
std::string InlineDecode(std::string_view text, std::string_view targetCharset);
// The same, appended to `out` (which must not hold `text`).
void AppendInlineDecoded(std::string& out, std::string_view text, std::string_view targetCharset);

// The bytes of a base64 text: characters outside the alphabet (padding included) are
// skipped, and a final group of two or three characters gives one or two bytes.
std::string DecodeBase64Lenient(std::string_view text);
