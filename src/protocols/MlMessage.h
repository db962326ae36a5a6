#pragma once
// The in-memory form of one e-mail message: its raw header lines, the fields read from
// them, its body lines and its MIME parts; and the header lines of a letter to send.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"
#include "protocols/MlCoderHeader.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlHeaderList.h"

KX_DECLARE_EXCEPTION(EMlMessageException, EMlException)
KX_DECLARE_EXCEPTION(EMlCanNotCreateMessagePart, EMlMessageException)

// Priority as read from "Priority" or "X-Priority": number minus one kept in one byte, so
// a stranger's header can give any byte value. Index by it only through BoundedPriority.
using TMlMessagePriority = uint8_t;
inline constexpr TMlMessagePriority mpHighest = 0, mpHigh = 1, mpNormal = 2, mpLow = 3, mpLowest = 4;
// A priority brought into 0..4: values that wrapped below zero count as the highest,
// values above 4 as the lowest.
inline TMlMessagePriority BoundedPriority(TMlMessagePriority p) {
  return p <= mpLowest ? p : (p >= 128 ? mpHighest : mpLowest);
}

enum TMlMessageEncoding { meMIME = 0, meUU = 1 };

// Message flags (IMAP wire names \Answered, \Flagged, \Deleted, \Draft, \Seen, \Recent).
using TMlMessageFlags = uint8_t;
inline constexpr TMlMessageFlags mfAnswered = 1, mfFlagged = 2, mfDeleted = 4, mfDraft = 8, mfSeen = 16, mfRecent = 32;

using TMlInitializeIsoEvent = std::function<void(TTransfer& transferHeader, char& headerEncoding, std::string& charSet)>;

// The boundaries of the multipart levels being read; the top is the current one.
class TMlMIMEBoundary {
 public:
  std::string Boundary() const { return stack_.empty() ? std::string() : stack_.back(); }
  void Push(const std::string& boundary);
  void Pop();
  void Clear() { stack_.clear(); }
  bool ParentPart() const { return parentPart_; }
  size_t Depth() const { return stack_.size(); }
  // The boundary parameter of a content type, upper-cased ("" when none).
  static std::string FindBoundary(std::string_view contentType);

 private:
  std::vector<std::string> stack_;
  bool parentPart_ = false;
};

class TMlMessagePart {
 public:
  virtual ~TMlMessagePart() = default;
  TMlHeaderList Headers;       // Content-Type, Content-Transfer-Encoding (and disposition)
  TMlHeaderList ExtraHeaders;  // written after those when sending
  bool IsEncoded = false;

  std::string ContentType() const { return Headers.Values("Content-Type"); }
  void SetContentType(std::string_view value) { Headers.SetValues("Content-Type", value); }
  std::string ContentTransfer() const { return Headers.Values("Content-Transfer-Encoding"); }
  void SetContentTransfer(std::string_view value) { Headers.SetValues("Content-Transfer-Encoding", value); }

  virtual void Assign(const TMlMessagePart& source);

 protected:
  // Only the text and attachment parts exist; the base cannot be made on its own.
  TMlMessagePart() = default;
};

class TMlText : public TMlMessagePart {
 public:
  TMlText() = default;
  explicit TMlText(std::vector<std::string> body) : Body(std::move(body)) {}
  std::vector<std::string> Body;
  void Assign(const TMlMessagePart& source) override;
};

class TMlAttachment : public TMlMessagePart {
 public:
  explicit TMlAttachment(std::string storedPathName = {});
  std::string StoredPathName;  // the file that holds the decoded content
  std::string FileName;        // a name to show; never used as a path
  std::string ContentDisposition() const { return Headers.Values("Content-Disposition"); }
  void SetContentDisposition(std::string_view value) { Headers.SetValues("Content-Disposition", value); }
  void Assign(const TMlMessagePart& source) override;
};

