#pragma once
// The numbered messages by which the engine's worker threads reach the main thread, the
// plain objects some of them carry, and the two ways any thread reports to the controller
// window: PostError (an error line, queued) and SendStatus (a status-bar text, waited for).
//
// An object handed over with a message belongs to the receiver from then on; it is freed
// when the receiver's handler ends (also when the handler fails), or at once when the
// message cannot be delivered. Senders never keep a pointer to it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/KXMessages.h"

// Message numbers. The gaps (1103, 1110, 1111) are unused on purpose: receivers that
// switch on the number keep their meaning.
inline constexpr unsigned WM_PK_HEADER = WM_USER + 1101;       // sent: TKXMessageHeader
inline constexpr unsigned WM_PK_RBLRESULT = WM_USER + 1102;    // sent: TKXMessageSpam
inline constexpr unsigned WM_PK_BOUNCED = WM_USER + 1104;      // sent: wParam MailID
inline constexpr unsigned WM_PK_REMOVED = WM_USER + 1105;      // sent: wParam MailID, lParam 0 dropped / 1 deleted
inline constexpr unsigned WM_PK_PHASEDONE = WM_USER + 1106;    // posted: wParam 0 check, 1 bounce, 2 delete
inline constexpr unsigned WM_PK_ERROR = WM_USER + 1107;        // posted: TKXMessageError (or no object to windows)
inline constexpr unsigned WM_PK_STATUS = WM_USER + 1108;       // sent: TKXMessageStatus (or no object to windows)
inline constexpr unsigned WM_PK_CONTENT = WM_USER + 1109;      // posted: the fetched message
inline constexpr unsigned WM_PK_GRIDFREEZE = WM_USER + 1112;   // sent: wParam 0 freeze, 1 thaw
inline constexpr unsigned WM_PK_OPENCONTENT = WM_USER + 1113;  // sent: TKXMessageMailSetting
inline constexpr unsigned WM_PK_OPENHEADER = WM_USER + 1114;   // sent: TKXMessageMailSetting

// Mail states, the same numbers in the header buffer, the mail list and the mail log.
enum : uint8_t {
  msNormal = 0,
  msFriendEmail = 1,
  msBlacklistEmail = 2,
  msFriendDomain = 3,
  msBlacklistDomain = 4,
  msFriendFilter = 5,
  msBlacklistFilter = 6,
  msSpam = 7,
  msHashCashValid = 8,
  msHashCashFuturistic = 9,
  msHashCashExpired = 10,
  msHashCashSpent = 11,
  msHashCashInvalid = 12,
};

// One fetched and judged header, turned into a mail-list row by the main thread.
class TKXMessageHeader : public TKXMessageObject {
 public:
  std::string AccountName;
  int32_t MailID = 0;
  int32_t MsgNum = 0;
  int32_t MsgCount = 0;
  std::string From;         // display name and address as header text
  std::string FromName;
  std::string FromAddress;  // the address as written
  std::string To;           // every recipient, joined by ", "
  std::string Sender;
  std::string Subject;
  double Date = 0;            // the message's own date (days since 1899-12-30)
  double ActualReceived = 0;  // the day the first relay received it
  bool HasAttachment = false;
  int64_t Size = 0;  // kilobytes in ten-thousandths (four decimals); 0 when unknown
  uint8_t Priority = 2;
  bool Verified = false;
  bool TrustedSource = false;  // only for a junk verdict of a filter
  std::string IMAPFolder;
  uint8_t MailState = msNormal;
  std::string VeficationSource;  // the deciding filter's name
  int32_t ForegroundColor = 0;
  int32_t BackgroundColor = 0;
  int16_t FontStyle = 0;
  bool Bounce = false;
  bool Delete = false;
};

// One block-list verdict.
class TKXMessageSpam : public TKXMessageObject {
 public:
  int32_t MailID = 0;
  bool Listed = false;
  std::string Server;  // display name of the listing server; empty when not listed
  bool TrustedSource = false;
};

// One status-bar text: text[Kind] := Text after emptying texts 0..4 (Clear 1) or 0..2
// (Clear 2) first.
// The controller's status texts: the panels of the main window's status bar and, last,
// the error log that the Log window shows.
enum TKXStatusSlot : int16_t {
  ssAccount = 0,   // the account being checked or processed
  ssProtocol = 1,  // what the protocol client is doing
  ssReceived = 2,  // received or bounced counts
  ssVerified = 3,  // verified or deleted counts
  ssLastRun = 4,   // "Last checked: %s", "Last processed: %s" or "Error encountered..."
  ssErrorLog = 5,  // the error lines gathered since the log was last cleared
};
inline constexpr int kStatusSlotCount = ssErrorLog + 1;
// What a status text clears before it is set: nothing, every panel (ssAccount to
// ssLastRun) or the panels of the account's run (ssAccount to ssReceived).
enum TKXStatusClear : uint8_t { scNone = 0, scPanels = 1, scAccountPanels = 2 };

class TKXMessageStatus : public TKXMessageObject {
 public:
  int16_t Kind = ssAccount;  // a TKXStatusSlot
  std::string Text;
  uint8_t Clear = scNone;    // a TKXStatusClear
};

// One error line for the log.
class TKXMessageError : public TKXMessageObject {
 public:
  std::string Text;
};

// A user's change of one mail-list row, applied to the header buffer.
class TKXMessageAction : public TKXMessageObject {
 public:
  int32_t MailID = 0;
  bool Bounce = false;
  bool Delete = false;
  uint8_t MailState = msNormal;
  bool Verified = false;
};

// A request to open a message's content or its header. A header request fills only
// Subject, MsgNum and Header.
class TKXMessageMailSetting : public TKXMessageObject {
 public:
  int32_t MsgNum = 0;
  std::string Header;
  bool IncomingSSL = false;
  int32_t Port = 0;
  std::string To;
  std::string From;
  std::string Password;  // in the clear: never written to a log or shown
  std::string User;
  std::string Host;
  std::string IMAPFolder;
  std::string Subject;
  double Date = 0;
  bool NoDecode = false;
};

// The controller window: where PostError, SendStatus and the header buffer send. 0 (the
// start value) means nobody, and everything sent there is dropped.
void SetControllerWindow(KXHandle handle) noexcept;
KXHandle ControllerWindow() noexcept;

// Any thread: queue an error line to the controller window and go on at once.
void PostError(const std::string& text);
// Any thread: hand a status text for slot `kind` (a TKXStatusSlot) to the controller
// window, clearing first what `clear` (a TKXStatusClear) says, and wait until it was
// applied (from the main thread the handler runs at once).
void SendStatus(int16_t kind, const std::string& text, uint8_t clear);
