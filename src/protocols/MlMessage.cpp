/*
 * Keeps a mail message as typed fields, body lines and parts, and converts between those fields
 * and header lines. ProcessHeaders reads Headers into the fields and pushes the boundary of a
 * multipart type; GenerateHeader builds a new list from a copy of Headers, the fields and
 * ExtraHeaders. The helpers between them parse and format dates, priorities and newsgroup lists.
 * ClearHeader empties Headers along with the fields, so it has to run before new lines are loaded,
 * not between loading and ProcessHeaders.
 */
#include "protocols/MlMessage.h"

#include <cstdio>
#include <typeinfo>

#include "platform/KXDateTime.h"
#include "protocols/MlMessageCoder.h"
#include "protocols/MlUtils.h"

using namespace ml;

// ---------------------------------------------------------------------------------------
// Boundaries

void TMlMIMEBoundary::Push(const std::string& boundary) {
  // Pushing the boundary that is already on top, in any letter case, only sets the parent flag:
  // after "A" and "a" the depth is still 1. An empty boundary changes nothing, so a push does not
  // always call for a pop.
  if (!stack_.empty() && SameText(stack_.back(), boundary)) {
    parentPart_ = true;
  } else if (!boundary.empty()) {
    stack_.push_back(boundary);
    parentPart_ = false;
  }
}

void TMlMIMEBoundary::Pop() {
  if (!stack_.empty()) stack_.pop_back();
}

std::string TMlMIMEBoundary::FindBoundary(std::string_view contentType) {
  // Folding keeps every position, so the parameter is looked for ignoring case and only
  // the boundary itself is brought to capitals.
  size_t p = FindText("BOUNDARY=", contentType);
  if (p == std::string_view::npos) return {};
  // 9 is the length of "BOUNDARY=". With boundary="abc"; x=1 the result is ABC; when the closing
  // quote is missing, everything up to the end is taken.
  std::string_view rest = contentType.substr(p + 9);
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    return UpperCase(rest.substr(0, rest.find('"')));
  }
  // An unquoted boundary ends where the next parameter begins.
  return UpperCase(Trim(rest.substr(0, rest.find(';'))));
}

// ---------------------------------------------------------------------------------------
// Parts

void TMlMessagePart::Assign(const TMlMessagePart& source) {
  // Parts of different classes are not mixed: the call then leaves the fields handled here as they
  // were. The overrides make their own check with dynamic_cast before copying more.
  if (typeid(source) != typeid(*this)) return;
  SetContentTransfer(source.ContentTransfer());
  SetContentType(source.ContentType());
  ExtraHeaders.SetLines(source.ExtraHeaders.Lines());
}

void TMlText::Assign(const TMlMessagePart& source) {
  TMlMessagePart::Assign(source);
  if (auto* text = dynamic_cast<const TMlText*>(&source)) Body = text->Body;
}

TMlAttachment::TMlAttachment(std::string storedPathName) : StoredPathName(std::move(storedPathName)) {
  // Only the part after the last "/" becomes the name to show: "/tmp/a/b.txt" gives "b.txt".
  // Without a slash the whole path is used.
  size_t slash = StoredPathName.rfind('/');
  FileName = slash == std::string::npos ? StoredPathName : StoredPathName.substr(slash + 1);
}

void TMlAttachment::Assign(const TMlMessagePart& source) {
  TMlMessagePart::Assign(source);
  // StoredPathName is not copied, so the target goes on naming its own file.
  if (auto* attachment = dynamic_cast<const TMlAttachment*>(&source)) {
    SetContentDisposition(attachment->ContentDisposition());
    FileName = attachment->FileName;
  }
}

// Goes through the setter, which raises for an unknown name, so the "MIME" encoder has to be
// registered before the first message is made.
TMlMessageParts::TMlMessageParts() { SetAttachmentEncoding("MIME"); }

TMlText& TMlMessageParts::AddText(std::vector<std::string> body) {
  auto part = std::make_unique<TMlText>(std::move(body));
  // The part lives on the heap, so the returned reference survives later growth of parts_; it ends
  // with Clear() or the list itself.
  TMlText& ref = *part;
  parts_.push_back(std::move(part));
  return ref;
}

TMlAttachment& TMlMessageParts::AddAttachment(std::string storedPathName) {
  auto part = std::make_unique<TMlAttachment>(std::move(storedPathName));
  TMlAttachment& ref = *part;
  parts_.push_back(std::move(part));
  return ref;
}

void TMlMessageParts::SetAttachmentEncoding(std::string_view name) {
  // The lookup comes first, so a name that raises leaves the previous encoding in place.
  TMlMessageEncoderList::ByName(name);  // raises for a name no encoder is registered under
  attachmentEncoding_ = std::string(name);
}

