#include "lib/KXLibLBSecurity.h"
#include "fixtures/KXTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPhrase = TKXLibLBSecurity::DefaultPassPhrase();

std::string Decode64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
  return out;
}

std::string Encode64(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string RunTool(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Each test runs as its own process under ctest -j: the files must not be shared.
std::string TempPath(const std::string& name) {
  static kxtest::TempDir dir("lbsecurity");
  return dir.File(name);
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The key as the openssl tool computes it, independently of our code.
std::string OpensslKeyHex(const std::string& phrase) {
  WriteFile(TempPath("phrase"), phrase);
  std::string out = RunTool("openssl dgst -md5 -r " + TempPath("phrase"));
  return out.substr(0, 32);
}

// The plain stream after the starting block: full blocks, then rest + zero fill + count.
std::string PlainBlocks(const std::string& text) {
  std::string blocks = text;
  size_t rest = text.size() % 16;
  blocks.append(15 - rest, '\0');
  blocks.push_back(static_cast<char>(rest));
  return blocks;
}

// A stored text as sealing makes it, but with the starting block given: the same text in
// every run. (Block 0 only ever serves as the chaining value of block 1.)
std::string SealWithStart(const std::string& password, const std::string& phrase, const std::string& start) {
  unsigned char key[16];
  unsigned int keySize = 0;
  EXPECT_EQ(EVP_Digest(phrase.data(), phrase.size(), key, &keySize, EVP_md5(), nullptr), 1);
  const std::string plain = PlainBlocks(password);
  std::string sealed(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int size = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(start.data())), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &size,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return Encode64(start + sealed);
}

TEST(KXLibLBSecurity, StreamLengths) {
  struct Case {
    size_t length;
    size_t streamBytes;
    size_t base64Chars;
  } cases[] = {{0, 32, 44}, {1, 32, 44}, {15, 32, 44}, {16, 48, 64}, {17, 48, 64}, {31, 48, 64}, {32, 64, 88}};
  for (const auto& c : cases) {
    std::string password(c.length, 'p');
    std::string stored = TKXLibLBSecurity::EncryptString(password, kPhrase);
    EXPECT_EQ(stored.size(), c.base64Chars) << c.length;
    EXPECT_EQ(Decode64(stored).size(), c.streamBytes) << c.length;
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(TKXLibLBSecurity::DecryptString(stored, kPhrase), password) << c.length;
  }
}

TEST(KXLibLBSecurity, RoundTripsAnyBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n : {0u, 5u, 16u, 100u, 256u}) {
    std::string password = bytes.substr(0, n);
    EXPECT_EQ(TKXLibLBSecurity::DecryptString(TKXLibLBSecurity::EncryptString(password, kPhrase), kPhrase),
              password);
  }
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(TKXLibLBSecurity::EncryptString("pässwörd", kPhrase), kPhrase),
            "pässwörd");
}

TEST(KXLibLBSecurity, TwoSealingsDiffer) {
  std::string a = TKXLibLBSecurity::EncryptString("secret", kPhrase);
  std::string b = TKXLibLBSecurity::EncryptString("secret", kPhrase);
  EXPECT_NE(a, b);
  EXPECT_NE(Decode64(a).substr(0, 16), Decode64(b).substr(0, 16));
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(a, kPhrase), "secret");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(b, kPhrase), "secret");
}

// Our stream deciphered by the openssl tool: block 0 is the chaining value, the rest is
// plain AES-128-CBC under MD5(pass phrase).
TEST(KXLibLBSecurity, StreamMatchesOpensslCbc) {
  const std::string keyHex = OpensslKeyHex(kPhrase);
  ASSERT_EQ(keyHex.size(), 32u);
  for (std::string password : {std::string(), std::string("imap-secret"), std::string(16, 'x'),
                               std::string("a password longer than two blocks!")}) {
    std::string stream = Decode64(TKXLibLBSecurity::EncryptString(password, kPhrase));
    WriteFile(TempPath("cipher"), stream.substr(16));
    std::string plain = RunTool("openssl enc -d -aes-128-cbc -nopad -K " + keyHex + " -iv " + Hex(stream.substr(0, 16)) +
                            " -in " + TempPath("cipher"));
    EXPECT_EQ(plain, PlainBlocks(password)) << password;
  }
}

