#pragma once
// The IMAP4rev1 client: log-in, mailbox list, SELECT, header and size fetch, flag store,
// expunge, and the fetch of a message's first body part by its body structure.
//
// One command at a time: every command goes out with a new tag ("C1", "C2", ...) and its
// reply is read up to the tagged line carrying exactly that tag. The untagged responses
// before it are read whole, literals by their announced byte count, and only the ones
// that answer the command are taken: an EXISTS, RECENT or FLAGS update that a server
// sends on its own, or a FETCH response for another message, changes no result.
//
// Everything the client puts on a command line that comes from a user, a message or a
// server (user name, password, mailbox name) goes as an IMAP quoted string; a text that
// holds CR, LF or NUL is refused with EMlUnsafeArgument and nothing is sent. What one
// reply may hold is bounded by MaxCaptureSize().
//
// Threads: the thread that created the client runs every command. To end an exchange from
// another thread call Abort() (inherited): the owner's wait fails at once, no LOGOUT is
// written, and the owner frees the connection when it disconnects or connects again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"
#include "protocols/MlIMAP4Reply.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageClient.h"

KX_DECLARE_EXCEPTION(EMlNumberInvalid, EMlException)

class TMlIMAP4;

enum TMlRetrieveOnSelect { rsDisabled, rsHeaders, rsMessages };

// The connection state; the names are those the wrong-state error shows.
enum class TMlIMAP4State { Any = 0, NonAuthenticated = 1, Authenticated = 2, Selected = 3, UnexpectedlyDisconnected = 4 };

enum TMlStoreMethod { smReplace, smAdd, smRemove };

enum TMlMailBoxState { msReadOnly, msReadWrite };

using TMlAlertEvent = std::function<void(TMlIMAP4& sender, const std::string& alert)>;

// Reply codes of IMAP status words.
inline constexpr int kImapOK = 1, kImapNO = 2, kImapBAD = 3, kImapPREAUTH = 4, kImapBYE = 5, kImapContinue = 6;

// One message of a mailbox's message list.
class TMlMessageItem {
 public:
  TMlMessage Msg;
};

class TMlMessageCollection {
 public:
  size_t Count() const { return items_.size(); }
  TMlMessageItem& Add();
  TMlMessageItem& Items(size_t index) { return *items_[CheckedIndex(index, items_.size())]; }
  const TMlMessageItem& Items(size_t index) const { return *items_[CheckedIndex(index, items_.size())]; }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TMlMessageItem>> items_;
};

// The result of the last successful SELECT.
class TMlMailBox {
 public:
  std::string Name;
  int TotalMsgs = 0;
  int RecentMsgs = 0;
  int FirstUnseenMsg = 0;
  std::string UIDValidity;
  std::string UIDNext;
  TMlMessageFlags Flags = 0;
  TMlMessageFlags ChangeableFlags = 0;
  TMlMailBoxState State = msReadOnly;
  std::vector<int> DeletedMsgs;   // message numbers the last EXPUNGE reported, in reply order
  TMlMessageCollection MessageList;

  void Clear();
};

// One body part as the body structure describes it.
class TMlImapMessagePart {
 public:
  std::string BodyType;       // "TEXT", "multipart" for a nested multipart part
  std::string BodySubType;
  std::string Encoding;       // as the server wrote it; empty for a nested multipart part
  int64_t Size = 0;           // octets; 0 when the server gave NIL
  bool Multipart = false;     // a nested multipart: its parts are not described further
};

class TMlImapMessageParts {
 public:
  size_t Count() const { return items_.size(); }
  TMlImapMessagePart& Add();
  TMlImapMessagePart& Items(size_t index) { return items_[CheckedIndex(index, items_.size())]; }
  const TMlImapMessagePart& Items(size_t index) const { return items_[CheckedIndex(index, items_.size())]; }
  void Clear() { items_.clear(); }

 private:
  std::vector<TMlImapMessagePart> items_;
};

class TMlIMAP4 : public TMlMessageClient {
 public:
  TMlIMAP4();
  ~TMlIMAP4() override;

  const std::string& Username() const { return username_; }
  void SetUsername(std::string value) { username_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }

  char MailBoxSeparator = '/';
  TMlRetrieveOnSelect RetrieveOnSelect = rsDisabled;
  TMlAlertEvent OnAlert;

