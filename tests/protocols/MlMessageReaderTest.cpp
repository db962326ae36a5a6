/*
 * Feeds hand-written message texts to the message reader from memory and checks the headers, body
 * lines and parts that come out. A TMlStringLineSource stands in for the connection;
 * MlReceiveHeader takes lines from it up to its terminator, and MlReceiveBody continues from that
 * same position, so the two must be called in this order on one source. The cases cover plain,
 * base64, multipart and uuencoded bodies, along with file names and malformed input. Attachments
 * are written to files, so the fixture redirects the temp folder to a private directory for the
 * length of each test.
 */
#include "protocols/MlMessageReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/KXException.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXFileUtil.h"
#include "platform/KXTempDir.h"
#include "protocols/MlCoder.h"
#include "protocols/MlMessageCoder.h"

namespace {

// Its helpers cover the common path: Read parses a complete message, while TextPart and Attachment
// fetch a part as the expected kind. The reference casts throw std::bad_cast if the part is of the
// other kind, so each use is also a check of the type.
class MlMessageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::SetTempFolderOverride(folder_ + "/private");
  }
  void TearDown() override {
    kx::SetTempFolderOverride("");
  }

  // Reads a whole message text (LF or CR LF lines) as a server would send it.
  void Read(TMlMessage& m, const std::string& text) {
    // Clearing first lets one message object be read into repeatedly, so part counts in later
    // checks cover the latest text alone.
    m.Clear();
    TMlStringLineSource source(MlDotStuffed(text));
    MlReceiveHeader(source, m);
    MlReceiveBody(source, m);
    // Nothing may be left after the body, which shows that the reader consumed the end line and
    // stopped there.
    EXPECT_TRUE(source.AtEnd());
  }

  const TMlText& TextPart(const TMlMessage& m, size_t i) { return dynamic_cast<const TMlText&>(m.MessageParts[i]); }
  const TMlAttachment& Attachment(const TMlMessage& m, size_t i) {
    return dynamic_cast<const TMlAttachment&>(m.MessageParts[i]);
  }

  kxtest::TempDir dir_{"letterbell-reader"};  // removed also when a test fails
  const std::string folder_ = dir_.Path();
};

}  // namespace

