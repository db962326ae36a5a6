#pragma once
// Account passwords never reach a data file in the clear. They are sealed with AES-128 in
// CBC mode under the MD5 digest of a pass phrase and stored as one line of Base64 text.
//
// Stream layout (every block 16 bytes):
//   block 0        an unpredictable starting block, encrypted with the key alone; it is the
//                  chaining value for block 1 and is never decrypted
//   blocks 1..n/16 the password's full blocks, CBC-chained
//   last block     the remaining n mod 16 bytes, zero fill, the count n mod 16 in byte 15
// so a password of n bytes gives 16 * (2 + n / 16) bytes, 44 Base64 characters when empty.
//
// Both operations are stateless: the key is derived anew from the pass phrase in every
// call, so they may run on any thread.

#include <string>
#include <string_view>

#include "platform/KXException.h"

// A stored password text that cannot be opened: not Base64, or not a well-formed stream.
KX_DECLARE_EXCEPTION(EKXCipherError, Exception)

class TKXLibLBSecurity {
 public:
  // The pass phrase files have always been sealed with. It is a setting: a user or an
  // installation may choose another, but files sealed under one phrase open only under it.
  static const std::string& DefaultPassPhrase();

  // The pass phrase in force for the calls below that take none; starts as the default.
  static std::string PassPhrase();
  static void SetPassPhrase(std::string passPhrase);

  // Seals `plainText` (bytes, no terminator) and returns the stored text.
  static std::string EncryptString(std::string_view plainText, std::string_view passPhrase);
  static std::string EncryptString(std::string_view plainText) { return EncryptString(plainText, PassPhrase()); }

  // Opens a stored text. Throws EKXCipherError "Invalid Base64 Character" for a character
  // outside the Base64 alphabet, and "Invalid file format" for a stream that is too short,
  // not a whole number of blocks, or whose last block is not zero fill and a count below
  // 16 (which is also what a wrong pass phrase nearly always gives).
  static std::string DecryptString(std::string_view storedText, std::string_view passPhrase);
  static std::string DecryptString(std::string_view storedText) { return DecryptString(storedText, PassPhrase()); }

  // Reads OpenSSL's configuration and loads the digest and ciphers used here, which the first
  // password deciphered would otherwise wait for (a few milliseconds). Any thread: a start-up
  // runs it beside its other work.
  static void Prepare();
};
