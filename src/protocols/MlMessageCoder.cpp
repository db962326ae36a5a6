/*
 * Splits received text into parts and decodes them, and encodes files for sending, as MIME, UUE or
 * XXE. TMlMessageDecoderList::CheckForStart offers a line to the registered decoder infos, and the
 * first that recognises it supplies a decoder, which needs its SourceStream set before it reads.
 * ReadBody then writes decoded bytes to a sink until the part ends; its return value and
 * messageEnd together tell what follows. MIME decoders share the message's boundary stack, which
 * is how nested multiparts open and close. For sending, an encoder found by name cuts the source
 * into fixed blocks, one output line per block.
 */
#include "protocols/MlMessageCoder.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/KXCharset.h"
#include "platform/KXException.h"
#include "protocols/MlCoder.h"
#include "protocols/MlMessage.h"
#include "protocols/MlUtils.h"

using namespace ml;

// ---------------------------------------------------------------------------------------
// Part header values, file names

namespace {

// Parameters of a structured header value: "; name=value" pairs, values unquoted. Only
// what the file-name rules below need.
std::vector<std::pair<std::string, std::string>> SplitParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the first semicolon, so the main value, such as "attachment", is not taken for a
  // parameter. Without a semicolon the result is empty.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // A piece without its own "=" is skipped: in "attachment; x; filename=a" the next "=" lies
    // behind the semicolon after "x", so scanning resumes there.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = LowerCase(Trim(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      // Inside quotes a semicolon belongs to the value and a backslash makes the next character
      // literal, so "a;b.txt" stays whole. A missing closing quote takes everything up to the end.
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      // Searched from the closing quote on, because the position found earlier may lie inside the
      // quoted text.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      v = std::string(Trim(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
    }
    out.emplace_back(std::move(name), std::move(v));
    i = semi;
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be there, otherwise the "%" is kept as text: "%41" gives "A", while
    // "100%" stays unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of an extended (RFC 2231) parameter `name*` or `name*0`, `name*1`, ...,
// decoded to UTF-8; nullopt when the value holds none.
std::optional<std::string> ExtendedParameter(std::string_view value, std::string_view name) {
  std::string base = LowerCase(name);
  // Ordered by index, so the sections may arrive in any order; a repeated index replaces the
  // earlier one.
  std::map<int, std::pair<bool, std::string>> sections;  // index -> (percent-encoded, text)
  for (auto& [key, v] : SplitParameters(value)) {
    // The "*" must follow the name directly, so a plain "filename" is left to the plain rule.
    if (key.size() <= base.size() || key.compare(0, base.size(), base) != 0 || key[base.size()] != '*') continue;
    std::string_view rest = std::string_view(key).substr(base.size() + 1);
    // "name*" without a number is a single, percent-encoded section and is stored as section 0.
    if (rest.empty()) {
      sections[0] = {true, v};
      continue;
    }
    // A trailing star marks a section as percent-encoded: "filename*1*" is section 1 encoded,
    // "filename*1" is section 1 as plain text.
    bool encoded = rest.back() == '*';
    if (encoded) rest.remove_suffix(1);
    // At most three characters are accepted, which keeps the index small enough for the cast to
    // int below.
    if (rest.empty() || rest.size() > 3) continue;
    auto n = ParseInt(rest);
    if (!n || *n < 0) continue;
    sections[static_cast<int>(*n)] = {encoded, v};
  }
  // Without section 0 the start of the name is missing, so the caller falls back to its other
  // rules.
  if (sections.empty() || sections.begin()->first != 0) return std::nullopt;
  std::string charset = "UTF-8";
  std::string bytes;
  int expected = 0;
  for (auto& [index, section] : sections) {
    // A gap ends the name: from sections 0, 1 and 3 only 0 and 1 are used.
    if (index != expected++) break;  // sections must follow one another
    std::string_view text = section.second;
    if (section.first) {
      if (index == 0) {
        // charset'language'text
        size_t q1 = text.find('\'');
        size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
        // The prefix is cut off only when both quotes are there. An empty charset, as in ''a.txt,
        // leaves UTF-8 in force.
        if (q2 != std::string_view::npos) {
          if (q1 > 0) charset = std::string(text.substr(0, q1));
          text = text.substr(q2 + 1);
        }
      }
      bytes += PercentDecode(text);
    } else {
      bytes.append(text);
    }
  }
  // Converted after joining, so a multi-byte character split between two sections is still whole.
  // For example, filename*0*=UTF-8''a%20 and filename*1=b.txt give "a b.txt".
  return kx::ConvertCharset(bytes, charset, "UTF-8");
}

