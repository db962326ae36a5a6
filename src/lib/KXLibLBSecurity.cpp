#include "lib/KXLibLBSecurity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kBlock = 16;
using Key = std::array<unsigned char, 16>;

// Files sealed by every earlier build open with this phrase, so it stays the default.
// A function-local constant, so that other units' static initialisers may read it.
const std::string& DefaultPhrase() {
  static const std::string phrase = "Tolvane Letterbell seals each stored password: k1.x";
  return phrase;
}

std::mutex& PhraseLock() {
  static std::mutex lock;
  return lock;
}

std::string& CurrentPhrase() {
  static std::string phrase = DefaultPhrase();
  return phrase;
}

// Plain bytes of a password wiped before the memory goes back to the heap.
struct SecretBytes {
  std::vector<unsigned char> bytes;
  explicit SecretBytes(size_t size) : bytes(size) {}
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

[[noreturn]] void Fail(const char* text) { throw EKXCipherError(text); }

Key DeriveKey(std::string_view passPhrase) {
  Key key{};
  unsigned int size = 0;
  if (EVP_Digest(passPhrase.data(), passPhrase.size(), key.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != key.size())
    Fail("Cannot derive the password key");
  return key;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Runs AES-128 over whole blocks, padding off; `iv` null means ECB.
void RunAes(bool encrypt, const Key& key, const unsigned char* iv, const unsigned char* in, size_t size,
            unsigned char* out) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fail("Cannot set up the password cipher");
  const EVP_CIPHER* cipher = iv ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  int outSize = 0;
  int finalSize = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &outSize, in, static_cast<int>(size)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + outSize, &finalSize) != 1 ||
      static_cast<size_t>(outSize + finalSize) != size)
    Fail("Password cipher failure");
}

bool IsBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::vector<unsigned char> DecodeBase64(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i)
    if (!IsBase64Letter(static_cast<unsigned char>(text[i]))) Fail("Invalid Base64 Character");
  // A text cut short (or padded wrongly) cannot be a sealed stream.
  if (text.size() % 4 != 0) Fail("Invalid file format");
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  if (text.empty()) return bytes;
  int size = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  if (size < 0 || static_cast<size_t>(size) < padding) Fail("Invalid file format");
  bytes.resize(static_cast<size_t>(size) - padding);
  return bytes;
}

std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                             static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace

const std::string& TKXLibLBSecurity::DefaultPassPhrase() { return DefaultPhrase(); }

std::string TKXLibLBSecurity::PassPhrase() {
  std::lock_guard guard(PhraseLock());
  return CurrentPhrase();
}

void TKXLibLBSecurity::SetPassPhrase(std::string passPhrase) {
  std::lock_guard guard(PhraseLock());
  CurrentPhrase() = std::move(passPhrase);
}

std::string TKXLibLBSecurity::EncryptString(std::string_view plainText, std::string_view passPhrase) {
  const Key key = DeriveKey(passPhrase);
  const size_t fullBlocks = plainText.size() / kBlock;
  const size_t rest = plainText.size() % kBlock;

  // The plain stream after the starting block: the full blocks, then the counted last block.
  SecretBytes plain((fullBlocks + 1) * kBlock);
  std::copy(plainText.begin(), plainText.end(), plain.bytes.begin());
  plain.bytes.back() = static_cast<unsigned char>(rest);

  std::vector<unsigned char> stream(kBlock + plain.bytes.size());
  unsigned char seed[kBlock];
  if (RAND_bytes(seed, sizeof seed) != 1) Fail("No random bytes for the password cipher");
  RunAes(true, key, nullptr, seed, kBlock, stream.data());
  OPENSSL_cleanse(seed, sizeof seed);
  RunAes(true, key, stream.data(), plain.bytes.data(), plain.bytes.size(), stream.data() + kBlock);
  return EncodeBase64(stream);
}

std::string TKXLibLBSecurity::DecryptString(std::string_view storedText, std::string_view passPhrase) {
  const std::vector<unsigned char> stream = DecodeBase64(storedText);
  if (stream.size() < 2 * kBlock || stream.size() % kBlock != 0) Fail("Invalid file format");
  const Key key = DeriveKey(passPhrase);

  SecretBytes plain(stream.size() - kBlock);
  RunAes(false, key, stream.data(), stream.data() + kBlock, plain.bytes.size(), plain.bytes.data());

  // The last block must be exactly what sealing writes: the count, and zeros between the
  // text and the count. Anything else is damage or the wrong phrase, and must not come
  // back as a password that would then be sent to a server.
  const size_t lastStart = plain.bytes.size() - kBlock;
  const size_t count = plain.bytes.back();
  if (count >= kBlock) Fail("Invalid file format");
  for (size_t i = lastStart + count; i < plain.bytes.size() - 1; ++i)
    if (plain.bytes[i] != 0) Fail("Invalid file format");
  return std::string(plain.bytes.begin(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(lastStart + count));
}

void TKXLibLBSecurity::Prepare() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_MD_free(EVP_MD_fetch(nullptr, "MD5", nullptr));
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
}
