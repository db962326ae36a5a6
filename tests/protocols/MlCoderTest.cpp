/*
 * Checks the Base64, UUE, XXE and quoted-printable coders and the registry that finds message
 * coders by name. EncodeString and DecodeString run a coder over a text in memory, while the
 * message encoders read a file and write complete lines to a sink. Their output is compared with
 * that of the system's base64 and uuencode tools, after removing the carriage returns that the
 * tools do not write.
 */
#include "protocols/MlCoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "fixtures/KXTestSupport.h"
#include "platform/KXException.h"
#include "protocols/MlMessageCoder.h"

namespace {

// Runs the command through the shell and returns its standard output, or an empty string if the
// pipe cannot be opened. The exit status is not looked at; a missing tool shows up as a mismatch
// with the encoder's output.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string WithoutCr(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so a failing size fails again with
// the same bytes.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// path is built from dir, so dir must stay declared first. The stream is a temporary that closes
// at the end of its statement, so the data is on disk before an encoder opens the file.
struct TempFile {
  kxtest::TempDir dir{"letterbell-coder"};
  std::string path = dir.File("data");
  explicit TempFile(const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
};

}  // namespace

TEST(MlCoderBase64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString<TMlEncoderMIME>(c.plain), c.encoded);
    EXPECT_EQ(DecodeString<TMlDecoderMIME>(c.encoded), c.plain);
  }
}

TEST(MlCoderBase64, ErrorsAndOddInput) {
  try {
    // 75 characters are 18 groups of four with 3 left over, which the decoder rejects.
    DecodeString<TMlDecoderMIME>(std::string(75, 'A'));
    FAIL();
  } catch (const EMlException& e) {
    EXPECT_STREQ(e.what(), "Uneven size in DecodeToStream.");
  }
  TMlEncoderMIME encoder;
  TMlStringByteSource source("abcd");
  try {
    // A single Encode call takes whole groups of three bytes, so 4 throws, while 3 out of six
    // bytes below gives the code for "abc".
    encoder.Encode(source, 4);
    FAIL();
  } catch (const EMlException& e) {
    EXPECT_STREQ(e.what(), "Uneven size in Encode.");
  }
  TMlStringByteSource three("abcdef");
  EXPECT_EQ(encoder.Encode(three, 3), "YWJj");
  // Characters outside the table and bytes above 127 decode as all bits set, quietly.
  EXPECT_EQ(DecodeString<TMlDecoderMIME>("\xFF\xFF\xFF\xFF"), "\xFF\xFF\xFF");
  // Padding does not end the decoding: each QQ== group yields its own A.
  EXPECT_EQ(DecodeString<TMlDecoderMIME>("QQ==QQ=="), "AA");
}

TEST(MlCoderBase64, MessageEncoderMatchesBase64Tool) {
  // 57 bytes fill one line of 76 characters exactly, and 58 push one byte onto a second line.
  for (size_t size : {0u, 1u, 57u, 58u, 1000u, 65536u}) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    TempFile file(data);
    TMlMessageEncoderMIME encoder;
    TMlStringSink sink;
    encoder.EncodeFile(file.path, sink);
    EXPECT_EQ(WithoutCr(sink.Data), RunTool("base64 -w 76 " + file.path)) << size;
    if (size == 58) {
      // A full line and its CRLF take 78 characters, so the second line starts at offset 78: two
      // characters for the last byte, two padding signs and a CRLF.
      EXPECT_EQ(sink.Data.size(), 76u + 2 + 4 + 2);
      EXPECT_EQ(sink.Data.substr(78, 6), std::string(sink.Data.substr(78, 2)) + "==\r\n");
    }
  }
}

TEST(MlCoderUUE, MessageEncoderMatchesUuencode) {
  // A full UUE line carries 45 bytes, so 45 and 46 test both sides of the line break.
  for (size_t size : {1u, 10u, 45u, 46u, 5000u}) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size) + 7);
    TempFile file(data);
    // uuencode copies the file's mode into its begin line, so the mode must match PermissionCode.
    // That field holds the digits as the decimal number 644, while chmod takes octal 0644.
    chmod(file.path.c_str(), 0644);
    TMlMessageEncoderUUE encoder;
    encoder.PermissionCode = 644;
    encoder.Filename = "name.bin";
    TMlStringSink sink;
    encoder.EncodeFile(file.path, sink);
    EXPECT_EQ(WithoutCr(sink.Data), RunTool("uuencode " + file.path + " name.bin")) << size;
    if (size == 10) {
      // begin line, the count character for 10 and 16 characters, the fill line, end.
      EXPECT_EQ(sink.Data.substr(sink.Data.find('\n') + 1, 17).size(), 17u);
      // The count character is the length plus 32: 10 + 32 = 42, which is '*'. The 10 bytes are
      // padded to 12 and so become 16 characters.
      EXPECT_EQ(sink.Data[sink.Data.find('\n') + 1], '*');
      EXPECT_NE(sink.Data.find("\r\n`\r\nend\r\n"), std::string::npos);
    }
  }
}