// The plain rule: the text after "FILENAME" (or "NAME") and one more character; a quoted
// name ends at its closing quote, an unquoted one at the next parameter.
std::string PlainName(std::string_view value, size_t keyEnd) {
  // keyEnd is the index just behind the key, and the one character skipped is normally the "=".
  // The bounds test covers a value that ends right after the key.
  std::string_view rest = keyEnd + 1 <= value.size() ? value.substr(keyEnd + 1) : std::string_view();
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    size_t q = rest.find('"');
    return std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
  }
  size_t semi = rest.find(';');
  return std::string(Trim(semi == std::string_view::npos ? rest : rest.substr(0, semi)));
}

}  // namespace

// Decides between text and attachment and finds the file name. The disposition is asked before the
// content type, and the extended form before the plain one; fileName stays empty for text and for
// an attachment without any name.
void MlPartTypeAndFileName(std::string_view contentType, std::string_view disposition, TMlMessagePartType& type,
                           std::string& fileName) {
  fileName.clear();
  std::string_view firstToken = disposition.substr(0, disposition.find(';'));
  std::string upperType = UpperCase(contentType);
  std::string upperDisposition = UpperCase(disposition);
  // A "NAME" anywhere in the content type is enough to make the part an attachment, even when the
  // disposition is missing or says "inline".
  const bool typeNamesFile = upperType.find("NAME") != std::string::npos;
  if (!SameText(firstToken, "attachment") && !typeNamesFile) {
    type = mcptText;
    return;
  }
  type = mcptAttachment;
  // Parameters split over several sections or carrying a charset give the decoded name.
  if (auto name = ExtendedParameter(disposition, "filename")) {
    fileName = *name;
    return;
  }
  if (auto name = ExtendedParameter(contentType, "name")) {
    fileName = *name;
    return;
  }
  if (size_t p = upperDisposition.find("FILENAME"); p != std::string::npos) {
    // The position was found in the upper-cased copy but is used in the original, so upper-casing
    // must not change the length. In "attachment; filename=a.txt" the key is at 12, its end at 20,
    // and the name starts at 21.
    fileName = PlainName(disposition, p + 8);
  } else if (size_t q = upperType.find("NAME"); q != std::string::npos) {
    fileName = PlainName(contentType, q + 4);
  } else {
    return;
  }
  // Only names from the plain rule come this far; the extended ones returned above already
  // decoded.
  fileName = DecodeHeader(fileName);
}

// ---------------------------------------------------------------------------------------
// Decoders

std::string TMlMessageDecoder::HeaderValue(std::string_view name) const {
  // Headers holds "Name=value" lines. The split is at the first "=", so a later one, as in
  // "Content-Type=text/plain; charset=x", stays in the value; with repeated names the first wins.
  for (const std::string& line : Headers) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  return {};
}

std::string TMlMessageDecoder::ReadLine() {
  // The source is not passed on from one decoder to the next here, so a decoder returned by
  // ReadBody needs its own before it reads.
  if (!SourceStream) throw EMlException("No source to read the message part from.");
  return SourceStream->ReadLn();
}

namespace {

// 7bit, 8bit and binary all mean the body is not transfer-encoded.
bool IsBodyEncoded(const std::string& transferEncoding) {
  return !transferEncoding.empty() && !SameText(transferEncoding, "7bit") && !SameText(transferEncoding, "8bit") &&
         !SameText(transferEncoding, "binary");
}

bool IsBoundaryLine(const std::string& line, const std::string& boundary) {
  // The length test comes first and makes the two index accesses valid. An empty boundary would
  // match a bare "--", so callers test for that beforehand. Trailing blanks make the line an
  // ordinary one.
  return line.size() == boundary.size() + 2 && line[0] == '-' && line[1] == '-' &&
         SameText(std::string_view(line).substr(2), boundary);
}

bool IsClosingBoundaryLine(const std::string& line, const std::string& boundary) {
  return line.size() == boundary.size() + 4 && line.compare(0, 2, "--") == 0 &&
         line.compare(line.size() - 2, 2, "--") == 0 && SameText(std::string_view(line).substr(2, boundary.size()), boundary);
}

}  // namespace