TEST_F(MlMessageReaderTest, HeaderTerminators) {
  TMlMessage m;
  TMlStringLineSource top("Subject: a\r\n\r\nbody line\r\n.\r\n");
  // With "." as the terminator the empty line does not stop the reading. It is dropped, and the
  // body line after it is collected among the header lines.
  EXPECT_EQ(MlReceiveHeader(top, m, "."), ".");
  EXPECT_EQ(m.Headers.Lines(), (std::vector<std::string>{"Subject: a", "body line"}));
  m.Clear();
  TMlStringLineSource retr("Subject: a\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(MlReceiveHeader(retr, m), "");
  TMlStringLineSource headerOnly("Subject: a\r\n.\r\n");
  m.Clear();
  // An end line before any empty line also stops the header. The returned "." tells the caller
  // that no body follows.
  EXPECT_EQ(MlReceiveHeader(headerOnly, m), ".");
  // The end of the data is an error, not an endless wait.
  TMlStringLineSource cut("Subject: a\r\n");
  m.Clear();
  EXPECT_THROW(MlReceiveHeader(cut, m), EMlClosedSocket);
}

TEST_F(MlMessageReaderTest, StringSourceLinesAndBytes) {
  // The second argument limits a line to 10 characters, which the 20 letters at the end exceed.
  // The source also mixes CR LF and LF line ends.
  TMlStringLineSource source("a\r\nb\nxyz" + std::string(20, 'L') + "\n", 10);
  EXPECT_EQ(source.ReadLn(), "a");
  // Line reads drop the line end, but byte reads return it and continue exactly where the last
  // line read stopped.
  EXPECT_EQ(source.ReadBytes(2), "b\n");
  EXPECT_EQ(source.ReadBytes(0), "");
  EXPECT_EQ(source.ReadBytes(3), "xyz");
  EXPECT_THROW(source.ReadLn(), EMlReadLnMaxLineLengthExceeded);
  EXPECT_THROW(source.ReadBytes(100), EMlClosedSocket);
  // The end of the data is reported here rather than the long line again, so the failed reads
  // before it have used up the rest.
  EXPECT_THROW(source.ReadLn(), EMlClosedSocket);
}

TEST_F(MlMessageReaderTest, PlainBodyWithDotStuffing) {
  TMlMessage m;
  TMlStringLineSource source("Subject: x\r\n\r\nline 1\r\n..x\r\n.\r\n");
  MlReceiveHeader(source, m);
  MlReceiveBody(source, m);
  EXPECT_EQ(m.Body, (std::vector<std::string>{"line 1", ".x"}));
  m.Clear();
  // Only the transfer decoding is switched off. The dot-stuffing is still undone, the base64 text
  // stays as it came, and no part is created.
  m.NoDecode = true;
  TMlStringLineSource raw("Content-Transfer-Encoding: base64\r\n\r\n..x\r\nQQ==\r\n.\r\n");
  MlReceiveHeader(raw, m);
  MlReceiveBody(raw, m);
  EXPECT_EQ(m.Body, (std::vector<std::string>{".x", "QQ=="}));
  EXPECT_EQ(m.MessageParts.Count(), 0u);
}

TEST_F(MlMessageReaderTest, SinglePartBase64Body) {
  TMlMessage m;
  Read(m,
       "Subject: b\n"
       "Content-Type: text/plain; charset=utf-8\n"
       "Content-Transfer-Encoding: base64\n"
       "\n" +
           EncodeString<TMlEncoderMIME>("first line\r\nsecond line\r\n") + "\n");
  // An encoded body without multipart becomes one part and leaves the message body empty.
  EXPECT_TRUE(m.Body.empty());
  ASSERT_EQ(m.MessageParts.Count(), 1u);
  EXPECT_EQ(TextPart(m, 0).Body, (std::vector<std::string>{"first line", "second line"}));
  EXPECT_EQ(TextPart(m, 0).ContentType(), "text/plain; charset=utf-8");
  EXPECT_EQ(TextPart(m, 0).ContentTransfer(), "base64");

  Read(m,
       "Content-Type: application/pdf; name=\"doc.pdf\"\n"
       "Content-Transfer-Encoding: base64\n"
       "\n"
       "JVBERi0=\n");
  ASSERT_EQ(m.MessageParts.Count(), 1u);
  EXPECT_EQ(Attachment(m, 0).FileName, "doc.pdf");
  // A content type that names a file gives an attachment. "JVBERi0=" decodes to the five bytes of
  // "%PDF-".
  EXPECT_EQ(kx::ReadWholeFile(Attachment(m, 0).StoredPathName), "%PDF-");
}

TEST_F(MlMessageReaderTest, MultipartWithPreambleEpilogueAndNesting) {
  const std::string message =
      "From: a@b.c\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\n"
      "Content-Transfer-Encoding: 7BIT\n"
      "\n"
      "This is a multi-part message in MIME format\n"
      "--outer\n"
      "Content-Type: multipart/alternative;\n"
      "\tboundary=inner\n"
      "\n"
      "--inner\n"
      "Content-Type: text/plain\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "caf=C3=A9 is =\n"
      "open\n"
      ".starts with a dot\n"
      "--inner\n"
      "Content-Type:text/html\n"
      "\n"
      "<p>hi</p>\n"
      "--inner--\n"
      "between\n"
      "--OUTER\n"
      "Content-Type: application/octet-stream\n"
      "Content-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=\"../../etc/passwd\"\n"
      "\n"
      "AAEC\n"
      "\n"
      "--outer--\n"
      "epilogue\n";
  TMlMessage m;
  Read(m, message);
  // Text outside the parts is gathered in order: before the first boundary, after the inner
  // closing line, and after the outer one.
  EXPECT_EQ(m.Body, (std::vector<std::string>{"This is a multi-part message in MIME format", "between", "epilogue"}));
  // Nested parts are stored in one flat list: the multipart/alternative part, its two texts, then
  // the attachment. "--OUTER" has to match the boundary "outer" for the last one to be found.
  ASSERT_EQ(m.MessageParts.Count(), 4u);
  // The multipart/alternative part itself is a text part holding its (empty) preamble.
  EXPECT_TRUE(TextPart(m, 0).Body.empty());
  // The "=" at the end of a line is a soft break, so "is =" and "open" join into one line.
  EXPECT_EQ(TextPart(m, 1).Body, (std::vector<std::string>{"caf\xC3\xA9 is open", ".starts with a dot"}));
  EXPECT_EQ(TextPart(m, 2).ContentType(), "text/html");
  EXPECT_EQ(TextPart(m, 2).Body, (std::vector<std::string>{"<p>hi</p>"}));
  const TMlAttachment& a = Attachment(m, 3);
  EXPECT_EQ(a.FileName, "../../etc/passwd");  // only a name to show
  // The name in the message climbs out of the folder, yet the file must lie directly in the
  // private one.
  EXPECT_EQ(std::filesystem::path(a.StoredPathName).parent_path(), folder_ + "/private");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::filesystem::path(a.StoredPathName).filename().string().rfind("Att", 0), 0u);
  EXPECT_EQ(kx::ReadWholeFile(a.StoredPathName), std::string("\x00\x01\x02", 3));
  struct stat st {};
  ASSERT_EQ(stat(a.StoredPathName.c_str(), &st), 0);
  // The mask keeps the permission bits. The owner may read and write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a.ContentDisposition(), "attachment; filename=\"../../etc/passwd\"");
  // Each closing line removes its boundary, so none remains after the outer one.
  EXPECT_EQ(m.MIMEBoundary.Depth(), 0u);
}

