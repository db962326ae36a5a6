/*
 * Drives a message client over a loopback connection to a scripted server and compares what
 * crosses the wire with what the message object holds. In the reading tests the server plays a
 * canned message and the client fills a TMlMessage. In the writing tests the captured bytes are
 * compared directly, and some are parsed again with the message reader to show that the round trip
 * keeps the content. Dot-stuffing runs through both directions: a line starting with a dot gains
 * one when sent and loses it when read. The fixture points the temp folder at a private directory,
 * which must be set before any attachment is stored. The last test needs no connection and checks
 * the text of protocol commands.
 */
#include "protocols/MlMessageClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXFileUtil.h"
#include "platform/KXTempDir.h"
#include "protocols/MlMessageReader.h"

namespace {

class MlMessageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override has to be in place before a test body runs, because WriteTempFile and the
    // storing of received attachments both create files there.
    kx::SetTempFolderOverride(folder_ + "/private");
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    kx::SetTempFolderOverride("");
  }

  // The port comes from the running server, so the server must be constructed before this is
  // called, and host and port must be set before Connect.
  static void ConnectTo(TMlMessageClient& client, const KXScriptedServer& server) {
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.Connect(5000);
  }

  // Runs `write` on a connected client and answers every byte the server received.
  static std::string Written(const std::function<void(TMlMessageClient&)>& write) {
    // The promise hands the bytes from the server's handler to the test. It is declared before the
    // server so that it is still alive while the handler can use it.
    std::promise<std::string> received;
    KXScriptedServer server([&](KXTestPeer& peer) {
      std::string all, byte;
      while (peer.ReadBytes(1, byte)) all += byte;
      received.set_value(all);
    });
    TMlMessageClient client;
    ConnectTo(client, server);
    write(client);
    // The handler reads until the peer closes, so disconnecting is what lets it set the promise.
    // Waiting on the future first would block forever.
    client.Disconnect();
    return received.get_future().get();
  }

  // Reads the DATA text back as a server that undid the dot-stuffing would store it.
  static void ReadBack(const std::string& data, TMlMessage& message) {
    message.Clear();
    // The captured bytes are still stuffed and carry no end line, so one is added here. The data
    // must already end in CR LF, or the dot would be glued to the last line.
    TMlStringLineSource source(data + ".\r\n");
    MlReceiveHeader(source, message);
    MlReceiveBody(source, message);
  }

  std::string WriteTempFile(const std::string& bytes) {
    std::string path = kx::MakeTempFile("Src");
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps line-end bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  kxtest::TempDir dir_{"letterbell-msgclient"};  // removed also when a test fails
  // Initialised from dir_, so it must stay declared after it.
  const std::string folder_ = dir_.Path();
};