TEST(MlCoderUUE, LinesDecodeBothTables) {
  TMlEncoderUUE uue;
  TMlEncoderXXE xxe;
  for (size_t size : {0u, 1u, 2u, 3u, 10u, 44u, 45u}) {
    std::string data = RandomBytes(size, 99 + static_cast<unsigned>(size));
    // Encoding consumes its source, so each encoder gets its own over the same data.
    TMlStringByteSource a(data), b(data);
    std::string uueLine = uue.Encode(a, 45);
    std::string xxeLine = xxe.Encode(b, 45);
    EXPECT_EQ(DecodeString<TMlDecoderUUE>(uueLine), data) << size;
    EXPECT_EQ(DecodeString<TMlDecoderXXE>(xxeLine), data) << size;
  }
  // The leading 1 is the count 3 in the XXE table; the bytes of "Cat" split into the six-bit
  // values 16, 54, 5 and 52, written E, q, 3 and o.
  EXPECT_EQ(EncodeString<TMlEncoderXXE>("Cat"), "1Eq3o");
  EXPECT_EQ(DecodeString<TMlDecoderXXE>("1Eq3o"), "Cat");
  // Blanks stand for the grave accent in UUE; a short line is padded, never over-read.
  EXPECT_EQ(DecodeString<TMlDecoderUUE>("#0V%T"), "Cat");
  // M stands for 77 - 32 = 45 bytes; with no data behind it, all of them come out as zero.
  EXPECT_EQ(DecodeString<TMlDecoderUUE>("M"), std::string(45, '\0'));
  EXPECT_EQ(DecodeString<TMlDecoderUUE>(""), "");
  EXPECT_EQ(DecodeString<TMlDecoderUUE>("\xFF" "abc").size() % 3, 0u);
}

// An "=" before a line end joins the lines, and one before a non-hex character is dropped. Blanks
// before a line end vanish unless written as =20. A single digit at the end still counts, so "=A"
// gives byte 10.
TEST(MlCoderQuotedPrintable, Decodes) {
  struct Case {
    const char* encoded;
    const char* plain;
  } cases[] = {
      {"abc=\r\n", "abc"},
      {"a=3Db=3dc\r\n", "a=b=c\r\n"},
      {"x=G1\r\n", "xG1\r\n"},
      {"end=20\r\n", "end \r\n"},
      {"trailing   \r\n", "trailing\r\n"},
      {"=C3=A9t=C3=A9", "\xC3\xA9t\xC3\xA9"},
      {"=A", "\n"},
      {"=", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeString<TMlDecoderQuotedPrintable>(c.encoded), c.plain) << c.encoded;
}

TEST(MlCoderQuotedPrintable, Encodes) {
  std::string letters(100, 'a');
  // The soft break comes after 72 characters, leaving 28 of the 100 for the next line.
  EXPECT_EQ(EncodeString<TMlEncoderQuotedPrintable>(letters), std::string(72, 'a') + "=\r\n" + std::string(28, 'a'));
  // The encoder drops the final CRLF, which is why the round trip below adds one before decoding.
  EXPECT_EQ(EncodeString<TMlEncoderQuotedPrintable>("x.y\r\n"), "x.y");
  EXPECT_EQ(EncodeString<TMlEncoderQuotedPrintable>(".start\r\n"), "=2Estart");
  EXPECT_EQ(EncodeString<TMlEncoderQuotedPrintable>("tab\t\r\n"), "tab=09");
  EXPECT_EQ(EncodeString<TMlEncoderQuotedPrintable>("a=b \xC3\xA9\r\n"), "a=3Db =C3=A9");
  // What is encoded decodes back to the same bytes.
  std::string text = "Caf\xC3\xA9 = tea. " + std::string(150, 'z') + " \t\r\n";
  std::string encoded = EncodeString<TMlEncoderQuotedPrintable>(text);
  EXPECT_EQ(DecodeString<TMlDecoderQuotedPrintable>(encoded + "\r\n"), text);
}

TEST(MlCoderRegistry, NamesAndLookups) {
  MlRegisterMessageCoders();
  MlRegisterMessageCoders();  // a second call registers nothing twice
  // Decoders and encoders have separate lists, and XXE is registered only for encoding.
  EXPECT_EQ(TMlMessageDecoderList::Names(), (std::vector<std::string>{"MIME", "UUE"}));
  EXPECT_EQ(TMlMessageEncoderList::Names(), (std::vector<std::string>{"MIME", "UUE", "XXE"}));
  // Lookup ignores case: "xxe" finds the coder registered as XXE.
  EXPECT_NO_THROW(TMlMessageEncoderList::ByName("xxe"));
  try {
    TMlMessageEncoderList::ByName("BinHex");
    FAIL();
  } catch (const EMlException& e) {
    EXPECT_STREQ(e.what(), "Message encoder not found: BinHex");
  }
}