TEST_F(MlMessageReaderTest, TopLevelEightBitStillReadsParts) {
  for (const char* encoding : {"8bit", "binary", "7bit", "7BIT"}) {
    TMlMessage m;
    // The unquoted boundary must end at the semicolon and not take in "x=y". None of these
    // encodings, in either letter case, may keep the body from being split into parts.
    Read(m, std::string("Content-Type: multipart/mixed; boundary=b; x=y\n"
                        "Content-Transfer-Encoding: ") +
                encoding +
                "\n\n"
                "--b\n"
                "Content-Type: text/plain\n\n"
                "hello\n"
                "--b--\n");
    ASSERT_EQ(m.MessageParts.Count(), 1u) << encoding;
    EXPECT_EQ(TextPart(m, 0).Body, (std::vector<std::string>{"hello"}));
  }
}

TEST_F(MlMessageReaderTest, FileNames) {
  // The rows cover quoted, bare, encoded-word and percent-encoded names, names split over numbered
  // pieces, and damaged ones. In the split row, E9 is converted from ISO-8859-1 to the UTF-8 bytes
  // C3 A9 and joined with " menu.txt". A missing closing quote still yields the name.
  struct Case {
    const char* disposition;
    const char* contentType;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"a b.txt\"", "text/plain", "a b.txt"},
      {"attachment; filename=plain.txt; size=12", "text/plain", "plain.txt"},
      {"attachment", "application/octet-stream", ""},
      {"inline", "image/png; name=\"pic.png\"", "pic.png"},
      {"attachment; filename=\"=?ISO-8859-1?Q?caf=E9.txt?=\"", "text/plain", "caf\xC3\xA9.txt"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf", "application/pdf", "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename*0*=iso-8859-1'en'caf%E9; filename*1=\" menu.txt\"", "text/plain", "caf\xC3\xA9 menu.txt"},
      {"attachment", "application/pdf; name*=utf-8''r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"attachment; filename=\"unterminated", "text/plain", "unterminated"},
      {"attachment; filename", "text/plain", ""},
  };
  for (const auto& c : cases) {
    TMlMessagePartType type;
    std::string name;
    MlPartTypeAndFileName(c.contentType, c.disposition, type, name);
    // Either an "attachment" disposition, even without a name, or a name in the content type is
    // enough. The "inline" image row is an attachment through its name alone.
    EXPECT_EQ(type, mcptAttachment) << c.disposition;
    EXPECT_EQ(name, c.name) << c.disposition << " / " << c.contentType;
  }
  TMlMessagePartType type;
  // Filled beforehand to show that the call clears the name when neither header supplies one.
  std::string name = "left over";
  MlPartTypeAndFileName("text/plain", "inline", type, name);
  EXPECT_EQ(type, mcptText);
  EXPECT_EQ(name, "");
}