// Lines of CR LF text.
std::vector<std::string> Lines(const std::string& text) {
  // A final CR LF does not produce an extra empty line, but two in a row do give one:
  // "a\r\n\r\nb\r\n" becomes "a", "", "b". Text after the last CR LF is kept as a line too.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

TEST_F(MlMessageClientTest, ReadsHeaderAndPartsOffTheConnection) {
  const std::string message =
      "From: a@example.org\r\n"
      "Subject: parts\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "preamble\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      ".leading dot\r\n"
      "--b1\r\n"
      "Content-Type: application/octet-stream; name=\"../../x.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"../../x.bin\"\r\n"
      "\r\n"
      "AAECAw==\r\n"
      "--b1--\r\n"
      "epilogue\r\n";
  KXScriptedServer server([&](KXTestPeer& peer) {
    // MlDotStuffed also supplies the end line, so "after" is the first line beyond the message.
    // The part's ".leading dot" travels as "..leading dot".
    peer.Send(MlDotStuffed(message) + "after\r\n");
    peer.WaitForClose();
  });
  TMlMessageClient client;
  ConnectTo(client, server);
  TMlMessage m;
  EXPECT_EQ(client.ReceiveHeader(m), "");
  EXPECT_EQ(m.Subject, "parts");
  client.ReceiveBody(m);
  // Text before the first boundary and after the closing one both land in the message body, in
  // order of arrival.
  EXPECT_EQ(m.Body, (std::vector<std::string>{"preamble", "epilogue"}));
  ASSERT_EQ(m.MessageParts.Count(), 2u);
  EXPECT_EQ(dynamic_cast<TMlText&>(m.MessageParts[0]).Body, (std::vector<std::string>{".leading dot"}));
  auto& attachment = dynamic_cast<TMlAttachment&>(m.MessageParts[1]);
  // The stored file is ours, in the private folder, whatever name the message gives.
  EXPECT_EQ(std::filesystem::path(attachment.StoredPathName).parent_path(),
            std::filesystem::path(kx::TempFolder()).parent_path());
  // The length is explicit because the first decoded byte is NUL and would end a plain C string.
  // "AAECAw==" decodes to the bytes 0, 1, 2, 3.
  EXPECT_EQ(kx::ReadWholeFile(attachment.StoredPathName), std::string("\0\1\2\3", 4));
  // The connection stands right after the end line.
  EXPECT_EQ(client.ReadLn(), "after");
}

TEST_F(MlMessageClientTest, ReadsAreBounded) {
  // A server that never ends a message is cut off at the capture limit, in every read mode.
  struct Case {
    const char* name;
    bool header;
    bool noDecode;
    std::string prefix;
  } cases[] = {
      {"header", true, false, ""},
      {"raw body", false, true, ""},
      {"decoded body", false, false, ""},
      {"empty lines", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler lines are 52 bytes, so 200 per chunk and 2000 chunks make about 20.8 million
    // bytes. Empty lines make 800,000 bytes. Both are far above the limit of 65,536, and the empty
    // case also shows that a line without text counts towards it.
    const bool empties = std::string(c.name) == "empty lines";
    KXScriptedServer server([&](KXTestPeer& peer) {
      std::string chunk;
      for (int i = 0; i < 200; ++i) chunk += empties ? "\r\n" : "X-Filler: 0123456789012345678901234567890123456789\r\n";
      // The client gives up and disconnects while the server may still be sending, so a failed
      // send is expected here and must not leave the handler.
      try {
        for (int i = 0; i < 2000; ++i) peer.Send(chunk);
      } catch (...) {
      }
      peer.WaitForClose();
    });
    TMlMessageClient client;
    client.SetMaxCaptureSize(64 * 1024);
    ConnectTo(client, server);
    TMlMessage m;
    m.NoDecode = c.noDecode;
    if (c.header) {
      // With "." as the terminator an empty line does not end the header. The default would stop
      // at the first empty line and never reach the limit in that case.
      EXPECT_THROW(client.ReceiveHeader(m, "."), EMlCaptureLimitExceeded);
    } else {
      EXPECT_THROW(client.ReceiveBody(m), EMlCaptureLimitExceeded);
    }
    // Ends the handler's WaitForClose before the next case starts its own server.
    client.Disconnect();
  }
}

TEST_F(MlMessageClientTest, EveryWrittenLineIsDotStuffedAndEndsWithCrLf) {
  TMlMessage m;
  m.From.Address = "mailer-daemon@example.org";
  m.Recipients.Add().Address = "someone@example.net";
  m.Subject = "Returned mail: see transcript for details";
  m.Body = {"first", ".", "..two", ".", "bare\nlf", "bare\rcr", "last"};
  const std::string data = Written([&](TMlMessageClient& c) { c.SendMsg(m); });
  // SendMsg does not write the end line itself, and no body line may look like one.
  EXPECT_EQ(data.find("\r\n.\r\n"), std::string::npos);
  // Skips the four bytes of the empty line that separates header and body.
  const std::string body = data.substr(data.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "first\r\n..\r\n...two\r\n..\r\nbare\r\nlf\r\nbare\r\ncr\r\nlast\r\n");
  // Nothing but CR LF line ends reach the wire.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') {
      ASSERT_TRUE(i > 0 && data[i - 1] == '\r') << i;
    }
    if (data[i] == '\r') {
      ASSERT_TRUE(i + 1 < data.size() && data[i + 1] == '\n') << i;
    }
  }
  TMlMessage back;
  ReadBack(data, back);
  EXPECT_EQ(back.Subject, m.Subject);
  // Seven body strings come back as nine lines, because the bare LF and the bare CR each split one
  // string in two.
  EXPECT_EQ(back.Body, (std::vector<std::string>{"first", ".", "..two", ".", "bare", "lf", "bare", "cr", "last"}));
}

