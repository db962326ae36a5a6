#pragma once
// The POP3 client (RFC 1939): log-in with USER/PASS (or APOP), STAT, LIST n, TOP, RETR,
// DELE, and UIDL so that a caller can make sure a message number still names the message
// it means before deleting it. One command at a time, no pipelining.
//
// Threads: the client belongs to the thread that uses it. To break off a blocked exchange
// from another thread call Abort(); the owner's call then fails with EMlNotConnected.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/MlMessageClient.h"

// One entry of a UIDL listing.
struct TMlPOP3UniqueId {
  int MsgNum = 0;
  std::string UniqueId;
  bool operator==(const TMlPOP3UniqueId&) const = default;
};

class TMlPOP3 : public TMlMessageClient {
 public:
  // Numeric codes of a reply.
  static constexpr int kOk = 1;   // "+OK"
  static constexpr int kErr = 2;  // "-ERR"

  TMlPOP3();

  const std::string& Username() const { return username_; }
  void SetUsername(std::string value) { username_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }
  bool APOP() const { return apop_; }
  void SetAPOP(bool on) { apop_ = on; }

  // Opens the connection, reads the greeting and logs in. Any failure after the connection
  // opened closes it again (with "QUIT") and raises the same error; a user name or password
  // holding CR, LF or NUL raises EMlUnsafeArgument before anything is sent.
  void Connect(int timeoutMilliseconds = -1) override;
  // "QUIT" (reply not read) while connected, then closes. Never raises.
  void Disconnect() override;
  // Reads a reply: "+OK" gives kOk, "-ERR" kErr, anything else raises EMlException
  // "Unrecognized POP3 Response Header:"; a code outside `allowedCodes` (when given)
  // raises EMlProtocolReplyError with the server's text.
  int GetResponse(const std::vector<int>& allowedCodes = {}) override;

  // STAT: the number of waiting messages.
  int CheckMessages();
  // LIST n: the size of message n in octets, -1 when the reply carries none.
  int64_t RetrieveMsgSize(int msgNum);
  // TOP n 0: the header lines (every line up to the end line) into `message`.
  bool RetrieveHeader(int msgNum, TMlMessage& message);
  // RETR n: header and body into `message`; false (nothing read) on a negative reply.
  bool Retrieve(int msgNum, TMlMessage& message);
  // DELE n.
  bool Delete(int msgNum);

  // UIDL n: the unique id of message n. False when the server refuses ("-ERR": no UIDL,
  // or no such message) or its answer is not a well-formed id for that number.
  bool RetrieveUIDL(int msgNum, std::string& uniqueId);
  // UIDL: every message's unique id. False when the server refuses; malformed lines are
  // left out, so a message without a usable id is simply missing.
  bool RetrieveUIDLs(std::vector<TMlPOP3UniqueId>& ids);

 protected:
  // TOP n lines: the header and the first `lines` body lines into message.Headers.
  bool RetrieveTop(int msgNum, int lines, TMlMessage& message);

 private:
  std::string username_;
  std::string password_;
  bool apop_ = false;
};

// Sets the reply's numeric code from its code text: kOk for "+OK", kErr for "-ERR" (any
// case); raises EMlReplyParseError "Unrecognized POP3 Response Header:" for anything else.
int MlPOP3ReplyCode(TMlReply& reply);
// The unique-id listing line "n id" (RFC 1939: id of 1 to 70 printable characters).
bool MlParseUidlLine(std::string_view line, TMlPOP3UniqueId& entry);
// The number of messages in a STAT reply's text ("2 320" gives 2); raises EMlReplyParseError
// "'%s' is not a valid integer value" when the first word is not a number.
int MlParseStatText(std::string_view text);
// The size in a LIST n reply's text ("3 1250" gives 1250); -1 when there is none.
int64_t MlParseListText(std::string_view text);
