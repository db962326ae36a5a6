#pragma once
// The byte coders: base64, UUE and XXE (three bytes to four characters and back) and
// quoted-printable, each an encoder and a decoder.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocols/MlStream.h"

class TMlEncoder {
 public:
  static constexpr size_t kAll = static_cast<size_t>(-1);
  virtual ~TMlEncoder() = default;
  // Encodes `count` bytes of the source (all that remain by default).
  virtual std::string Encode(TMlByteSource& source, size_t count = kAll) = 0;
  std::string EncodeString(std::string_view text);
};

class TMlDecoder {
 public:
  virtual ~TMlDecoder() = default;
  virtual void DecodeToStream(std::string_view text, TMlByteSink& destination) = 0;
  std::string DecodeString(std::string_view text);
};

class TMlEncoder3to4 : public TMlEncoder {
 public:
  TMlEncoder3to4(std::string_view codingTable, char fillChar) : CodingTable(codingTable), FillChar(fillChar) {}
  // Raises EMlException "Uneven size in Encode." for a given count that is not a multiple of 3.
  std::string Encode(TMlByteSource& source, size_t count = kAll) override;
  std::string_view CodingTable;  // 64 characters
  char FillChar;

 protected:
  std::string EncodeBytes(std::string_view bytes) const;
};

class TMlDecoder4to3 : public TMlDecoder {
 public:
  TMlDecoder4to3(std::string_view codingTable, char fillChar);
  // Raises EMlException "Uneven size in DecodeToStream." for a length not a multiple of 4.
  void DecodeToStream(std::string_view text, TMlByteSink& destination) override;
  char FillChar;
  // The 6-bit value of a character; 255 for a character outside the table or outside 1..127.
  uint8_t ValueOf(char c) const {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 1 && u <= 127) ? decodeTable_[u] : 255;
  }

 protected:
  std::string DecodeBytes(std::string_view text) const;
  std::string_view codingTable_;

 private:
  std::array<uint8_t, 128> decodeTable_{};
};

inline constexpr std::string_view kBase64Table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kUUETable = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
inline constexpr std::string_view kXXETable = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

class TMlEncoderMIME : public TMlEncoder3to4 {
 public:
  TMlEncoderMIME() : TMlEncoder3to4(kBase64Table, '=') {}
};

class TMlDecoderMIME : public TMlDecoder4to3 {
 public:
  TMlDecoderMIME() : TMlDecoder4to3(kBase64Table, '=') {}
};

// One UUE or XXE line: the count character, then the encoded bytes.
class TMlEncoder00E : public TMlEncoder3to4 {
 public:
  using TMlEncoder3to4::TMlEncoder3to4;
  std::string Encode(TMlByteSource& source, size_t count = kAll) override;
};

class TMlDecoder00E : public TMlDecoder4to3 {
 public:
  using TMlDecoder4to3::TMlDecoder4to3;
  void DecodeToStream(std::string_view line, TMlByteSink& destination) override;
};

class TMlEncoderUUE : public TMlEncoder00E {
 public:
  TMlEncoderUUE() : TMlEncoder00E(kUUETable, '`') {}
};
class TMlDecoderUUE : public TMlDecoder00E {
 public:
  TMlDecoderUUE() : TMlDecoder00E(kUUETable, '~') {}
  void DecodeToStream(std::string_view line, TMlByteSink& destination) override;
};
class TMlEncoderXXE : public TMlEncoder00E {
 public:
  TMlEncoderXXE() : TMlEncoder00E(kXXETable, '+') {}
};
class TMlDecoderXXE : public TMlDecoder00E {
 public:
  TMlDecoderXXE() : TMlDecoder00E(kXXETable, '~') {}
};

class TMlEncoderQuotedPrintable : public TMlEncoder {
 public:
  std::string Encode(TMlByteSource& source, size_t count = kAll) override;
};

class TMlDecoderQuotedPrintable : public TMlDecoder {
 public:
  void DecodeToStream(std::string_view text, TMlByteSink& destination) override;
};

// Whole-text helpers.
template <class Coder>
std::string EncodeString(std::string_view text) {
  Coder coder;
  return coder.EncodeString(text);
}
template <class Coder>
std::string DecodeString(std::string_view text) {
  Coder coder;
  return coder.DecodeString(text);
}
