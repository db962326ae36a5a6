#pragma once
// Message digests as the mail protocols use them: MD5 (RFC 1321) for the APOP log-in and
// its base MD4 (RFC 1320). Both are computed by OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class TMlHashMessageDigest4 {
 public:
  using TDigest = std::array<uint8_t, 16>;
  virtual ~TMlHashMessageDigest4() = default;

  // The 16 bytes of the digest of `text`. Raises EMlException when the library cannot
  // compute it.
  TDigest HashValue(std::string_view text) const;
  // The same as 32 lower-case hexadecimal digits.
  std::string AsHex(std::string_view text) const;

 protected:
  virtual TDigest Compute(std::string_view text) const;
};

class TMlHashMessageDigest5 : public TMlHashMessageDigest4 {
 protected:
  TDigest Compute(std::string_view text) const override;
};