// A first line is handed in when CheckForStart has already consumed a line that belongs to the
// body; ReadBody then processes it before reading more. The boundary is copied now, so later
// pushes and pops do not change this decoder's own.
TMlMessageDecoderMIME::TMlMessageDecoderMIME(TMlMessage& message, std::string firstLine, bool hasFirstLine)
    : TMlMessageDecoder(message),
      boundary_(message.MIMEBoundary.Boundary()),
      bodyEncoded_(IsBodyEncoded(message.ContentTransferEncoding)),
      firstLine_(std::move(firstLine)),
      hasFirstLine_(hasFirstLine) {}

void TMlMessageDecoderMIME::ReadHeader() {
  // A message encoded as a whole has no separate part header, so nothing is read from the source
  // and the message's own fields are put into the form HeaderValue expects.
  if (bodyEncoded_) {
    // The message header is the part header.
    Headers = {"Content-Type=" + message_.ContentType,
               "Content-Transfer-Encoding=" + message_.ContentTransferEncoding,
               "Content-Disposition=" + message_.ContentDisposition};
    MlPartTypeAndFileName(message_.ContentType, message_.ContentDisposition, PartType, Filename);
    return;
  }
  for (;;) {
    std::string line = ReadLine();
    // The message ended inside the part header; mcptUnknown tells the caller that there is no part
    // to read.
    if (line == ".") {
      PartType = mcptUnknown;
      return;
    }
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t') {
      // "Name: value" (or "Name:value") is kept as "Name=value".
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        line = line.substr(0, colon) + "=" + line.substr(v);
      }
      Headers.push_back(std::move(line));
    } else if (Headers.empty()) {
      // A continuation line with no header before it starts an entry of its own, without its
      // leading blank.
      Headers.push_back(line.substr(1));
    } else {
      // Unfolds a continuation: its first blank or tab becomes one space, so a parameter on the
      // second line joins the value it belongs to.
      Headers.back().append(" ").append(line, 1, std::string::npos);
    }
  }
  const std::string contentType = HeaderValue("Content-Type");
  std::string boundary = TMlMIMEBoundary::FindBoundary(contentType);
  if (!boundary.empty()) {
    // This part is itself a multipart. With the inner boundary on the stack and in boundary_,
    // ReadBody stops at the first inner boundary line, and the decoders it creates take the inner
    // boundary too.
    message_.MIMEBoundary.Push(boundary);
    boundary_ = boundary;
  }
  MlPartTypeAndFileName(contentType, HeaderValue("Content-Disposition"), PartType, Filename);
}

// Three outcomes: a decoder means another part begins, nullptr with messageEnd set means the final
// "." was read, and nullptr with messageEnd false means a multipart was closed and more lines may
// follow.
std::unique_ptr<TMlMessageDecoder> TMlMessageDecoderMIME::ReadBody(TMlByteSink& destination, bool& messageEnd) {
  messageEnd = false;
  const std::string encoding = bodyEncoded_ ? message_.ContentTransferEncoding : HeaderValue("Content-Transfer-Encoding");
  std::unique_ptr<TMlDecoder> coder;
  enum { kNone, kQuoted, kBase64 } kind = kNone;
  if (SameText(encoding, "base64")) {
    coder = std::make_unique<TMlDecoderMIME>();
    kind = kBase64;
  } else if (SameText(encoding, "quoted-printable")) {
    coder = std::make_unique<TMlDecoderQuotedPrintable>();
    kind = kQuoted;
  }
  for (;;) {
    std::string line;
    if (hasFirstLine_) {
      line = std::move(firstLine_);
      hasFirstLine_ = false;
    } else {
      line = ReadLine();
    }
    // Tested before any dot is removed: a text line holding a single dot arrives as ".." and so
    // does not end the message.
    if (line == ".") {
      messageEnd = true;
      return nullptr;
    }
    if (!boundary_.empty()) {
      // The boundary line is consumed here, so the new decoder begins with the part's header.
      if (IsBoundaryLine(line, boundary_)) return std::make_unique<TMlMessageDecoderMIME>(message_);
      if (IsClosingBoundaryLine(line, boundary_)) {
        // Takes the closed multipart's boundary off the stack, so that the enclosing one is in
        // force for the lines after it.
        message_.MIMEBoundary.Pop();
        return nullptr;
      }
    }
    // The server doubled a leading dot; quoted-printable text written by other programs
    // can begin a line with one, so its lines are undone the same way.
    if (kind != kBase64 && !line.empty() && line[0] == '.') line.erase(0, 1);
    switch (kind) {
      case kNone:
        line += "\r\n";
        destination.Write(line);
        break;
      case kQuoted:
        // ReadLn returns lines without their end, and quoted-printable needs it to tell a real
        // line break from a soft one marked by a trailing "=".
        line += "\r\n";
        coder->DecodeToStream(line, destination);
        break;
      case kBase64:
        if (!line.empty()) coder->DecodeToStream(line, destination);
        break;
    }
  }
}

