/*
 * Moves a message between the form a server sends and a TMlMessage. MlReceiveHeader runs first and
 * leaves the source at the first body line, where MlReceiveBody goes on. Body lines are offered
 * one at a time to the registered decoders, and a line that none of them claims is added to Body.
 * A decoder that does claim one takes over the source, and may hand back the decoder of the next
 * part, so parts follow each other without a return to the line loop.
 */
#include "protocols/MlMessageReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/KXException.h"
#include "platform/KXTempDir.h"
#include "platform/KXTempFiles.h"
#include "protocols/MlMessageCoder.h"

namespace {

// CR LF, a lone CR and a lone LF each end a line: "a\r\n\r\nb" gives "a", "" and "b". A line end
// at the very end adds no empty line, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  const size_t n = text.size();
  while (start < n) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < n && text[start] == '\n') ++start;
  }
  return lines;
}

}  // namespace

// The returned line tells the caller what follows: an empty one means a body comes next, "." that
// the message is already over.
std::string MlReceiveHeader(TMlLineSource& source, TMlMessage& message, std::string_view terminator) {
  std::string line;
  for (;;) {
    line = source.ReadLn();
    if (terminator.empty()) {
      if (line == "." || line.empty()) break;
    } else {
      if (line == terminator) break;
      if (line.empty()) continue;
    }
    message.Headers.Add(std::move(line));
  }
  message.ProcessHeaders();
  return line;
}

void MlReceiveBody(TMlLineSource& source, TMlMessage& message, std::string_view delimiter) {
  if (message.NoDecode) {
    for (;;) {
      std::string line = source.ReadLn();
      if (line == delimiter) return;
      // The extra dot comes off only after the test for the end line. Removed earlier, a content
      // line sent as ".." would become "." and cut the message short.
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      message.Body.push_back(std::move(line));
    }
  }
  // A decoder may consume the end line itself and reports that here. Without the flag the loop
  // would ask for a line the server has no reason to send.
  bool messageEnd = false;
  while (!messageEnd) {
    std::string line = source.ReadLn();
    if (line == delimiter) break;
    std::unique_ptr<TMlMessageDecoder> decoder = TMlMessageDecoderList::CheckForStart(message, line);
    if (!decoder) {
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
      message.Body.push_back(std::move(line));
      continue;
    }
    while (decoder) {
      decoder->SourceStream = &source;
      decoder->ReadHeader();
      std::unique_ptr<TMlMessageDecoder> next;
      switch (decoder->PartType) {
        case mcptUnknown:
          throw EMlException("Unknown Message Part Type.");
        case mcptText: {
          TMlStringSink sink;
          next = decoder->ReadBody(sink, messageEnd);
          TMlText& part = message.MessageParts.AddText(SplitLines(sink.Data));
          part.SetContentType(decoder->HeaderValue("Content-Type"));
          part.SetContentTransfer(decoder->HeaderValue("Content-Transfer-Encoding"));
          break;
        }
        case mcptAttachment: {
          std::string path = kx::MakeTempFile(kx::kAttachmentFilePrefix);
          // There is no O_CREAT, so the file must already exist, and O_NOFOLLOW makes the open
          // fail if its name has become a symbolic link.
          int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
          if (fd < 0) throw EOSError("Cannot write file \"" + path + "\": " + std::strerror(errno));
          TMlFileSink sink(fd, path);
          // The part exists before its content is read, so that a failure leaves the file
          // known to the message.
          TMlAttachment& part = message.MessageParts.AddAttachment(path);
          part.FileName = decoder->Filename;
          part.SetContentType(decoder->HeaderValue("Content-Type"));
          part.SetContentTransfer(decoder->HeaderValue("Content-Transfer-Encoding"));
          part.SetContentDisposition(decoder->HeaderValue("Content-Disposition"));
          next = decoder->ReadBody(sink, messageEnd);
          break;
        }
      }
      decoder = std::move(next);
    }
  }
}

// "a\n.b" becomes "a\r\n..b\r\n.\r\n". A last line without a line end gets one, and empty text
// gives just the end line.
std::string MlDotStuffed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '.') out += '.';
    out.append(line).append("\r\n");
    start = end + 1;
  }
  out += ".\r\n";
  return out;
}
