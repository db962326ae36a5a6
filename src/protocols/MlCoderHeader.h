#pragma once
// Header values in and out: the rule that decides how a received value is decoded, the
// transfer settings of the running system, and the encoders of outgoing values.

#include <string>
#include <string_view>

class TMlEMailAddressItem;
class TMlEMailAddressList;

// How header text and body lines are transferred.
enum TTransfer { bit7 = 0, bit8 = 1, iso2022jp = 2 };

struct TMlTransferSettings {
  TTransfer Transfer = bit8;
  char HeaderEncoding = 'B';  // 'B' base64, 'Q' quoted-printable, '8' none
  std::string CharSet;
};

// A received header value as text of the program (UTF-8). Values that name ISO-2022-JP go
// through the JIS conversion; values that name UTF-8 or UTF-7 are returned as they stand
// (the mail store decodes those itself); all others have their encoded words decoded.
std::string DecodeHeader(std::string_view text);
// The same into `out` (which must not hold `text`), keeping its buffer.
void DecodeHeader(std::string_view text, std::string& out);

// The transfer settings for the process locale (LC_ALL, LC_CTYPE, LANG).
TMlTransferSettings InitializeISO();
// The same for an explicit locale name such as "ja_JP.UTF-8" (empty: "C").
TMlTransferSettings InitializeISOForLocale(std::string_view localeName);

// The thirteen RFC 822 specials.
inline constexpr std::string_view kRfc822Specials = "()<>@,;:\\\".[]";

// A header value with the words that need it turned into encoded words of at most 75
// characters, separated by CR LF TAB. `text` is UTF-8; it is converted to `charset` (or
// to ISO-2022-JP with that transfer mode) first, so that the label matches the bytes.
std::string EncodeHeader(std::string_view text, std::string_view specials, char headerEncoding, TTransfer transfer,
                         std::string_view charset);
std::string EncodeAddressItem(const TMlEMailAddressItem& item, char headerEncoding, TTransfer transfer,
                              std::string_view charset);
std::string EncodeAddress(const TMlEMailAddressList& list, char headerEncoding, TTransfer transfer,
                          std::string_view charset);