TEST_F(MlMessageClientTest, RawMessageIsStuffedToo) {
  TMlMessage m;
  // The header lines are then taken from Headers as they stand, and they need stuffing just like
  // body lines: ".odd header" goes out with two dots.
  m.NoEncode = true;
  m.Headers.Add("Subject: raw");
  m.Headers.Add(".odd header");
  m.Body = {".", "text"};
  const std::string data = Written([&](TMlMessageClient& c) { c.SendMsg(m); });
  EXPECT_EQ(data, "Subject: raw\r\n..odd header\r\n\r\n..\r\ntext\r\n");
  // The second argument stops the output after the empty line that closes the header.
  const std::string headersOnly = Written([&](TMlMessageClient& c) { c.SendMsg(m, true); });
  EXPECT_EQ(headersOnly, "Subject: raw\r\n..odd header\r\n\r\n");
}

TEST_F(MlMessageClientTest, TextPartsWithoutAttachments) {
  TMlMessage m;
  m.From.Address = "a@example.org";
  m.MessageParts.AddText({"plain .", ".dot first"});
  TMlText& html = m.MessageParts.AddText({"<p>x</p>"});
  html.SetContentType("text/html");
  const std::string data = Written([&](TMlMessageClient& c) { c.SendMsg(m); });
  const std::string body = data.substr(data.find("\r\n\r\n") + 4);
  // Quoted-printable turns the leading dot into "=2E", so that line needs no stuffing on the wire.
  // Each part's text is followed by an empty line before the next boundary.
  const std::vector<std::string> expected = {
      "This is a multi-part message in MIME format",
      "",
      "--=_NextPart_2rfklbelsadvnqw3nerasdf",
      "Content-Type: text/plain",
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "plain .",
      "=2Edot first",
      "",
      "--=_NextPart_2rfklbelsadvnqw3nerasdf",
      "Content-Type: text/html",
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "<p>x</p>",
      "",
      "--=_NextPart_2rfklbelsadvnqw3nerasdf--",
  };
  EXPECT_EQ(Lines(body), expected);
  // The defaults were stored in the part.
  EXPECT_EQ(m.MessageParts[0].ContentTransfer(), "quoted-printable");
  TMlMessage back;
  ReadBack(data, back);
  ASSERT_EQ(back.MessageParts.Count(), 2u);
  // The empty line that ends a part is part of its text.
  EXPECT_EQ(dynamic_cast<TMlText&>(back.MessageParts[0]).Body,
            (std::vector<std::string>{"plain .", ".dot first", ""}));
}

