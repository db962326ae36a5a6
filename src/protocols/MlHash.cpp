/*
 * Computes 16-byte MD4 and MD5 digests with OpenSSL. HashValue and AsHex both end in the virtual
 * Compute, so a derived class changes the algorithm and nothing else. Both Compute versions hand
 * their EVP_MD to the shared Digest helper, which raises on failure.
 */
#include "protocols/MlHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>


#include "platform/KXException.h"
#include "platform/KXText.h"

namespace {

TMlHashMessageDigest4::TDigest Digest(const EVP_MD* md, std::string_view text) {
  TMlHashMessageDigest4::TDigest out{};
  unsigned int size = 0;
  // A legacy provider that did not load arrives here as a null `md` and becomes the same exception
  // as a failed computation. The size check keeps `out` from being returned partly filled.
  if (!md || EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr) != 1 || size != out.size())
    throw EMlException("The message digest cannot be computed.");
  return out;
}

// MD4 lives in OpenSSL's legacy provider; it is loaded into a library context of its own,
// so the rest of the program keeps the default set of algorithms.
class LegacyMd4 {
 public:
  LegacyMd4() {
    context_ = OSSL_LIB_CTX_new();
    if (!context_) return;
    legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    if (legacy_) md_ = EVP_MD_fetch(context_, "MD4", nullptr);
  }
  ~LegacyMd4() {
    // The method is freed before its provider, and the provider before the context both were made
    // in.
    EVP_MD_free(md_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    OSSL_LIB_CTX_free(context_);
  }
  LegacyMd4(const LegacyMd4&) = delete;
  LegacyMd4& operator=(const LegacyMd4&) = delete;
  const EVP_MD* Md() const { return md_; }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_MD* md_ = nullptr;
};

const EVP_MD* Md4() {
  // Built on the first MD4 request; a failed load is not tried again.
  static LegacyMd4 md4;
  return md4.Md();
}

}  // namespace

TMlHashMessageDigest4::TDigest TMlHashMessageDigest4::HashValue(std::string_view text) const { return Compute(text); }

std::string TMlHashMessageDigest4::AsHex(std::string_view text) const {
  constexpr std::string_view kHex = kx::kHexLower;
  std::string out;
  for (uint8_t b : HashValue(text)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TMlHashMessageDigest4::TDigest TMlHashMessageDigest4::Compute(std::string_view text) const {
  return Digest(Md4(), text);
}

TMlHashMessageDigest4::TDigest TMlHashMessageDigest5::Compute(std::string_view text) const {
  return Digest(EVP_md5(), text);
}