// A stream made by the openssl tool opens with our code.
TEST(KXLibLBSecurity, OpensOpensslMadeStream) {
  const std::string keyHex = OpensslKeyHex(kPhrase);
  const std::string iv = "0123456789abcdef";
  const std::string password = "made elsewhere, 29 bytes long";
  WriteFile(TempPath("plain"), PlainBlocks(password));
  RunTool("openssl enc -e -aes-128-cbc -nopad -K " + keyHex + " -iv " + Hex(iv) + " -in " + TempPath("plain") + " -out " +
      TempPath("made"));
  std::string stored = Encode64(iv + ReadFile(TempPath("made")));
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(stored, kPhrase), password);
}

TEST(KXLibLBSecurity, RejectsDamagedText) {
  // A fixed starting block: the damaged block deciphers to noise, and the same noise in
  // every run (with a random one, about one run in 256 would find it well-formed).
  const std::string good = SealWithStart("secret", kPhrase, "fixed start blk!");
  ASSERT_EQ(TKXLibLBSecurity::DecryptString(good, kPhrase), "secret");
  std::string flipped = Decode64(good);
  flipped[20] ^= 0x40;  // damages the last block's plain text beyond repair
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "Invalid file format"},
      {good.substr(0, 40), "Invalid file format"},
      {good + "\n", "Invalid Base64 Character"},
      {"ab*d" + good.substr(4), "Invalid Base64 Character"},
      {good.substr(0, 10) + "=" + good.substr(11), "Invalid Base64 Character"},
      {Encode64(std::string(16, 'A')), "Invalid file format"},       // one block only
      {Encode64(std::string(40, 'A')), "Invalid file format"},       // not whole blocks
      {Encode64(flipped), "Invalid file format"},
  };
  for (const auto& c : cases) {
    try {
      TKXLibLBSecurity::DecryptString(c.text, kPhrase);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const EKXCipherError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
}

// With another pass phrase the stream is noise; the count and zero fill catch it nearly
// always, and it never crashes. Fixed starting blocks: with random ones, about one stream
// in 256 passes the check, and now and then more than five of 200 would.
TEST(KXLibLBSecurity, WrongPassPhraseIsRejected) {
  int rejected = 0;
  for (int i = 0; i < 200; ++i) {
    std::string start = "start block " + std::to_string(1000 + i);
    std::string stored = SealWithStart("secret" + std::to_string(i), kPhrase, start);
    ASSERT_EQ(TKXLibLBSecurity::DecryptString(stored, kPhrase), "secret" + std::to_string(i));
    try {
      TKXLibLBSecurity::DecryptString(stored, "another phrase");
    } catch (const EKXCipherError& e) {
      EXPECT_STREQ(e.what(), "Invalid file format");
      ++rejected;
    }
  }
  EXPECT_GE(rejected, 195);
}

TEST(KXLibLBSecurity, PassPhraseSetting) {
  EXPECT_EQ(TKXLibLBSecurity::DefaultPassPhrase().size(), 51u);
  EXPECT_EQ(TKXLibLBSecurity::PassPhrase(), TKXLibLBSecurity::DefaultPassPhrase());
  std::string stored = TKXLibLBSecurity::EncryptString("secret");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(stored, kPhrase), "secret");
  TKXLibLBSecurity::SetPassPhrase("site phrase");
  std::string site = TKXLibLBSecurity::EncryptString("secret");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(site, "site phrase"), "secret");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(site), "secret");
  TKXLibLBSecurity::SetPassPhrase(kPhrase);
}

}  // namespace
