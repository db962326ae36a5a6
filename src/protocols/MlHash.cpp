#include "protocols/MlHash.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

#include "platform/KXException.h"

namespace {

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

TMlHashMessageDigest4::TDigest Digest(const EVP_MD* md, std::string_view text) {
  TMlHashMessageDigest4::TDigest out{};
  unsigned int size = 0;
  if (!md || EVP_Digest(text.data(), text.size(), out.data(), &size, md, nullptr) != 1 || size != out.size())
    throw EMlException("The message digest cannot be computed.");
  return out;
}

// MD4 lives in OpenSSL's legacy provider; it is loaded into a library context of its own,
// so the rest of the program keeps the default set of algorithms.
const EVP_MD* Md4() {
  static std::once_flag once;
  static std::unique_ptr<EVP_MD, MdFree> md;
  std::call_once(once, [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context) return;
    if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
    md.reset(EVP_MD_fetch(context, "MD4", nullptr));
    // The context stays for the life of the process, as the fetched algorithm needs it.
  });
  return md.get();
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