TEST_F(MlMessageReaderTest, UuencodedBlocks) {
  TMlEncoderUUE uue;
  TMlEncoderXXE xxe;
  std::string data(100, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto lines = [&](TMlEncoder& coder, const std::string& bytes) {
    std::string out;
    TMlStringByteSource source(bytes);
    // A full line carries 45 bytes, so 100 bytes become lines of 45, 45 and 10. The byte source
    // keeps its position between the calls.
    for (size_t done = 0; done < bytes.size(); done += 45) out += coder.Encode(source, 45) + "\n";
    return out;
  };
  TMlMessage m;
  Read(m, "Subject: u\n\nsee attached\nbegin 644 name.bin\n" + lines(uue, data) + "`\nend\nthanks\n");
  // The whole block from "begin" to "end" is taken out of the text, and the lines around it stay
  // in the body.
  EXPECT_EQ(m.Body, (std::vector<std::string>{"see attached", "thanks"}));
  ASSERT_EQ(m.MessageParts.Count(), 1u);
  EXPECT_EQ(Attachment(m, 0).FileName, "name.bin");
  EXPECT_EQ(kx::ReadWholeFile(Attachment(m, 0).StoredPathName), data);

  // XXE, found by its first line; a missing "end" stops at the message end.
  Read(m, "Subject: x\n\nbegin 600 x.bin\n" + lines(xxe, data));
  ASSERT_EQ(m.MessageParts.Count(), 1u);
  EXPECT_EQ(kx::ReadWholeFile(Attachment(m, 0).StoredPathName), data);

  // A block shorter than one full line (its first character is not "M").
  Read(m, "Subject: s\n\nbegin 644 short.txt\n" + lines(uue, "hello") + "`\nend\n");
  ASSERT_EQ(m.MessageParts.Count(), 1u);
  EXPECT_EQ(kx::ReadWholeFile(Attachment(m, 0).StoredPathName), "hello");

  // Not a begin line: the number must be there and above zero.
  Read(m, "Subject: n\n\nbegin 000 zero\nbegin here we go\n");
  EXPECT_EQ(m.MessageParts.Count(), 0u);
  // Both rejected lines are kept as ordinary text.
  EXPECT_EQ(m.Body.size(), 2u);
}

TEST_F(MlMessageReaderTest, BrokenBodiesGiveTheirErrors) {
  // The first text ends inside a part's header, before its kind is settled. The second holds seven
  // base64 characters, which leaves an incomplete group of three after the first four. The third
  // starts its block with a line that fits no known coding.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n", "Unknown Message Part Type."},
      {"Content-Transfer-Encoding: base64\n\nQUJD\nQUJ\n", "Uneven size in DecodeToStream."},
      {"Subject: u\n\nbegin 644 x\n!!!!!!!!!!!!!!!!!!!!\nend\n", "Unrecognized UUE encoding scheme."},
  };
  for (const auto& c : cases) {
    TMlMessage m;
    TMlStringLineSource source(MlDotStuffed(c.text));
    try {
      MlReceiveHeader(source, m);
      MlReceiveBody(source, m);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EMlException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A body cut off without its end line raises instead of waiting forever.
  TMlMessage m;
  // Built without MlDotStuffed, which would add the end line that has to be absent here.
  TMlStringLineSource cut("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nabc\r\n");
  MlReceiveHeader(cut, m);
  EXPECT_THROW(MlReceiveBody(cut, m), EMlClosedSocket);
  // The part that was being read when the data ran out must not be left in the message.
  EXPECT_EQ(m.MessageParts.Count(), 0u);
}

