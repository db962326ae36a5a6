#pragma once
// The header buffer: the worker threads' copy of every message header fetched since the
// program started.
//
// The account worker hands each fetched header to AddHeader, which stores it, judges it on
// the spot (filters, address list, domain list, HashCash; first match wins), sets its
// first bounce and delete marks, finds its relay address and sends it to the controller
// window. Headers no rule decided wait here for the block-list workers (NextUnverified,
// SetRBLResult). The processing passes pick what to bounce and delete (NextToBounce,
// NextToDelete) and report back (MarkBounced, MarkDeleted, RenumberMessages); the user's
// corrections arrive through the sync queue (ApplyAction).
//
// THREADS. Every use of the table, from any thread, happens under BufferLock. AddHeader
// judges a header under JudgeLock (its working texts are the buffer's own), and takes
// BufferLock only to store the row and queue its message; it takes JudgeLock first, and
// nothing that holds BufferLock waits for JudgeLock. The window
// messages WM_PK_BOUNCED, WM_PK_REMOVED and WM_PK_GRIDFREEZE are sent to the controller
// window synchronously while BufferLock is held; WM_PK_HEADER (queued under the lock, before
// the row can be taken by a block-list worker) and WM_PK_RBLRESULT (just after the lock was
// released) are handed over (queued; the sender waits only when the main thread is far
// behind, and AddHeader does so after letting go of the lock), so that all messages reach
// the main thread in the order they were queued: a header before its verdict and before a
// later removal of its row. Waiting under the lock is
// safe because the main thread's handlers never take BufferLock and the main thread takes
// it itself only through ClearBuffer, while no phase runs. While holding BufferLock this
// unit takes at most one anti-spam lock at a time, or the controller's phase lock (through
// OnRBLPhaseOff); no thread holding one of those waits for BufferLock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/KXPKMessage.h"
#include "platform/KXDataSet.h"
#include "platform/KXLock.h"

class TdmAntiSpam;
class TKXCurrentAccount;
class TKXFilterTexts;
struct TKXPKOptionValues;
class TMlEMailAddressItem;
class TMlMessage;

// What names a fetched message on its server besides its number. It is kept with the
// message's row so that a later session (the delete pass) can make sure the number it is
// about to delete still belongs to the message that was judged: another mail program may
// have removed or added messages in between.
struct TKXMailIdentity {
  std::string UniqueID;     // POP3: its UIDL; IMAP: its UID; "" when the server gave none
  std::string UIDValidity;  // IMAP: the folder's UIDVALIDITY that the UID belongs to
  std::string MessageID;    // its Message-ID header as fetched; "" when it has none
};

// One row the delete pass is to delete.
struct TKXDeleteRow {
  int32_t MailID = -1;
  int32_t MsgNum = 0;
  std::string IMAPFolder;
  TKXMailIdentity Identity;
};

// Mail identifiers: process-wide, 1 at start, never handed out twice (not even after the
// buffer was emptied).
extern std::atomic<int32_t> gNextMailID;

class TdmMailBuffer {
 public:
  TdmMailBuffer();
  // Closes the table under BufferLock.
  ~TdmMailBuffer();
  TdmMailBuffer(const TdmMailBuffer&) = delete;
  TdmMailBuffer& operator=(const TdmMailBuffer&) = delete;

  // ---- Collaborators ---------------------------------------------------------------------
  // Unless set otherwise, the process's own: CurrentAccount, AppSettings and dmAntiSpam.
  // The account being checked or processed: AddHeader and DropAccount read Name, Email,
  // Host and UserName, the letter Email, Host and SMTPHost.
  void SetCurrentAccount(const TKXCurrentAccount* account) { account_ = account; }
  void SetSettings(const TKXPKOptionValues* settings) { settings_ = settings; }
  void SetAntiSpam(TdmAntiSpam* antiSpam) { antiSpam_ = antiSpam; }
  // Switches the block-list phase off when NextUnverified finds nothing left.
  std::function<void()> OnRBLPhaseOff;
  // Whether the running processing was started automatically after a check.
  std::function<bool()> AutoProcessMode;
  // The clock of the received-date fallback and the returned-mail letter (local time).
  std::function<double()> Now;

