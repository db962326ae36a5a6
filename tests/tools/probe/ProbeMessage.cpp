// letterbell-probe message FILE...: reads each file as a message (header and body, as the
// program reads one from a server) and prints one JSON object per line with what the
// program makes of it. A file that cannot be opened prints {"file":..., "error":...} and
// makes the exit status 1; a message that cannot be read whole prints what was read and
// an "error" member.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ProbeCommand.h"
#include "platform/KXCharset.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "protocols/MlMessageCoder.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlUtils.h"
#include "protocols/mimeinln.h"

namespace {

// The text as the program shows it: values naming UTF-8 or UTF-7 are decoded by the mail
// store, everything else already is; bad bytes are replaced.
std::string Shown(const std::string& text) {
  std::string low = ml::LowerCase(text);
  std::string decoded = (low.find("utf-8") != std::string::npos || low.find("utf-7") != std::string::npos)
                            ? InlineDecode(text, "UTF-8")
                            : text;
  return JsonString(kx::ConvertCharset(decoded, "UTF-8", "UTF-8"));
}

std::string Item(const TMlEMailAddressItem& item) {
  return "{\"name\":" + Shown(item.Name) + ",\"address\":" + Shown(item.Address) + "}";
}

std::string List(const TMlEMailAddressList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.Count(); ++i) out += (i ? "," : "") + Item(list[i]);
  return out + "]";
}

std::string Describe(const std::string& file, const TMlMessage& m) {
  std::string out = "{\"file\":" + JsonString(file);
  out += ",\"from\":" + Item(m.From);
  out += ",\"sender\":" + Item(m.Sender);
  out += ",\"to\":" + List(m.Recipients);
  out += ",\"cc\":" + List(m.CCList);
  out += ",\"subject\":" + Shown(m.Subject);
  double utc = ParseMailDateUtc(m.Headers.Values("Date"));
  std::string iso = utc == 0 ? std::string() : kx::FormatIsoDateTime(utc) + "Z";
  if (iso.size() > 10) iso[10] = 'T';  // "YYYY-MM-DD HH:MM:SS" in ISO 8601 form
  out += ",\"date\":" + (utc == 0 ? std::string("null") : JsonString(iso));
  out += ",\"message_id\":" + Shown(m.MsgId);
  out += ",\"priority\":" + std::to_string(BoundedPriority(m.Priority));
  out += ",\"content_type\":" + Shown(m.ContentType);
  out += ",\"charset\":" + Shown(m.CharSet);
  out += ",\"parts\":[";
  for (size_t i = 0; i < m.MessageParts.Count(); ++i) {
    const TMlMessagePart& part = m.MessageParts[i];
    out += i ? "," : "";
    if (auto* text = dynamic_cast<const TMlText*>(&part)) {
      size_t size = 0;
      for (const std::string& line : text->Body) size += line.size() + 2;
      out += "{\"type\":\"text\",\"file_name\":null,\"size\":" + std::to_string(size) + "}";
    } else if (auto* attachment = dynamic_cast<const TMlAttachment*>(&part)) {
      struct stat st {};
      long long size = ::stat(attachment->StoredPathName.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
      out += "{\"type\":\"attachment\",\"file_name\":" + Shown(attachment->FileName) +
             ",\"size\":" + std::to_string(size) + "}";
    }
  }
  return out + "]";
}

void RemoveAttachmentFiles(const TMlMessage& m) {
  for (size_t i = 0; i < m.MessageParts.Count(); ++i)
    if (auto* attachment = dynamic_cast<const TMlAttachment*>(&m.MessageParts[i]))
      ::unlink(attachment->StoredPathName.c_str());
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: letterbell-probe message FILE...\n");
    return 2;
  }
  MlRegisterMessageCoders();
  int status = 0;
  for (const std::string& file : args) {
    std::string text;
    try {
      text = kx::ReadWholeFile(file);
    } catch (const std::exception& e) {
      std::printf("{\"file\":%s,\"error\":%s}\n", JsonString(file).c_str(), JsonString(ExceptionLine(e)).c_str());
      status = 1;
      continue;
    }
    TMlMessage m;
    std::string error;
    try {
      TMlStringLineSource source(MlDotStuffed(text));
      std::string end = MlReceiveHeader(source, m);
      if (end != ".") MlReceiveBody(source, m);
    } catch (const std::exception& e) {
      error = ExceptionLine(e);
    }
    std::string line = Describe(file, m);
    if (!error.empty()) line += ",\"error\":" + JsonString(kx::ConvertCharset(error, "UTF-8", "UTF-8"));
    std::printf("%s}\n", line.c_str());
    RemoveAttachmentFiles(m);
  }
  return status;
}

ProbeCommand command("message", "FILE...   read each file as a message and print what it holds as JSON lines", &Run);

}  // namespace