TEST_F(MlMessageClientTest, OneAttachmentInMime) {
  std::string bytes;
  // Since 7 and 256 share no factor, the first 256 steps already produce every byte value,
  // including NUL, CR and LF.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  TMlMessage m;
  m.From.Address = "a@example.org";
  m.Body = {"see attached", ".hidden"};
  TMlAttachment& a = m.MessageParts.AddAttachment(WriteTempFile(bytes));
  // Only the last path element is sent, and its quotes are escaped with backslashes, as the
  // expected header lines show.
  a.FileName = "/some/folder/report \"q\".bin";
  std::vector<std::string> statuses;
  std::vector<std::pair<TMlWorkMode, bool>> work;
  const std::string data = Written([&](TMlMessageClient& c) {
    c.SetOnStatus([&](const std::string& s) { statuses.push_back(s); });
    c.SetOnWork([&](TMlWorkMode mode, bool begin) { work.emplace_back(mode, begin); });
    c.SendMsg(m);
  });
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Encoding attachment"), statuses.end());
  EXPECT_EQ(work, (std::vector<std::pair<TMlWorkMode, bool>>{{wmWrite, true}, {wmWrite, false}}));
  std::vector<std::string> lines = Lines(data.substr(data.find("\r\n\r\n") + 4));
  const std::vector<std::string> head = {
      "This is a multi-part message in MIME format",
      "",
      "--=_NextPart_2rfklbelsadvnqw3nerasdf",
      "Content-Type: text/plain",
      "Content-Transfer-Encoding: 7bit",
      "",
      "see attached",
      "..hidden",
      "",
      "--=_NextPart_2rfklbelsadvnqw3nerasdf",
      "Content-Type: application/octet-stream;",
      "        name=\"report \\\"q\\\".bin\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment;",
      "        filename=\"report \\\"q\\\".bin\"",
      "",
  };
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  // This is the first base64 line. A full line has 76 characters and carries 57 bytes, and 300
  // bytes are enough to fill it.
  EXPECT_EQ(lines[head.size()].size(), 76u);
  EXPECT_EQ(lines.back(), "--=_NextPart_2rfklbelsadvnqw3nerasdf--");
  EXPECT_NE(data.find("Content-Type: multipart/mixed"), std::string::npos);

  TMlMessage back;
  ReadBack(data, back);
  // The message body was sent as a text part of its own, so one attachment comes back as the
  // second of two parts.
  ASSERT_EQ(back.MessageParts.Count(), 2u);
  auto& got = dynamic_cast<TMlAttachment&>(back.MessageParts[1]);
  EXPECT_EQ(kx::ReadWholeFile(got.StoredPathName), bytes);
}

TEST_F(MlMessageClientTest, UueAttachmentLineStartingWithDotSurvives) {
  // 45 + 14 bytes: the last UUE line's count character is "." and must be stuffed.
  std::string bytes(59, 'z');
  TMlMessage m;
  m.SetEncoding(meUU);
  m.Body = {"text"};
  TMlAttachment& a = m.MessageParts.AddAttachment(WriteTempFile(bytes));
  a.FileName = "z.txt";
  const std::string data = Written([&](TMlMessageClient& c) { c.SendMsg(m); });
  // The count character is 32 + 14 = 46, which is the dot. Three "z" bytes split into the six-bit
  // values 30, 39, 41 and 58, which plus 32 give ">GIZ".
  EXPECT_NE(data.find("\r\n..>GIZ"), std::string::npos);
  TMlMessage back;
  ReadBack(data, back);
  // Unlike the MIME case, the text does not become a part here, so the attachment is at index 0.
  ASSERT_EQ(back.MessageParts.Count(), 1u);
  auto& got = dynamic_cast<TMlAttachment&>(back.MessageParts[0]);
  EXPECT_EQ(got.FileName, "z.txt");
  EXPECT_EQ(kx::ReadWholeFile(got.StoredPathName), bytes);
}

TEST_F(MlMessageClientTest, JapaneseTransferConvertsBodyLines) {
  TMlMessage m;
  // The callback picks the transfer and the charset for the message. Its second argument is left
  // untouched.
  m.OnInitializeISO = [](TTransfer& t, char&, std::string& cs) {
    t = iso2022jp;
    cs = "ISO-2022-JP";
  };
  m.Body = {"\x82\xa0", ".x"};  // Shift_JIS hiragana A
  // SendBody writes no header, so the output can be compared from its first byte. The bytes 82 A0
  // become 24 22 between the escape sequences that enter and leave the Japanese set, and ".x" is
  // still stuffed.
  const std::string data = Written([&](TMlMessageClient& c) { c.SendBody(m); });
  EXPECT_EQ(data, "\x1b$B$\"\x1b(B\r\n..x\r\n");
}

// A line break inside an argument would start a second command, as "DELE 1" does here. The NUL
// case passes its length of 8, since the literal would otherwise end at the NUL. Bytes above 127
// are accepted.
TEST(MlMessageClientCommand, LineBreaksAndNulAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"USER alice", true},         {"PASS p\xc3\xa4ss w", true}, {"USER a\r\nDELE 1", false},
      {"USER a\nDELE 1", false},    {"PASS x\ry", false},         {std::string("PASS a\0b", 8), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(TMlMessageClient::CheckCommandText(c.text));
    } else {
      EXPECT_THROW(TMlMessageClient::CheckCommandText(c.text), EMlUnsafeArgument);
    }
  }
}