  TMlIMAP4State ConnectionState() const { return state_; }
  // "Non Authenticated", "Authenticated", "Selected", "Any"; empty for an unexpected disconnection.
  static std::string StateName(TMlIMAP4State state);
  TMlMailBox& MailBox() { return mailBox_; }
  const TMlMailBox& MailBox() const { return mailBox_; }
  // The number in the last command's tag.
  int CommandCount() const { return commandCount_; }

  // Opens the connection when it is not open, reads the greeting and logs in (a PREAUTH
  // greeting needs no log-in). On failure the session is ended by Disconnect and the
  // error raised again.
  void Connect(int timeoutMilliseconds = -1) override;
  // Logs out and closes. Raises EMlClosedSocket "Disconnected." when the connection is not
  // open (it is still cleaned up). After a time-out, an overlong line, a reply over the
  // limit or a failed write it closes without LOGOUT.
  void Disconnect() override;

  // Every mailbox name the server lists, in reply order and as the server writes it.
  bool ListMailBoxes(std::vector<std::string>& names);
  // True and the mailbox filled when the server selects it; false when it refuses (NO).
  bool SelectMailBox(const std::string& name);
  // The header of message n into message.Headers and its fields; false when the server
  // refuses or sends none. EMlEmailParseError of the header fields comes after the whole
  // reply was read, so the session can go on.
  bool RetrieveHeader(int n, TMlMessage& message);
  // The size of message n in octets, -1 when the server gives none.
  int64_t RetrieveMsgSize(int n);
  // The unique identifier of message n (valid with MailBox().UIDValidity), so that a later
  // session can make sure message n is still the same message; false when none came.
  bool RetrieveMsgUID(int n, std::string& uid);
  // One FETCH over the messages first..last for `items`, a parenthesised list of fetch
  // items such as "(UID RFC822.SIZE)". `each` gets, in reply order, the number and the data
  // (name and value pairs) of every FETCH response for a message in that range; a message
  // the server sent nothing for is simply not among them. False when the server refuses
  // (NO); what it sent before refusing is still handed on.
  bool FetchRange(int first, int last, std::string_view items,
                  const std::function<void(int number, const std::vector<TMlImapItem>& data)>& each);
  // FetchRange in two halves, so that the next request can be on its way while the answer
  // to this one is handled: BeginFetchRange sends the FETCH and answers its tag, and
  // EndFetchRange reads that answer as FetchRange does, handing on the messages numbered
  // first..last that arrived before its completion (a caller with several requests out can
  // name their whole span, to keep what a server sends early for a later one). Answers are
  // read in the order their requests went out; nothing else may be sent meanwhile.
  std::string BeginFetchRange(int first, int last, std::string_view items);
  bool EndFetchRange(const std::string& tag, int first, int last,
                     const std::function<void(int number, const std::vector<TMlImapItem>& data)>& each);
  // A header as a fetch gives it (the RFC822.HEADER text) into message.Headers and its
  // fields, as RetrieveHeader does; EMlEmailParseError of the fields comes after every line
  // was taken.
  static void ReadHeaderText(std::string_view text, TMlMessage& message);
  bool StoreFlags(const std::vector<int>& numbers, TMlStoreMethod method, TMlMessageFlags flags);
  bool DeleteMsgs(const std::vector<int>& numbers);
  // EXPUNGE: every message of the selected folder flagged \Deleted goes, whoever flagged it.
  bool ExpungeMailBox();

  // Whether the server names `name` (case ignored) among what it can do in this session.
  // The list comes with the log-in answer where the server sends it there, else from one
  // CAPABILITY command; a server that refuses that command can do nothing extra.
  bool HasCapability(std::string_view name);
  // UID SEARCH DELETED: the UIDs of the selected folder's messages flagged \Deleted. False
  // (and uids empty) when the server refuses.
  bool SearchDeletedUIDs(std::vector<uint64_t>& uids);
  // UID EXPUNGE (UIDPLUS, RFC 4315): only the messages with these UIDs go, and only those
  // of them flagged \Deleted; others flagged \Deleted stay. MailBox().DeletedMsgs filled as
  // by ExpungeMailBox. An empty list sends nothing.
  bool UIDExpungeMailBox(const std::vector<uint64_t>& uids);