class TMlMessageParts {
 public:
  TMlMessageParts();
  size_t Count() const { return parts_.size(); }
  TMlMessagePart& Items(size_t index) { return *parts_[CheckedIndex(index, parts_.size())]; }
  const TMlMessagePart& Items(size_t index) const { return *parts_[CheckedIndex(index, parts_.size())]; }
  TMlMessagePart& operator[](size_t index) { return Items(index); }
  const TMlMessagePart& operator[](size_t index) const { return Items(index); }
  TMlText& AddText(std::vector<std::string> body = {});
  TMlAttachment& AddAttachment(std::string storedPathName = {});
  void Clear() { parts_.clear(); }

  const std::string& AttachmentEncoding() const { return attachmentEncoding_; }
  // Raises EMlException "Message encoder not found: NAME" for a name no encoder has.
  void SetAttachmentEncoding(std::string_view name);

  void CountParts();
  int TextPartCount() const { return textParts_; }
  int AttachmentCount() const { return attachments_; }
  int RelatedPartCount() const { return relatedParts_; }

 private:
  std::vector<std::unique_ptr<TMlMessagePart>> parts_;
  std::string attachmentEncoding_;
  int textParts_ = 0, attachments_ = 0, relatedParts_ = 0;
};

class TMlMessage {
 public:
  TMlMessage();
  virtual ~TMlMessage() = default;
  TMlMessage(const TMlMessage&) = delete;
  TMlMessage& operator=(const TMlMessage&) = delete;

  TMlHeaderList Headers;
  std::vector<std::string> Body;
  TMlMessageParts MessageParts;
  TMlEMailAddressItem From;
  TMlEMailAddressItem Sender;
  TMlEMailAddressList ReplyTo;
  TMlEMailAddressList Recipients;
  TMlEMailAddressList CCList;
  TMlEMailAddressList BccList;
  TMlEMailAddressItem ReceiptRecipient;
  std::string Subject;
  std::string Organization;
  std::string References;
  std::string MsgId;
  std::vector<std::string> NewsGroups;
  std::string ContentType;
  std::string CharSet;
  std::string ContentTransferEncoding;
  std::string ContentDisposition;
  double Date = 0;  // local time, days since 1899-12-30; 0 = no date
  TMlMessagePriority Priority = mpNormal;
  TMlHeaderList ExtraHeaders;
  TMlMIMEBoundary MIMEBoundary;
  TMlMessageFlags Flags = 0;
  bool NoEncode = false;
  bool NoDecode = false;
  TMlInitializeIsoEvent OnInitializeISO;

  TMlMessageEncoding Encoding() const { return encoding_; }
  void SetEncoding(TMlMessageEncoding value);
  const std::string& AttachmentEncoding() const { return MessageParts.AttachmentEncoding(); }
  void SetAttachmentEncoding(std::string_view name) { MessageParts.SetAttachmentEncoding(name); }
  bool UseNowForDate() const { return Date == 0; }
  void SetUseNowForDate(bool) { Date = 0; }

  virtual void InitializeISO(TTransfer& transferHeader, char& headerEncoding, std::string& charSet);
  virtual void Clear();
  void ClearHeader();
  void ClearBody();
  // Fills the header fields from Headers. An address header that cannot be parsed raises
  // EMlEmailParseError; the fields of the later steps then keep their cleared values.
  void ProcessHeaders();
  // The header lines to send, built on a copy of Headers.
  std::unique_ptr<TMlHeaderList> GenerateHeader();

 private:
  TMlMessageEncoding encoding_ = meMIME;
};

// The "Date" value of a message as a day count in UTC or in local time (0 when it cannot
// be read).
double ParseMailDateUtc(std::string_view value);
double ParseMailDateLocal(std::string_view value);
// A local day count as "ddd, d mmm yyyy hh:nn:ss +hhmm" with the local offset from UTC.
std::string FormatMailDate(double localValue);
// The priority a "Priority" / "X-Priority" value maps to.
TMlMessagePriority MapPriority(std::string_view value);
// Cuts a header value at commas outside double quotes ("Newsgroups").
std::vector<std::string> SplitNewsGroups(std::string_view value);
