#include "protocols/MlHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

#include "platform/KXException.h"

namespace {

TMlHashMessageDigest4::TDigest Digest(const EVP_MD* md, std::string_view text) {
  TMlHashMessageDigest4::TDigest out{};
  unsigned int size = 0;
  if (!md || EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr) != 1 || size != out.size())
    throw EMlException("The message digest cannot be computed.");
  return out;
}

// MD4 lives in OpenSSL's legacy provider; it is loaded into a library context of its own,
// so the rest of the program keeps the default set of algorithms. The context lives as
// long as the process and is freed at exit after the algorithm fetched from it.
struct LegacyMd4 {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* base = nullptr;
  EVP_MD* md = nullptr;
  ~LegacyMd4() {
    EVP_MD_free(md);
    if (base) OSSL_PROVIDER_unload(base);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(context);
  }
};

const EVP_MD* Md4() {
  // OpenSSL registers its own clean-up at exit when it starts; starting it before `legacy`
  // exists makes that clean-up run after `legacy` is freed, not before.
  OPENSSL_init_crypto(0, nullptr);
  static std::once_flag once;
  static LegacyMd4 legacy;
  std::call_once(once, [] {
    legacy.context = OSSL_LIB_CTX_new();
    if (!legacy.context) return;
    legacy.legacy = OSSL_PROVIDER_load(legacy.context, "legacy");
    legacy.base = OSSL_PROVIDER_load(legacy.context, "default");
    if (!legacy.legacy || !legacy.base) return;
    legacy.md = EVP_MD_fetch(legacy.context, "MD4", nullptr);
  });
  return legacy.md;
}

}  // namespace

TMlHashMessageDigest4::TDigest TMlHashMessageDigest4::HashValue(std::string_view text) const { return Compute(text); }

std::string TMlHashMessageDigest4::AsHex(std::string_view text) const {
  static const char kHex[] = "0123456789abcdef";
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
