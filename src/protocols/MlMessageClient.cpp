/*
 * Reads a message off a line connection into a TMlMessage and writes one out with CR LF line ends
 * and doubled leading dots. Reading goes through source_, whose byte count starts again with
 * ReceiveHeader and ReceiveBody; writing goes through writer_, whose buffer and line state last
 * from one call to the next. SendMsg resets that writer, writes header, blank line and body, then
 * flushes. SendBody picks its layout from the part counts, and the boundaries it writes must agree
 * with those in the message's Content-Type. Command lines bypass the writer: they are checked,
 * then written straight to the connection.
 */
#include "protocols/MlMessageClient.h"

#include "protocols/KXPKDecodeCharSet.h"
#include "protocols/MlCoder.h"
#include "protocols/MlCoderHeader.h"
#include "protocols/MlMessageCoder.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlUtils.h"

using namespace ml;

namespace {

// What one line costs besides its bytes, so a flood of empty lines is bounded as well.
constexpr size_t kLineOverhead = 32;
// The writer sends in chunks of about this size.
constexpr size_t kWriteChunk = 64 * 1024;

// A value put into a part header line: line breaks and NUL become blanks, so a name or a
// type taken from a message cannot start header lines of its own.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// A file name inside double quotes: without any folder part, quotes and backslashes escaped.
std::string QuotedFileName(std::string_view fileName) {
  // Both separators count, as the path may be in Windows or Unix form: dir/a"b.txt becomes
  // "a\"b.txt" with its outer quotes.
  size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  std::string out = "\"";
  for (char c : OneLine(fileName)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

class TMlMessageClient::BoundedSource : public TMlLineSource {
 public:
  explicit BoundedSource(TMlMessageClient& client) : client_(client) {}
  std::string ReadLn() override {
    // A line of a message is data, not a command reply: it may be as long as what is left
    // of the message's allowance, not only as long as the connection's line limit.
    const size_t cap = client_.MaxCaptureSize();
    // The line's own overhead is set aside first. With a cap of 1000 and one line of 100 bytes
    // read, total_ is 132 and 836 bytes are left; a line of exactly 836 brings the total to 1000,
    // which still passes.
    const size_t left = total_ + kLineOverhead < cap ? cap - total_ - kLineOverhead : 0;
    std::string line;
    try {
      line = client_.ReadLn(left);
    } catch (const EMlReadLnMaxLineLengthExceeded&) {
      // The connection reports an overlong line; here that means the message allowance ran out, so
      // it is turned into the same exception the total check below throws.
      throw EMlCaptureLimitExceeded("The server sent a message larger than " + std::to_string(cap) + " bytes.");
    }
    total_ += line.size() + kLineOverhead;
    if (total_ > client_.MaxCaptureSize()) {
      throw EMlCaptureLimitExceeded("The server sent a message larger than " +
                                    std::to_string(client_.MaxCaptureSize()) + " bytes.");
    }
    return line;
  }
  std::string ReadBytes(size_t count) override {
    // The count comes from the server: checked before anything is read.
    if (count > client_.MaxCaptureSize() || total_ + count > client_.MaxCaptureSize()) {
      throw EMlCaptureLimitExceeded("The server sent a message larger than " +
                                    std::to_string(client_.MaxCaptureSize()) + " bytes.");
    }
    total_ += count;
    return client_.ReadBytes(count);
  }
  void Reset() { total_ = 0; }

 private:
  TMlMessageClient& client_;
  size_t total_ = 0;
};

// Turns text cut at arbitrary points into clean lines. The two flags carry the line state between
// Write calls, so a CR at the end of one call and an LF at the start of the next still make one
// line end.
class TMlMessageClient::DataWriter : public TMlByteSink {
 public:
  explicit DataWriter(TMlMessageClient& client) : client_(client) {}

  void Write(std::string_view data) override {
    for (char c : data) {
      // A CR is not written when it is seen, as an LF may follow. The next character settles it:
      // CR LF gives one line end, while "a\rb" becomes "a", CR LF, "b".
      if (pendingCr_) {
        pendingCr_ = false;
        EndLine();
        if (c == '\n') continue;
      }
      if (c == '\r') {
        pendingCr_ = true;
      } else if (c == '\n') {
        EndLine();
      } else {
        // Tested per character at a line start, so the dot is doubled even when the line break
        // before it came in an earlier call.
        if (atLineStart_ && c == '.') buffer_ += '.';
        buffer_ += c;
        atLineStart_ = false;
      }
    }
    // The size is looked at once per call, so the buffer can exceed the chunk size by the length
    // of the data passed in.
    if (buffer_.size() >= kWriteChunk) Send();
  }

  void Flush() {
    // A held CR needs its line end even when the line is empty. Text that already ended with a
    // line break gets no extra blank line, and a second Flush in a row sends nothing.
    if (pendingCr_ || !atLineStart_) {
      pendingCr_ = false;
      EndLine();
    }
    Send();
  }

  // Forgets what a failed write left behind.
  void Reset() {
    buffer_.clear();
    atLineStart_ = true;
    pendingCr_ = false;
  }

 private:
  void EndLine() {
    buffer_ += "\r\n";
    atLineStart_ = true;
  }
  void Send() {
    if (buffer_.empty()) return;
    std::string chunk;
    // The buffer is emptied before the write, so a write that throws does not leave the same bytes
    // to be sent again.
    chunk.swap(buffer_);
    client_.Write(chunk);
  }

  TMlMessageClient& client_;
  std::string buffer_;
  bool atLineStart_ = true;
  bool pendingCr_ = false;
};

// ---------------------------------------------------------------------------------------

TMlMessageClient::TMlMessageClient()
    : source_(std::make_unique<BoundedSource>(*this)), writer_(std::make_unique<DataWriter>(*this)) {}

// Defined here because BoundedSource and DataWriter are complete types only in this file, which
// the unique_ptr members need for deleting them.
TMlMessageClient::~TMlMessageClient() = default;

TMlLineSource& TMlMessageClient::LineSource() { return *source_; }

void TMlMessageClient::ResetReadCount() { source_->Reset(); }

void TMlMessageClient::CheckCommandText(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would stop before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EMlUnsafeArgument("A command argument must not hold line breaks or NUL characters.");
}

void TMlMessageClient::WriteCommand(std::string_view line) {
  CheckCommandText(line);
  WriteLn(line);
}

int TMlMessageClient::SendCommand(std::string_view line, const std::vector<int>& allowedCodes) {
  WriteCommand(line);
  return GetResponse(allowedCodes);
}

void TMlMessageClient::BeginWork(TMlWorkMode mode) {
  if (onWork_) onWork_(mode, true);
}

void TMlMessageClient::EndWork(TMlWorkMode mode) {
  if (onWork_) onWork_(mode, false);
}

// ---------------------------------------------------------------------------------------
// Reading

std::string TMlMessageClient::ReceiveHeader(TMlMessage& message, std::string_view terminator) {
  TKXReplyTime replyTime(*this);
  source_->Reset();
  BeginWork(wmRead);
  // Ends the work notice on every way out, including an exception from the parser. The handler
  // runs inside a destructor here, so it must not throw: that would terminate the program.
  struct End {
    TMlMessageClient& c;
    ~End() { c.EndWork(wmRead); }
  } end{*this};
  return MlReceiveHeader(*source_, message, terminator);
}

void TMlMessageClient::ReceiveBody(TMlMessage& message, std::string_view delimiter) {
  TKXReplyTime replyTime(*this);
  source_->Reset();
  BeginWork(wmRead);
  struct End {
    TMlMessageClient& c;
    ~End() { c.EndWork(wmRead); }
  } end{*this};
  MlReceiveBody(*source_, message, delimiter);
}

// ---------------------------------------------------------------------------------------
// Writing

void TMlMessageClient::WriteData(std::string_view text) { writer_->Write(text); }

void TMlMessageClient::WriteDataLn(std::string_view line) {
  writer_->Write(line);
  writer_->Write("\r\n");
}

void TMlMessageClient::FlushData() { writer_->Flush(); }

void TMlMessageClient::WriteBodyText(TMlMessage& message) {
  // The writer doubles a leading "." of every line.
  for (const std::string& line : message.Body) WriteDataLn(line);
}

void TMlMessageClient::SendHeader(TMlMessage& message) {
  std::unique_ptr<TMlHeaderList> header = message.GenerateHeader();
  for (const std::string& line : header->Lines()) WriteDataLn(line);
}

void TMlMessageClient::SendMsg(TMlMessage& message, bool headersOnly) {
  // A send that failed midway may have left text, a held CR or an open line, which would otherwise
  // run into this message.
  writer_->Reset();
  // NoEncode sends the stored Headers and Body lines without generating a header or building MIME
  // parts; line ends and leading dots are still treated by the writer.
  if (message.NoEncode) {
    for (const std::string& line : message.Headers.Lines()) WriteDataLn(line);
    WriteDataLn();
    if (!headersOnly) WriteBodyText(message);
  } else {
    SendHeader(message);
    WriteDataLn();
    if (!headersOnly) SendBody(message);
  }
  FlushData();
}

void TMlMessageClient::WriteTextPart(TMlText& part, TTransfer transfer) {
  // The defaults are stored in the part itself, so the caller's message is changed by sending it.
  if (part.ContentType().empty()) part.SetContentType("text/plain");
  if (part.ContentTransfer().empty()) part.SetContentTransfer("quoted-printable");
  const std::string encoding = part.ContentTransfer();
  WriteDataLn("Content-Type: " + OneLine(part.ContentType()));
  WriteDataLn("Content-Transfer-Encoding: " + OneLine(encoding));
  for (const std::string& line : part.ExtraHeaders.Lines()) WriteDataLn(line);
  WriteDataLn();
  if (SameText(encoding, "quoted-printable")) {
    for (const std::string& line : part.Body) {
      std::string encoded = EncodeString<TMlEncoderQuotedPrintable>(line + "\r\n");
      if (transfer == iso2022jp) encoded = Encode2022JP(encoded);
      WriteDataLn(encoded);
    }
  } else {
    // Other transfer encodings are announced but not applied, so Body must already hold text in
    // that form.
    for (const std::string& line : part.Body) WriteDataLn(line);
  }
  WriteDataLn();
}

void TMlMessageClient::SendBody(TMlMessage& message) {
  const bool mime = message.Encoding() == meMIME;
  TMlTransferSettings iso = ::InitializeISO();
  message.InitializeISO(iso.Transfer, iso.HeaderEncoding, iso.CharSet);
  TMlMessageParts& parts = message.MessageParts;
  // Done before the counts below choose the layout.
  parts.CountParts();

  BeginWork(wmWrite);
  struct End {
    TMlMessageClient& c;
    ~End() { c.EndWork(wmWrite); }
  } end{*this};

  const std::string mainLine = "--" + std::string(kMainBoundary);
  const std::string alternativeLine = "--" + std::string(kAlternativeBoundary);

  if (parts.AttachmentCount() == 0) {
    // Several text parts, or a single one with no Body, go out as a multipart between main
    // boundary lines. That is the boundary InitializeHeaders names when there are text parts but
    // no attachments or related parts.
    if (parts.TextPartCount() > 1 || (parts.TextPartCount() == 1 && message.Body.empty())) {
      WriteDataLn(kPreamble);
      WriteDataLn();
      for (size_t i = 0; i < parts.Count(); ++i) {
        auto* text = dynamic_cast<TMlText*>(&parts[i]);
        if (!text) continue;
        WriteDataLn(mainLine);
        Status("Encoding text");
        WriteTextPart(*text, iso.Transfer);
      }
      WriteDataLn(mainLine + "--");
    } else {
      Status("Encoding text");
      if (iso.Transfer == iso2022jp) {
        for (const std::string& line : message.Body) WriteDataLn(Encode2022JP(line));
      } else {
        WriteBodyText(message);
      }
    }
    FlushData();
    return;
  }

  // The same choice as in InitializeHeaders: related parts take the related boundary, otherwise
  // attachments take the main one. If the two differed, a reader would not find the parts.
  std::string boundaryLine = "--" + std::string(parts.RelatedPartCount() > 0 ? kRelatedBoundary : kMainBoundary);
  if (mime) {
    WriteDataLn(kPreamble);
    WriteDataLn();
    WriteDataLn(boundaryLine);
  } else {
    // Without MIME there are no part headers: the body comes first as plain text and the encoded
    // files follow it in the same text.
    WriteBodyText(message);
    WriteDataLn();
  }
  if (parts.TextPartCount() > 1) {
    // The text versions form a nested multipart with its own boundary, so that its closing line
    // does not end the outer one holding the attachments.
    WriteDataLn("Content-Type: multipart/alternative; ");
    WriteDataLn("        boundary=\"" + std::string(kAlternativeBoundary) + "\"");
    WriteDataLn();
    for (size_t i = 0; i < parts.Count(); ++i) {
      auto* text = dynamic_cast<TMlText*>(&parts[i]);
      if (!text) continue;
      WriteDataLn(alternativeLine);
      Status("Encoding text");
      WriteTextPart(*text, iso.Transfer);
      WriteDataLn();
    }
    WriteDataLn(alternativeLine + "--");
  } else if (mime) {
    WriteDataLn("Content-Type: text/plain");
    WriteDataLn("Content-Transfer-Encoding: 7bit");
    WriteDataLn();
    WriteBodyText(message);
  }
  // Looked up once for the whole message; a name that is not registered throws.
  const TMlMessageEncoderInfo& encoderInfo = TMlMessageEncoderList::ByName(message.AttachmentEncoding());
  for (size_t i = 0; i < parts.Count(); ++i) {
    auto* attachment = dynamic_cast<TMlAttachment*>(&parts[i]);
    if (!attachment) continue;
    Status("Encoding attachment");
    if (mime) {
      WriteDataLn();
      WriteDataLn(boundaryLine);
      if (attachment->ContentTransfer().empty()) attachment->SetContentTransfer("base64");
      if (attachment->ContentDisposition().empty()) attachment->SetContentDisposition("attachment");
      // Runs after the default above, so an attachment with neither field set ends up as base64
      // with type application/octet-stream.
      if (attachment->ContentTransfer() == "base64" && attachment->ContentType().empty())
        attachment->SetContentType("application/octet-stream");
      const std::string name = QuotedFileName(attachment->FileName);
      WriteDataLn("Content-Type: " + OneLine(attachment->ContentType()) + ";");
      WriteDataLn("        name=" + name);
      WriteDataLn("Content-Transfer-Encoding: " + OneLine(attachment->ContentTransfer()));
      WriteDataLn("Content-Disposition: " + OneLine(attachment->ContentDisposition()) + ";");
      WriteDataLn("        filename=" + name);
      for (const std::string& line : attachment->ExtraHeaders.Lines()) WriteDataLn(line);
      WriteDataLn();
    }
    std::unique_ptr<TMlMessageEncoder> encoder = encoderInfo.CreateEncoder();
    // The UUE and XXE encoders put this name into their "begin" line, where a line break would
    // split it.
    encoder->Filename = OneLine(attachment->FileName);
    // The encoder writes into the data writer, not the connection: a UUE line for 14 bytes starts
    // with "." and needs its dot doubled.
    encoder->EncodeFile(attachment->StoredPathName, *writer_);
    WriteDataLn();
  }
  if (mime) WriteDataLn(boundaryLine + "--");
  FlushData();
}
