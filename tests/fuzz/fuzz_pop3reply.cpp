// Feeds arbitrary bytes to the POP3 reply readers as a server's answers: status lines and
// multi-line replies, the STAT, LIST and UIDL parsers, the TOP header read and the raw
// RETR read. Every failure must be one of the client's own errors; nothing may read
// outside the input, loop or hold more than the capture limit.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/KXLineConnection.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlPOP3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the order in which the replies are read.
  const unsigned selector = data[0];
  TMlStringLineSource source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 1024);
  const TKXReadLine readLine = [&] { return source.ReadLn(); };
  constexpr size_t kLimit = 64 * 1024;
  size_t sum = 0;
  for (unsigned step = 0; step < 8 && !source.AtEnd(); ++step) {
    try {
      TMlReply reply = ReadReplyFrom(readLine, kLimit);
      int code = MlPOP3ReplyCode(reply);
      const std::string first = reply.TextLines.empty() ? std::string() : reply.TextLines[0];
      sum += reply.Text().size() + static_cast<size_t>(code);
      switch ((selector >> (step % 4)) % 6) {
        case 0:
          try {
            sum += static_cast<size_t>(MlParseStatText(first));
          } catch (const EMlReplyParseError& error) {
            if (!error.HasPlace()) __builtin_trap();  // a reply error always says where
          }
          break;
        case 1:
          sum += static_cast<size_t>(MlParseListText(first));
          break;
        case 2: {
          TMlPOP3UniqueId entry;
          if (MlParseUidlLine(first, entry)) sum += entry.UniqueId.size();
          break;
        }
        case 3:
          for (const std::string& line : CaptureFrom(readLine, ".", kLimit)) {
            TMlPOP3UniqueId entry;
            if (MlParseUidlLine(line, entry)) sum += entry.UniqueId.size() + static_cast<size_t>(entry.MsgNum);
          }
          break;
        case 4: {
          TMlMessage message;
          try {
            MlReceiveHeader(source, message, ".");
          } catch (const EMlEmailParseError&) {
          }
          sum += message.Headers.Count();
          break;
        }
        case 5: {
          TMlMessage message;
          message.NoDecode = true;  // decoding has a fuzz target of its own; no files here
          try {
            if (MlReceiveHeader(source, message).empty()) MlReceiveBody(source, message);
          } catch (const EMlEmailParseError&) {
          }
          sum += message.Body.size();
          break;
        }
      }
    } catch (const EMlException&) {
      // Unrecognised status lines, the end of the data, overlong lines, capture limits.
    }
  }
  volatile size_t keep = sum;
  (void)keep;
  return 0;
}