std::unique_ptr<TMlMessageDecoder> TMlMessageDecoderInfoMIME::CheckForStart(TMlMessage& message,
                                                                             const std::string& line) {
  const std::string boundary = message.MIMEBoundary.Boundary();
  // A boundary line carries no content and is dropped, while in the encoded case below the line is
  // already body data and is passed on to the decoder.
  if (!boundary.empty() && IsBoundaryLine(line, boundary)) return std::make_unique<TMlMessageDecoderMIME>(message);
  if (SameText(message.ContentTransferEncoding, "base64") || SameText(message.ContentTransferEncoding, "quoted-printable"))
    return std::make_unique<TMlMessageDecoderMIME>(message, line, true);
  return nullptr;
}

std::unique_ptr<TMlMessageDecoder> TMlMessageDecoderInfoUUE::CheckForStart(TMlMessage& message,
                                                                            const std::string& line) {
  // The fixed layout is "begin ", three mode digits, a blank, then the name from position 10. The
  // minimum length of 10 keeps the access to position 9 and the substr at 10 valid; the name may
  // be empty.
  if (line.size() < 10 || !StartsText("begin ", line) || line[9] != ' ') return nullptr;
  // Keeps ordinary text from starting a part: "begin the day" has a blank in the right place, but
  // "the" is not a number and gives 0.
  if (StrToIntDef(std::string_view(line).substr(6, 3), 0) <= 0) return nullptr;
  auto decoder = std::make_unique<TMlMessageDecoderUUE>(message);
  decoder->PartType = mcptAttachment;
  decoder->Filename = line.substr(10);
  return decoder;
}

namespace {

// Whether `line` has the length that its count character announces under `decoder`'s table.
bool LineFitsCount(TMlDecoder4to3& decoder, std::string_view line, bool blanksAreZero) {
  if (line.empty()) return false;
  // UUE writers use a blank or a backquote for zero, so a blank is looked up as the backquote.
  char first = line[0] == ' ' && blanksAreZero ? '`' : line[0];
  unsigned count = decoder.ValueOf(first);
  if (count == 255 || count == 0) return false;
  // Every three bytes, the last group filled up, take four characters after the count character: a
  // count of 5 gives 1 + 2 * 4 = 9.
  size_t expected = 1 + (count + 2) / 3 * 4;
  std::string_view body = TrimRight(line);
  // Three lengths pass: without trailing blanks, exact when blanks at the end are data, and one
  // character more for writers that append one.
  return body.size() == expected || line.size() == expected || line.size() == expected + 1;
}

}  // namespace