// The counters are a snapshot: adding or clearing parts does not change them, so call this before
// relying on them.
void TMlMessageParts::CountParts() {
  textParts_ = attachments_ = relatedParts_ = 0;
  for (const auto& part : parts_) {
    if (dynamic_cast<const TMlText*>(part.get())) {
      ++textParts_;
    } else if (dynamic_cast<const TMlAttachment*>(part.get())) {
      ++attachments_;
      // A related part is an attachment with a Content-ID among its extra headers; it counts in
      // both totals.
      if (!part->ExtraHeaders.Values("Content-ID").empty()) ++relatedParts_;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Message

TMlMessage::TMlMessage() {
  NoDecode = false;
  // Clear() is virtual, but during construction this class's own version runs, not an override in
  // a derived class.
  Clear();
  SetEncoding(meMIME);
}

void TMlMessage::SetEncoding(TMlMessageEncoding value) {
  // Set before encoding_, so that an exception for a missing encoder leaves the two values in
  // step.
  MessageParts.SetAttachmentEncoding(value == meUU ? "UUE" : "MIME");
  encoding_ = value;
}

void TMlMessage::InitializeISO(TTransfer& transferHeader, char& headerEncoding, std::string& charSet) {
  // The handler gets references, so what it changes is what GenerateHeader then encodes with.
  // Without a handler the values stay as passed in.
  if (OnInitializeISO) OnInitializeISO(transferHeader, headerEncoding, charSet);
}

void TMlMessage::Clear() {
  ClearHeader();
  ClearBody();
}

void TMlMessage::ClearBody() {
  // Ends the life of all parts, and with them any reference AddText or AddAttachment gave out. The
  // files named by attachments are not deleted here.
  MessageParts.Clear();
  Body.clear();
}

// Resets what belongs to one message. Settings such as the encoding, NoEncode, NoDecode and
// OnInitializeISO are kept for the next one.
void TMlMessage::ClearHeader() {
  CCList.Clear();
  BccList.Clear();
  Date = 0;
  From.Clear();
  NewsGroups.clear();
  Organization.clear();
  References.clear();
  ReplyTo.Clear();
  Subject.clear();
  Recipients.Clear();
  Priority = mpNormal;
  ReceiptRecipient.Clear();
  ContentType.clear();
  CharSet.clear();
  ContentTransferEncoding.clear();
  ContentDisposition.clear();
  Sender.Clear();
  Headers.Clear();
  ExtraHeaders.Clear();
  MIMEBoundary.Clear();
  Date = 0;
  Flags = 0;
}

namespace {

std::string CharSetOf(std::string_view contentType) {
  size_t p = FindText("CHARSET=", contentType);
  if (p == std::string_view::npos) return {};
  // 8 is the length of "CHARSET=". For "text/plain; charset=utf-8; format=flowed" the result is
  // UTF-8.
  std::string_view rest = contentType.substr(p + 8);
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    return UpperCase(rest.substr(0, rest.find('"')));
  }
  return UpperCase(rest.substr(0, rest.find(';')));
}

}  // namespace

TMlMessagePriority MapPriority(std::string_view value) {
  // The words are tried before any number, and an X-Priority value passes through the same tests.
  if (FindText("urgent", value) != std::string_view::npos) return mpHigh;
  if (FindText("non-priority", value) != std::string_view::npos) return mpLow;
  std::string_view trimmed = Trim(value);
  std::string_view word = trimmed.substr(0, trimmed.find(' '));
  // Only the first word is read, so "1 (Highest)" gives 1 and ends as mpHighest. A missing or
  // unreadable number counts as 3, which becomes mpNormal.
  int64_t n = StrToIntDef(word, 3);
  // Out-of-range numbers wrap into the byte: 0 gives 255, which BoundedPriority later treats as
  // the highest.
  return static_cast<TMlMessagePriority>(static_cast<uint8_t>((n - 1) & 0xFF));
}

std::vector<std::string> SplitNewsGroups(std::string_view value) {
  std::vector<std::string> out;
  int quotes = 0;
  size_t start = 0;
  // Runs one step past the end so that the last piece is stored like the others; the end is tested
  // before value[i] is read.
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') ++quotes;
    // A comma does not cut while exactly one quote has been seen in the current piece: "a,b",c
    // gives "a,b" with its quotes, and c. Empty pieces are dropped.
    if (i == value.size() || (value[i] == ',' && quotes != 1)) {
      std::string_view piece = Trim(value.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
      quotes = 0;
    }
  }
  return out;
}

void TMlMessage::ProcessHeaders() {
  // Whatever happens below, no identifier of an earlier message survives.
  MsgId.clear();
  // Every value is the first line of its name, continuation lines joined; the names are
  // found in one pass over the header.
  enum {
    kContentType, kTransferEncoding, kDisposition, kSubject, kFrom, kMessageId, kNewsgroups, kTo, kCc,
    kOrganization, kNotificationTo, kReceiptTo, kReferences, kReplyTo, kDate, kSender, kPriority, kXPriority, kCount
  };
  // The order must match the enum above, because the same number picks the name here and its line
  // in `index`.
  static constexpr std::string_view kNames[kCount] = {
      "Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Subject", "From", "Message-Id",
      "Newsgroups", "To", "Cc", "Organization", "Disposition-Notification-To", "Return-Receipt-To", "References",
      "Reply-To", "Date", "Sender", "Priority", "X-Priority"};
  int index[kCount];
  Headers.IndexesOfNames(kNames, kCount, index);
  // Values go straight into the fields, or through two buffers kept by the thread, so
  // that a message object used for one header after another stops allocating.
  auto read = [&](int k, std::string& out) {
    if (index[k] < 0)
      out.clear();
    else
      Headers.GetValueFromLine(static_cast<size_t>(index[k]), out);
  };
  // Both buffers are overwritten again and again, so each value has to be used before the next
  // read() into it.
  thread_local std::string value, decoded;

  read(kContentType, ContentType);
  CharSet = CharSetOf(ContentType);
  read(kTransferEncoding, ContentTransferEncoding);
  read(kDisposition, ContentDisposition);
  read(kSubject, value);
  DecodeHeader(value, Subject);
  read(kFrom, value);
  // Encoded words are decoded first, and the address is taken from the decoded text.
  DecodeHeader(value, decoded);
  From.SetText(decoded);
  read(kMessageId, MsgId);
  read(kNewsgroups, value);
  NewsGroups = SplitNewsGroups(value);
  read(kTo, value);
  DecodeHeader(value, decoded);
  Recipients.SetEMailAddresses(decoded);
  read(kCc, value);
  DecodeHeader(value, decoded);
  CCList.SetEMailAddresses(decoded);
  read(kOrganization, Organization);
  read(kNotificationTo, value);
  ReceiptRecipient.SetText(value);
  // Return-Receipt-To is only a fallback for when Disposition-Notification-To gives no address
  // text.
  if (ReceiptRecipient.Text().empty()) {
    read(kReceiptTo, value);
    ReceiptRecipient.SetText(value);
  }
  read(kReferences, References);
  read(kReplyTo, value);
  ReplyTo.SetEMailAddresses(value);
  read(kDate, value);
  Date = ParseMailDateLocal(value);
  read(kSender, value);
  Sender.SetText(value);
  read(kPriority, value);
  if (value.empty()) read(kXPriority, value);
  Priority = MapPriority(value);
  // Comes last, so a header that raised in an address step has pushed no boundary. A content type
  // without one gives an empty string, which Push ignores.
  MIMEBoundary.Push(TMlMIMEBoundary::FindBoundary(ContentType));
}

// ---------------------------------------------------------------------------------------
// Dates

namespace {

const char* const kDays[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Three letters folded to capitals in one number, for comparing day and month words.
uint32_t Key3(std::string_view word) {
  return (uint32_t(uint8_t(UpChar(word[0]))) << 16) | (uint32_t(uint8_t(UpChar(word[1]))) << 8) |
         uint32_t(uint8_t(UpChar(word[2])));
}

// The overload for the tables above does no folding, so their entries must stay in capitals.
constexpr uint32_t Key3(const char* word) {
  return (uint32_t(uint8_t(word[0])) << 16) | (uint32_t(uint8_t(word[1])) << 8) | uint32_t(uint8_t(word[2]));
}

bool IsDayName(std::string_view word) {
  const uint32_t key = Key3(word);
  for (const char* d : kDays)
    if (key == Key3(d)) return true;
  return false;
}

int MonthOf(std::string_view word) {
  // Returns 1 to 12, or 0 for no month. A full name such as "January" is not accepted.
  if (word.size() != 3) return 0;
  const uint32_t key = Key3(word);
  for (int i = 0; i < 12; ++i)
    if (key == Key3(kMonths[i])) return i + 1;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// Days from 1970-01-01 to the given date, negative before it. The year is taken to start in March,
// which puts the leap day at its end: 1 January 1970 counts as year 1969, day 306, and the result
// is 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted by 399 to round down. An
  // era is 400 years, or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The "Date" value as seconds since 1970 UTC; false when it cannot be read.
bool ParseMailDateSeconds(std::string_view value, int64_t& seconds) {
  std::string_view v = Trim(value);
  if (v.empty()) return false;
  if (v.size() >= 3 && IsDayName(v.substr(0, 3))) {
    // The day word ends at its first blank, or right after a comma at its fourth
    // character (as if a blank followed it there).
    size_t blank = v.size() >= 4 && v[3] == ',' ? 3 : v.find(' ');
    v = blank == std::string_view::npos ? std::string_view() : TrimLeft(v.substr(blank + 1));
  }
  std::string_view rest = v;
  size_t blank = rest.find(' ');
  // A dash before the first blank marks the form "1-Mar-2002 10:00:00". The search starts at 1, so
  // a leading sign is not taken for the separator.
  size_t dash = rest.find('-', 1);
  const char separator = (dash != std::string_view::npos && (blank == std::string_view::npos || dash < blank)) ? '-' : ' ';
  std::string_view first = Fetch(rest, separator);
  int month = MonthOf(first);
  int64_t day;
  // Both orders are read: "Mar 1 2002" has the month first, "1 Mar 2002" the day. An unreadable
  // day counts as 1, an unreadable month fails below.
  if (month != 0) {
    day = StrToIntDef(Fetch(rest, separator), 1);
  } else {
    day = StrToIntDef(first, 1);
    month = MonthOf(Fetch(rest, separator));
  }
  std::string_view yearWord = Fetch(rest, ' ');
  // 1900 doubles as the mark for a word that is no number, which sends a time standing here to the
  // branch below.
  int64_t year = StrToIntDef(yearWord, 1900);
  if (year == 1900) {
    // The time may stand before the year (as in "Jan 1 10:20:30 2002").
    year = StrToIntDef(rest, 1900);
    rest = yearWord;
  }
  // Two-digit years turn at 80: 02 becomes 2002 and 79 becomes 2079, while 80 becomes 1980 and 99
  // becomes 1999.
  if (year < 80)
    year += 2000;
  else if (year <= 99)
    year += 1900;
  // The tests stop at the first failure, so DaysInMonth gets only a valid year and month, and the
  // day is small enough for the cast below. 31 April is refused.
  if (month == 0 || year < 1 || year > 9999 || day < 1 || day > kx::DaysInMonth(static_cast<int>(year), month))
    return false;
  int64_t result = DaysFromCivil(year, month, static_cast<int>(day)) * 86400;
  // Without a colon there is no time: the result stays at midnight and `rest` is looked at as the
  // zone.
  if (rest.find(':') != std::string_view::npos) {
    std::string_view time = Fetch(rest, ' ');
    int64_t h = StrToIntDef(Fetch(time, ':'), 0);
    int64_t m = StrToIntDef(Fetch(time, ':'), 0);
    int64_t s = StrToIntDef(time, 0);
    // Missing seconds count as 0, but a second of 60 makes the whole date unreadable.
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    result += (h * 60 + m) * 60 + s;
  }
  std::string_view zone = TrimLeft(rest);
  if (zone.size() > 4 && (zone[0] == '+' || zone[0] == '-') && IsDigit(zone[1]) && IsDigit(zone[2]) &&
      IsDigit(zone[3]) && IsDigit(zone[4])) {
    int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
    if (zone[0] == '-') minutes = -minutes;
    // The offset is subtracted to reach UTC: 10:00 +0130 is 90 minutes ahead, so it becomes 08:30.
    // Text that is no sign with four digits leaves the time taken as UTC.
    result -= minutes * 60;
  }
  seconds = result;
  return true;
}

double FromSeconds(std::string_view value, bool local) {
  int64_t seconds = 0;
  // An unreadable date becomes 0, the same value that stands for "no date" in TMlMessage::Date.
  if (!ParseMailDateSeconds(value, seconds)) return 0;
  try {
    return kx::FromUnixTime(seconds, local);
  } catch (const std::exception&) {
    return 0;  // beyond the years a date-time can hold
  }
}

}  // namespace

double ParseMailDateUtc(std::string_view value) { return FromSeconds(value, false); }
double ParseMailDateLocal(std::string_view value) { return FromSeconds(value, true); }


std::string FormatMailDate(double localValue) {
  kx::TKXDateTimeParts c;
  int offset = 0;
  try {
    c = kx::DecodeDateTime(localValue);
    // The same day count is converted once as UTC and once as local time; the difference is the
    // offset. Two hours ahead of UTC gives 7200 seconds, so 120 minutes.
    offset = static_cast<int>((kx::ToUnixTime(localValue, false) - kx::ToUnixTime(localValue, true)) / 60);
  } catch (const std::exception&) {
    // A value that cannot be converted is replaced by the current time, so the caller still gets a
    // complete date.
    return FormatMailDate(kx::Now());
  }
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // The second "+ 7" and "% 7" are for days before 1970, where % gives a negative remainder: day
  // -5 gives -1, then 6, a Saturday.
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  char sign = offset < 0 ? '-' : '+';
  // The sign is written on its own, so the number must be positive, or both hours and minutes
  // would carry a minus. -90 becomes "-0130".
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDayNames[weekday], c.day,
                kMonthNames[c.month - 1], c.year, c.hour, c.minute, c.second, sign, offset / 60, offset % 60);
  return buf;
}

// ---------------------------------------------------------------------------------------
// Generating a header

namespace {

// Values that come from fields may hold line breaks of their own; only a CR LF followed
// by a blank or a TAB (a fold) may stay, any other CR or LF would start a new header line.
std::string SafeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // "a", CR, LF, "Bcc: x" has no blank after the break, so CR and LF each become a blank and the
    // text stays in one value. NUL characters are dropped.
    if (c == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && (value[i + 2] == ' ' || value[i + 2] == '\t')) {
      out += "\r\n";
      ++i;
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<TMlHeaderList> TMlMessage::GenerateHeader() {
  // Must run before the test below, which would otherwise see counts from an earlier state of the
  // parts.
  MessageParts.CountParts();
  if (encoding_ == meUU && (MessageParts.RelatedPartCount() > 0 || MessageParts.TextPartCount() > 0))
    throw EMlMessageException("Invalid Encoding. UU only allows Body and Attachments");
  if (encoding_ == meMIME) {
    TMlMessageEncoderList::ByName(MessageParts.AttachmentEncoding()).InitializeHeaders(*this);
    // The charset goes on once; a content type that already names one keeps it.
    if (!CharSet.empty() && UpperCase(ContentType).find("CHARSET=") == std::string::npos) {
      if (ContentType.empty())
        ContentType = "charset=\"" + CharSet + "\"";
      else
        ContentType += ";\r\n\tcharset=\"" + CharSet + "\"";
    }
  }
  // The "::" picks the free function that gives the default settings; the member of the same name
  // then lets a handler or a derived class change them. e, t and cs are read only after that.
  TMlTransferSettings iso = ::InitializeISO();
  InitializeISO(iso.Transfer, iso.HeaderEncoding, iso.CharSet);
  const char e = iso.HeaderEncoding;
  const TTransfer t = iso.Transfer;
  const std::string& cs = iso.CharSet;

  auto result = std::make_unique<TMlHeaderList>();
  // Works on a copy, so the message's own Headers keep the lines they had.
  result->SetLines(Headers.Lines());
  // Every field value passes through SafeHeaderValue on its way into the list.
  auto put = [&](std::string_view name, std::string_view value) { result->SetValues(name, SafeHeaderValue(value)); };
  put("From", EncodeAddressItem(From, e, t, cs));
  put("Subject", EncodeHeader(Subject, {}, e, t, cs));
  put("To", EncodeAddress(Recipients, e, t, cs));
  // No line is made from BccList, so the addresses in it do not appear through these calls.
  put("Cc", EncodeAddress(CCList, e, t, cs));
  std::string groups;
  for (size_t i = 0; i < NewsGroups.size(); ++i) groups += (i ? "," : "") + NewsGroups[i];
  put("Newsgroups", groups);
  if (encoding_ == meMIME) {
    put("Content-Type", ContentType);
    // Written only when the message has parts; a message with just a Body goes out without this
    // line from here.
    if (MessageParts.Count() > 0) put("MIME-Version", "1.0");
    put("Content-Transfer-Encoding", ContentTransferEncoding);
  }
  put("Sender", Sender.Text());
  put("Reply-To", EncodeAddress(ReplyTo, e, t, cs));
  put("Organization", EncodeHeader(Organization, {}, e, t, cs));
  put("Disposition-Notification-To", EncodeAddressItem(ReceiptRecipient, e, t, cs));
  put("References", References);
  put("Date", FormatMailDate(Date == 0 ? kx::Now() : Date));
  // Turns the stored value back into the header's number, one higher: mpHigh (1) is written as 2.
  // A wrapped 255 is bounded to 0 first and gives 1.
  if (Priority != mpNormal) put("X-Priority", std::to_string(BoundedPriority(Priority) + 1));
  for (const std::string& line : ExtraHeaders.Lines()) result->Add(line);
  return result;
}
