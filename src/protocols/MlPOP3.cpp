/*
 * Runs a POP3 session and turns the server's replies into counts, sizes, ids and messages. Connect
 * must succeed first, as it reads the greeting and logs in; the other commands then work on that
 * session. GetResponse stores the reply as the last one and gives it a numeric code, and the
 * parsing functions work on its first text line. TOP, RETR and UIDL without a number are followed
 * by more lines, which must be read to the end line before another command is sent, or they would
 * be taken for its reply.
 */
#include "protocols/MlPOP3.h"

#include <algorithm>
#include <climits>

#include "protocols/MlHash.h"
#include "protocols/MlUtils.h"

using namespace ml;

namespace {

std::string FirstTextLine(const TMlReply& reply) { return reply.TextLines.empty() ? std::string() : reply.TextLines[0]; }

}  // namespace

int MlParseStatText(std::string_view text) {
  if (text.empty()) return 0;
  size_t blank = text.find(' ');
  std::string_view word = blank == std::string_view::npos ? std::string_view() : text.substr(0, blank);
  auto value = ParseInt(word);
  // The range is tested before the narrowing cast, so a count such as 3000000000 raises an error
  // instead of turning into a different int.
  if (!value || *value < INT_MIN || *value > INT_MAX)
    throw EMlReplyParseError("'" + std::string(word) + "' is not a valid integer value", text, 0);
  return static_cast<int>(*value);
}

int64_t MlParseListText(std::string_view text) {
  if (text.empty()) return -1;
  size_t blank = text.find(' ');
  // Without a blank the whole text is taken as the size. Text that does not parse gives -1 here,
  // where the STAT count raises.
  std::string_view size = blank == std::string_view::npos ? text : text.substr(blank + 1);
  return ParseInt(size).value_or(-1);
}

// Callers must ignore `entry` when this returns false: "0 abc" fills it in and fails only at the
// last test.
bool MlParseUidlLine(std::string_view line, TMlPOP3UniqueId& entry) {
  line = Trim(line);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view number = line.substr(0, blank);
  std::string_view id = Trim(line.substr(blank + 1));
  // Nine digits at most keep the number within an int, so the cast below cannot overflow.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  if (id.empty() || id.size() > 70) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  entry.MsgNum = static_cast<int>(*ParseInt(number));
  entry.UniqueId = std::string(id);
  return entry.MsgNum > 0;
}

TMlPOP3::TMlPOP3() { SetPort(110); }

int MlPOP3ReplyCode(TMlReply& reply) {
  if (SameText(reply.CodeText, "+OK")) {
    reply.NumericCode = TMlPOP3::kOk;
  } else if (SameText(reply.CodeText, "-ERR")) {
    reply.NumericCode = TMlPOP3::kErr;
  } else {
    // Cleared before the throw, so a caller that catches the error finds no valid code in the
    // reply.
    reply.NumericCode = 0;
    // The status line again: its first four characters were the code, the text came after.
    std::string line = reply.CodeText;
    if (!reply.TextLines.empty() && !reply.TextLines.front().empty()) {
      line.resize(std::max<size_t>(line.size(), 4), ' ');
      line += reply.TextLines.front();
    }
    throw EMlReplyParseError("Unrecognized POP3 Response Header:\n\"" + reply.Text() + "\"", line, 0);
  }
  return reply.NumericCode;
}

int TMlPOP3::GetResponse(const std::vector<int>& allowedCodes) {
  TMlReply& reply = LastReply();
  reply = ReadReply();
  MlPOP3ReplyCode(reply);
  CheckResponse(allowedCodes);
  return reply.NumericCode;
}

void TMlPOP3::Connect(int timeoutMilliseconds) {
  // Checked before anything is sent, so a bad name never reaches the server.
  CheckCommandText(username_);
  CheckCommandText(password_);
  TMlMessageClient::Connect(timeoutMilliseconds);
  try {
    // The greeting arrives unasked. Left unread, it would pass for the reply to the first command.
    GetResponse({kOk});
    if (apop_) {
      const std::string greeting = FirstTextLine(LastReply());
      size_t open = greeting.find('<');
      // The search for ">" starts at the "<", so an earlier ">" does not count. "ready
      // <12.3@mail>" has them at 6 and 16, which gives the 11 characters "<12.3@mail>"; the
      // brackets are part of what is hashed.
      size_t close = open == std::string::npos ? open : greeting.find('>', open);
      if (close == std::string::npos) throw EMlException("Server do not support APOP (no timestamp)");
      const std::string timestamp = greeting.substr(open, close - open + 1);
      SendCommand("APOP " + username_ + " " + TMlHashMessageDigest5().AsHex(timestamp + password_), {kOk});
    } else {
      SendCommand("USER " + username_, {kOk});
      SendCommand("PASS " + password_, {kOk});
    }
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMlPOP3::Disconnect() {
  if (Connected()) {
    try {
      WriteLn("QUIT");
    } catch (...) {
      // The connection is going anyway.
    }
  }
  TMlMessageClient::Disconnect();
}

int TMlPOP3::CheckMessages() {
  SendCommand("STAT", {kOk});
  return MlParseStatText(FirstTextLine(LastReply()));
}

int64_t TMlPOP3::RetrieveMsgSize(int msgNum) {
  SendCommand("LIST " + std::to_string(msgNum), {kOk});
  return MlParseListText(FirstTextLine(LastReply()));
}

bool TMlPOP3::RetrieveTop(int msgNum, int lines, TMlMessage& message) {
  SendCommand("TOP " + std::to_string(msgNum) + " " + std::to_string(lines), {kOk});
  // The end line is named as terminator because the blank line after the header would otherwise
  // stop the reading and leave the rest of the reply on the connection.
  ReceiveHeader(message, ".");
  return true;
}

bool TMlPOP3::RetrieveHeader(int msgNum, TMlMessage& message) { return RetrieveTop(msgNum, 0, message); }

bool TMlPOP3::Retrieve(int msgNum, TMlMessage& message) {
  // No allowed codes are passed, so "-ERR" comes back as a result and not as an exception.
  if (SendCommand("RETR " + std::to_string(msgNum)) != kOk) return false;
  // A header that ends at the end line has no body after it.
  if (ReceiveHeader(message).empty()) ReceiveBody(message);
  return true;
}

bool TMlPOP3::Delete(int msgNum) {
  SendCommand("DELE " + std::to_string(msgNum), {kOk});
  return true;
}

bool TMlPOP3::RetrieveUIDL(int msgNum, std::string& uniqueId) {
  uniqueId.clear();
  if (SendCommand("UIDL " + std::to_string(msgNum)) != kOk) return false;
  TMlPOP3UniqueId entry;
  // The number is compared as well: an answer "5 abc" to a question about message 4 is no proof of
  // which message the id belongs to.
  if (!MlParseUidlLine(FirstTextLine(LastReply()), entry) || entry.MsgNum != msgNum) return false;
  uniqueId = std::move(entry.UniqueId);
  return true;
}

bool TMlPOP3::RetrieveUIDLs(std::vector<TMlPOP3UniqueId>& ids) {
  ids.clear();
  if (SendCommand("UIDL") != kOk) return false;
  // True with an empty list means that no usable entry was listed; false means that the server
  // refused.
  for (const std::string& line : Capture(".")) {
    TMlPOP3UniqueId entry;
    if (MlParseUidlLine(line, entry)) ids.push_back(std::move(entry));
  }
  return true;
}