std::unique_ptr<TMlMessageDecoder> TMlMessageDecoderUUE::ReadBody(TMlByteSink& destination, bool& messageEnd) {
  messageEnd = false;
  // A UUE line whose count character is "." (14 bytes) arrives with the server's extra dot.
  auto unstuff = [](std::string& text) {
    // Needs two dots, unlike the MIME decoder, because a single leading dot can be a genuine count
    // character.
    if (text.size() >= 2 && text[0] == '.' && text[1] == '.') text.erase(0, 1);
  };
  std::string line = ReadLine();
  if (line == ".") {
    messageEnd = true;
    return nullptr;
  }
  unstuff(line);
  std::unique_ptr<TMlDecoder00E> coder;
  TMlDecoderUUE uue;
  TMlDecoderXXE xxe;
  // A full line holds 45 bytes, for which the count character is "M" in UUE and "h" in XXE, so the
  // first line normally settles the table.
  if (!line.empty() && line[0] == 'M') {
    coder = std::make_unique<TMlDecoderUUE>();
  } else if (!line.empty() && line[0] == 'h') {
    coder = std::make_unique<TMlDecoderXXE>();
  } else if (LineFitsCount(uue, line, true)) {
    // A block shorter than one full line starts with a smaller count character; its
    // length tells which table wrote it.
    coder = std::make_unique<TMlDecoderUUE>();
  } else if (LineFitsCount(xxe, line, false)) {
    coder = std::make_unique<TMlDecoderXXE>();
  } else if (SameText(Trim(line), "end")) {
    return nullptr;  // an empty block
  } else {
    throw EMlException("Unrecognized UUE encoding scheme.");
  }
  // A line of just the fill character stands for zero bytes before "end" and is not decoded.
  const std::string fill(1, coder->FillChar);
  for (;;) {
    std::string_view trimmed = Trim(line);
    // Reaching "end" leaves messageEnd false, so the caller goes on with the text after the block;
    // a "." sets it even when "end" never came.
    if (SameText(trimmed, "end")) break;
    // The untrimmed line is decoded, since blanks in it may be data.
    if (!trimmed.empty() && trimmed != fill) coder->DecodeToStream(line, destination);
    line = ReadLine();
    if (line == ".") {
      messageEnd = true;
      break;
    }
    unstuff(line);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Encoders

void TMlMessageEncoder::EncodeFile(const std::string& path, TMlByteSink& destination) {
  TMlFileByteSource source(path);
  Encode(source, destination);
}

void TMlMessageEncoderMIME::Encode(TMlByteSource& source, TMlByteSink& destination) {
  TMlEncoderMIME coder;
  // 57 is a multiple of 3 and gives lines of 76 characters, so padding can occur only in the last
  // one. A file of 120 bytes becomes blocks of 57, 57 and 6, or lines of 76, 76 and 8.
  char buffer[57];
  for (;;) {
    size_t n = 0;
    // Read may return less than asked for, so the block is filled up first; a short block in the
    // middle would put padding inside the data.
    while (n < sizeof buffer) {
      size_t got = source.Read(buffer + n, sizeof buffer - n);
      if (got == 0) break;
      n += got;
    }
    // Reached when the source is empty or its size is an exact multiple of the block, so no empty
    // line is written.
    if (n == 0) break;
    TMlStringByteSource chunk(std::string_view(buffer, n));
    destination.Write(coder.Encode(chunk) + "\r\n");
    if (n < sizeof buffer) break;
  }
}

namespace {

void EncodeLines(TMlEncoder00E& coder, const TMlMessageEncoder& encoder, TMlByteSource& source,
                 TMlByteSink& destination) {
  // The mode is printed in decimal as it stands, so PermissionCode must hold the digits to be
  // shown, three of them for CheckForStart to accept the line.
  destination.Write("begin " + std::to_string(encoder.PermissionCode) + " " + encoder.Filename + "\r\n");
  // 45 bytes make one full line, the size behind the "M" and "h" that the decoder looks for.
  char buffer[45];
  for (;;) {
    size_t n = 0;
    while (n < sizeof buffer) {
      size_t got = source.Read(buffer + n, sizeof buffer - n);
      if (got == 0) break;
      n += got;
    }
    if (n == 0) break;
    TMlStringByteSource chunk(std::string_view(buffer, n));
    destination.Write(coder.Encode(chunk) + "\r\n");
    if (n < sizeof buffer) break;
  }
  // The fill line marks zero bytes and precedes "end"; it is written for an empty source as well.
  destination.Write(std::string(1, coder.FillChar) + "\r\nend\r\n");
}

}  // namespace

void TMlMessageEncoderUUE::Encode(TMlByteSource& source, TMlByteSink& destination) {
  TMlEncoderUUE coder;
  EncodeLines(coder, *this, source, destination);
}

void TMlMessageEncoderXXE::Encode(TMlByteSource& source, TMlByteSink& destination) {
  TMlEncoderXXE coder;
  EncodeLines(coder, *this, source, destination);
}

void TMlMessageEncoderInfoMIME::InitializeHeaders(TMlMessage& message) const {
  const TMlMessageParts& parts = message.MessageParts;
  // The order matters, as a message can have several kinds of parts: related comes before
  // attachments, and attachments before text. The boundaries repeat the constants of
  // TMlMessageClient and must be changed together with them. Without any parts ContentType is left
  // alone.
  if (parts.RelatedPartCount() > 0) {
    message.ContentType =
        "multipart/related; type=\"multipart/alternative\"; boundary=\"=_NextPart_2relrfksadvnqlbelw3nerasdf\"";
  } else if (parts.AttachmentCount() > 0) {
    message.ContentType = "multipart/mixed; boundary=\"=_NextPart_2rfklbelsadvnqw3nerasdf\"";
  } else if (parts.TextPartCount() > 0) {
    message.ContentType = "multipart/alternative; boundary=\"=_NextPart_2rfklbelsadvnqw3nerasdf\"";
  }
}

// ---------------------------------------------------------------------------------------
// Registries

namespace {

struct Registries {
  // Vectors keep the order of registration, which decides who is asked first. They have no lock,
  // so coders should be added before several threads use the lists.
  std::vector<std::pair<std::string, std::unique_ptr<TMlMessageDecoderInfo>>> decoders;
  std::vector<std::pair<std::string, std::unique_ptr<TMlMessageEncoderInfo>>> encoders;
};

Registries& TheRegistries() {
  // Built on first call, so registering from another file's static initialisation does not depend
  // on the order of initialisation.
  static Registries registries;
  return registries;
}

std::once_flag registered;

}  // namespace

void MlRegisterMessageCoders() {
  // The lookups and name lists call this first, so no explicit setup is needed; later calls do
  // nothing.
  std::call_once(registered, [] {
    TMlMessageDecoderList::RegisterDecoder("MIME", std::make_unique<TMlMessageDecoderInfoMIME>());
    TMlMessageDecoderList::RegisterDecoder("UUE", std::make_unique<TMlMessageDecoderInfoUUE>());
    TMlMessageEncoderList::RegisterEncoder("MIME", std::make_unique<TMlMessageEncoderInfoMIME>());
    TMlMessageEncoderList::RegisterEncoder("UUE", std::make_unique<TMlMessageEncoderInfoUUE>());
    TMlMessageEncoderList::RegisterEncoder("XXE", std::make_unique<TMlMessageEncoderInfoXXE>());
  });
}

void TMlMessageDecoderList::RegisterDecoder(std::string name, std::unique_ptr<TMlMessageDecoderInfo> info) {
  // Does not call MlRegisterMessageCoders, which itself calls this inside call_once: entering that
  // again with the same flag could deadlock. Names are not checked for duplicates.
  TheRegistries().decoders.emplace_back(std::move(name), std::move(info));
}

std::unique_ptr<TMlMessageDecoder> TMlMessageDecoderList::CheckForStart(TMlMessage& message, const std::string& line) {
  MlRegisterMessageCoders();
  // MIME is registered before UUE by the built-in setup, so in a base64 message a line that looks
  // like "begin 644 x" still goes to the MIME decoder.
  for (auto& [name, info] : TheRegistries().decoders)
    if (auto decoder = info->CheckForStart(message, line)) return decoder;
  return nullptr;
}

std::vector<std::string> TMlMessageDecoderList::Names() {
  MlRegisterMessageCoders();
  std::vector<std::string> names;
  for (auto& entry : TheRegistries().decoders) names.push_back(entry.first);
  return names;
}

void TMlMessageEncoderList::RegisterEncoder(std::string name, std::unique_ptr<TMlMessageEncoderInfo> info) {
  TheRegistries().encoders.emplace_back(std::move(name), std::move(info));
}

// The name is compared without regard to case, and the first match wins. The registry keeps
// ownership; the reference stays valid when more encoders are added, as the vector holds pointers.
const TMlMessageEncoderInfo& TMlMessageEncoderList::ByName(std::string_view name) {
  MlRegisterMessageCoders();
  for (auto& [entryName, info] : TheRegistries().encoders)
    if (SameText(entryName, name)) return *info;
  throw EMlException("Message encoder not found: " + std::string(name));
}

std::vector<std::string> TMlMessageEncoderList::Names() {
  MlRegisterMessageCoders();
  std::vector<std::string> names;
  for (auto& entry : TheRegistries().encoders) names.push_back(entry.first);
  return names;
}