  // ---- Check ---------------------------------------------------------------------------------
  // Stores and judges one fetched header of the current account and sends it to the
  // controller window. `sizeInBytes` 0 (or less) when unknown; `imapFolder` empty for POP3.
  // `identity` is kept with the row for the delete pass; without one only the message's
  // Message-ID is kept.
  void AddHeader(int32_t msgNum, int32_t msgCount, const std::string& imapFolder, int64_t sizeInBytes,
                 TMlMessage& message, const TKXMailIdentity* identity = nullptr);
  // Removes every row of the current account (host and user name, letter case ignored),
  // telling the controller window about each, before the account is checked again.
  void DropAccount();

  // ---- Block lists ---------------------------------------------------------------------------
  // With mailID -1 on entry: takes the first row (in MailID order) that is neither verified
  // nor taken, marks it taken and returns its MailID and header; with none left, switches
  // the block-list phase off and leaves mailID at -1. Any other mailID changes nothing.
  void NextUnverified(int32_t& mailID, std::string& header);
  // Applies a verdict to a row that is still unverified and sends WM_PK_RBLRESULT; a row
  // that is gone or already verified is left alone and nothing is sent.
  void SetRBLResult(int32_t mailID, bool listed, const std::string& serverName, bool trusted);
  // The block-list check of a taken row failed: it gets the not-listed verdict, so that
  // the check still counts it as verified and can end.
  void SetRBLFailed(int32_t mailID) { SetRBLResult(mailID, false, std::string(), false); }

  // ---- User corrections and look-ups -----------------------------------------------------------
  // Copies Bounce, Delete, MailState and Verified onto the row; frees the action in every case.
  void ApplyAction(std::unique_ptr<TKXMessageAction> action);
  // The row's MsgNum and header, or -1 (header untouched) when no row has that MailID.
  int32_t GetHeaderInfo(int32_t mailID, std::string& header);
  // Empties the table (main thread, only while no phase runs). MailIDs keep counting. A
  // worker still handing a message over under the lock is served meanwhile.
  void ClearBuffer();

  // ---- Processing ----------------------------------------------------------------------------
  // The next row of the account to bounce, with `message` filled with its letter; -1 when
  // none is left.
  int32_t NextToBounce(const std::string& host, const std::string& user, TMlMessage& message);
  // The next row of the account to delete with its MsgNum and folder; -1 when none is left.
  int32_t NextToDelete(const std::string& host, const std::string& user, int32_t& msgNum,
                       std::string& imapFolder);
  // The same with the row's identity, passing over the rows whose MailID is in
  // `passedOver` (those the delete pass has handled but not yet seen committed).
  int32_t NextToDelete(const std::string& host, const std::string& user, const std::set<int32_t>& passedOver,
                       TKXDeleteRow& row);
  // The letter went out: the row loses its Bounce mark, counts as bounced and
  // WM_PK_BOUNCED is sent.
  void MarkBounced(int32_t mailID);
  // The letter could not be sent: the row keeps its Bounce mark (so it is not deleted as
  // if it had been answered) and is not offered again in this pass.
  void MarkBounceFailed(int32_t mailID);
  // The message was deleted on the server: the row goes and WM_PK_REMOVED (1) is sent.
  void MarkDeleted(int32_t mailID);
  // After a delete session: the account's remaining rows take the numbers the server now
  // gives their messages (each folder numbered on its own).
  void RenumberMessages(const std::string& host, const std::string& user);