  // The decoded text of message n's first body part (the second when the first is empty),
  // read without setting \Seen; false with text empty when there is none.
  bool RetrieveTextPeek2(int n, std::string& text);
  bool RetrieveStructure(int n, TMlImapMessageParts& parts);
  bool UIDRetrieveStructure(const std::string& uid, TMlImapMessageParts& parts);
  // The whole message n, header, body and parts, and its flags.
  bool RetrieveMsg(int n, TMlMessage& message);

 private:
  // Sends "TAG command" and reads the reply; returns its code after checking it against
  // `allowed`. A failed write marks the state UnexpectedlyDisconnected unless the command is
  // a fetch of message data, which leaves the state alone.
  int Command(std::string_view command, const std::vector<int>& allowed, bool dataFetch = false);
  // The halves of Command: the request goes out (its tag answered), and its reply is read.
  std::string SendCommand(std::string_view command, bool dataFetch);
  int ReadCommandReply(const std::string& tag, const std::vector<int>& allowed);
  // One response; a time-out, an overlong line or a reply over the limit leaves the
  // stream at an unknown place and marks the connection spoilt.
  TMlImapResponse ReadResponse(size_t& budget);
  void ReadReply(const std::string& tag);
  void ReadGreeting();
  void CheckState(std::initializer_list<TMlIMAP4State> states) const;
  static void CheckNumber(int n);
  const TMlImapItem* FetchItem(int n, std::string_view name) const;
  void RetrieveOnSelected();

  std::string username_;
  std::string password_;
  TMlIMAP4State state_ = TMlIMAP4State::NonAuthenticated;
  bool spoilt_ = false;  // the stream can no longer be read in step; Disconnect just closes
  int commandCount_ = 0;
  TMlMailBox mailBox_;
  std::vector<TMlImapResponse> responses_;
  TMlImapResponse tagged_;
  // What the server can do in this session; known once the log-in answer or a CAPABILITY
  // command said it.
  std::vector<std::string> capabilities_;
  bool capabilitiesKnown_ = false;
};

// What the responses of one command say. They take only the responses that answer it and
// ignore everything else a server may send in between.

// The value of the item `name` in the FETCH response for message n, nullptr when none of
// the responses has it.
const TMlImapItem* MlImapFetchItem(const std::vector<TMlImapResponse>& responses, int n, std::string_view name);

// The mailbox names of LIST responses in reply order; `separator` becomes the hierarchy
// separator of each line that gives one.
void MlImapReadList(const std::vector<TMlImapResponse>& responses, std::vector<std::string>& names, char& separator);

// The SELECT reply (untagged responses and the tagged one) into the mailbox, which the
// caller has cleared. A count that is no number raises EMlReplyParseError; an [ALERT] text
// goes to `alert`.
void MlImapReadSelect(const std::vector<TMlImapResponse>& responses, const TMlImapResponse& tagged, TMlMailBox& box,
                      const std::function<void(const std::string&)>& alert);

// The message numbers of EXPUNGE responses, in reply order.
std::vector<int> MlImapReadExpunged(const std::vector<TMlImapResponse>& responses);

// The capability names that the responses give, as CAPABILITY data or as a [CAPABILITY ...]
// code of a status response; false when none of them gives a list.
bool MlImapReadCapabilities(const std::vector<TMlImapResponse>& responses, std::vector<std::string>& names);

// The numbers of SEARCH data responses ("* SEARCH 3 7"), in reply order; words that are not
// numbers of 1 or more are left out.
std::vector<uint64_t> MlImapReadSearch(const std::vector<TMlImapResponse>& responses);

// A message set of UIDs ("11,13:15"): ascending, runs written as ranges.
std::string MlImapUIDSet(std::vector<uint64_t> uids);

// Reads a BODYSTRUCTURE value into parts: one part for a single-part message, one per
// top-level part of a multipart one. A size that is not a number raises EMlReplyParseError
// "'%s' is not a valid integer value", showing the structure and the size's place in it.
void MlImapReadBodyStructure(const TMlImapItem& structure, TMlImapMessageParts& parts);

// A text as an IMAP quoted string: double quotes around, a backslash before every double
// quote and backslash. Raises EMlUnsafeArgument for CR, LF and NUL, which no string on a
// command line can carry.
std::string MlImapQuoted(std::string_view text);

// The flags among a list of flag names (unknown names ignored, case ignored).
TMlMessageFlags MlImapFlags(const TMlImapItem& list);

// The flag names of a set, in the order \Answered \Flagged \Deleted \Draft \Seen.
std::string MlImapFlagNames(TMlMessageFlags flags);
