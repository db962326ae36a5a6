#pragma once
// Japanese mail travels as ISO-2022-JP (7-bit JIS with escape sequences); the program
// reads it as Shift_JIS (code page 932) and writes it back the same way.

#include <string>
#include <string_view>

// ISO-2022-JP bytes as Shift_JIS bytes. Only ESC ( B, ESC ( J (single-byte) and
// ESC $ @, ESC $ B (JIS X 0208) are recognised; every byte loses its top bit.
std::string JisToShiftJis(std::string_view text);

// Shift_JIS text as ISO-2022-JP: double-byte characters in JIS X 0208, half-width
// katakana widened to their full-width forms, user-defined and stray bytes dropped.
std::string Encode2022JP(std::string_view shiftJis);

// UTF-8 text of the program as ISO-2022-JP (through code page 932).
std::string Utf8To2022JP(std::string_view utf8);