  // ---- Building blocks of the above, usable alone ----------------------------------------------
  // Whether a returned-mail letter may go to `sender`; `fromMyAccount` says the sender is
  // the account's own address.
  static bool CanBounce(const TMlEMailAddressItem& sender, bool fromMyAccount);
  // The same, reading FromMyAccount of the row the table is positioned on.
  bool CanBounce(const TMlEMailAddressItem& sender);
  // The day the first relay received the message (midnight); today when it cannot be read.
  double ParseReceivedDate(const TMlMessage& message) const;
  static double ParseDayMonthYear(std::string_view text, double today);
  // The first dotted quad of `text` enclosed in parentheses, brackets or blanks; "" if none.
  static std::string FindRelayIP(std::string_view text);
  // Every such quad, in order of appearance (duplicates kept).
  static std::vector<std::string> FindRelayIPs(std::string_view text);
  // Fills `message` with the returned-mail letter for the positioned row.
  void BuildBounceMessage(TMlMessage& message);
  // "Sun" ... "Sat" for today.
  std::string WeekdayName() const;

  // ---- The table -------------------------------------------------------------------------------
  TKXLock BufferLock{"BufferLock"};
  // One header judged at a time (the working texts below).
  TKXLock JudgeLock{"JudgeLock"};
  TKXDataSet cdsMailBuffer{"cdsMailBuffer"};
  // Rows in the table now (takes BufferLock).
  size_t Count();

 private:
  struct Verdict;
  void DefineTable();
  void Judge(TMlMessage& message, double received, TKXFilterTexts& texts, Verdict& verdict);
  bool Admitted(const TKXRowView& row) const;
  bool IsAccountRow(const TKXRowView& row, const std::string& host, const std::string& user) const;
  bool LocateMailID(int32_t mailID);
  double CurrentTime() const;
  static TKXSendResult Send(unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                            std::intptr_t lParam);
  // Headers and verdicts: queued for the main thread, which takes whatever has arrived in
  // one turn, in the order queued (kx::HandOverMessage).
  static void HandOver(unsigned msg, std::unique_ptr<TKXMessageObject> object);

  // The collaborators in force; each throws when there is none.
  const TKXCurrentAccount& Account() const;
  const TKXPKOptionValues& Options() const;
  TdmAntiSpam& AntiSpam() const;

  // The whole text and the filter texts of the header being added (under JudgeLock); kept
  // from header to header for their storage.
  std::string headerText_;
  std::unique_ptr<TKXFilterTexts> filterTexts_;

  const TKXCurrentAccount* account_ = nullptr;
  const TKXPKOptionValues* settings_ = nullptr;
  TdmAntiSpam* antiSpam_ = nullptr;

  // Messages deleted on the server since the last renumbering, per account and folder.
  struct Deleted {
    std::string host, user, folder;
    int32_t msgNum;
  };
  std::vector<Deleted> deleted_;
  // Every row with a smaller MailID is verified or taken by a block-list worker.
  int32_t unverifiedFrom_ = 0;

  // Field references, set by DefineTable.
  TKXField* fMailID_ = nullptr;
  TKXField* fMsgNum_ = nullptr;
  TKXField* fFrom_ = nullptr;
  TKXField* fPOP3_ = nullptr;
  TKXField* fPOP3UserName_ = nullptr;
  TKXField* fMailRelayIP_ = nullptr;
  TKXField* fSpam_ = nullptr;
  TKXField* fVerified_ = nullptr;
  TKXField* fDelete_ = nullptr;
  TKXField* fBounce_ = nullptr;
  TKXField* fAlreadyBounced_ = nullptr;
  TKXField* fFromMyAccount_ = nullptr;
  TKXField* fBlacklistOrigin_ = nullptr;
  TKXField* fIMAPMailFolder_ = nullptr;
  TKXField* fHeader_ = nullptr;
  TKXField* fMailState_ = nullptr;
  TKXField* fTrustedSource_ = nullptr;
  TKXField* fAttended_ = nullptr;
  TKXField* fBounceFailed_ = nullptr;
  TKXField* fUniqueID_ = nullptr;
  TKXField* fUIDValidity_ = nullptr;
  TKXField* fMessageID_ = nullptr;
};

// The process's header buffer, set by the controller that creates it.
extern TdmMailBuffer* dmMailBuffer;
