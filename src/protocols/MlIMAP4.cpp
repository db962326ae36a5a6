/*
 * Runs an IMAP4 client session: it sends tagged commands, collects the untagged responses up to
 * the tagged one, and turns them into mailbox data, messages and part lists. The free MlImap
 * functions only interpret parsed responses, while the TMlIMAP4 methods build the commands and
 * pass `responses_` to them. Each command replaces `responses_` and `tagged_`, so results must be
 * read or copied before the next one. `state_` decides which commands are allowed, in the order
 * Connect, SelectMailBox, then the message commands. `spoilt_` marks a connection whose stream can
 * no longer be followed; Disconnect then skips LOGOUT and Connect opens a new one.
 */
#include "protocols/MlIMAP4.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "protocols/MlCoder.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlUtils.h"

namespace {

constexpr std::string_view kNumberInvalid = "Number passed as parameter is invalid, must be 1 or greater";
constexpr std::string_view kUnrecognized = "Unrecognized IMAP4 Response Header.";

struct FlagName {
  TMlMessageFlags Flag;
  std::string_view Name;
};
constexpr FlagName kFlagNames[] = {{mfAnswered, "\\Answered"}, {mfFlagged, "\\Flagged"}, {mfDeleted, "\\Deleted"},
                                   {mfDraft, "\\Draft"},       {mfSeen, "\\Seen"},       {mfRecent, "\\Recent"}};

// A response the client cannot take: the reply error with the response and the place of
// the word at fault, `at` bytes into the response's line after its tag.
[[noreturn]] void Unrecognized(const TMlImapResponse& response, size_t at) {
  const std::string line = MlImapResponseText(response);
  // The tag and one blank come before the part that `at` counts in: for tag "C5" and `at` 0 the
  // place is 3.
  throw EMlReplyParseError(std::string(kUnrecognized), line, response.Tag.size() + 1 + at);
}

// The code of a status word as the server must write it (upper case).
int ClassifyStatus(const TMlImapResponse& response) {
  // The comparison is exact, so "Ok" is refused like an unknown word.
  const std::string& word = response.Status;
  if (word == "OK") return kImapOK;
  if (word == "NO") return kImapNO;
  if (word == "BAD") return kImapBAD;
  if (word == "PREAUTH") return kImapPREAUTH;
  if (word == "BYE") return kImapBYE;
  if (word == "+") return kImapContinue;
  Unrecognized(response, 0);
}

// A word that should be a number and is not: the conversion error, with the response (or
// the item) that holds it and the word's place in there.
[[noreturn]] void NotANumber(std::string_view shown, const std::string& input, size_t position) {
  throw EMlReplyParseError("'" + std::string(shown) + "' is not a valid integer value", input, position);
}

// A whole decimal number of the server as an int; `word` is one of `response`'s items (or
// null for a word the response lacks).
int ToInt(const TMlImapResponse& response, const TMlImapItem* word) {
  // A missing word and a list are both treated as empty text, so one path reports them.
  const std::string text = word && !word->IsList() ? word->Text : std::string();
  std::optional<int64_t> value = ml::ParseInt(text);
  // Parsing in 64 bits lets a number such as 3000000000 be recognised and refused instead of being
  // cut down to an int.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    size_t position = 0;
    const std::string line = MlImapResponseText(response, word, &position);
    NotANumber(text, line, position);
  }
  return static_cast<int>(*value);
}

// The text of a status response after its status word: what a reply error shows.
std::string StatusLineText(const TMlImapResponse& response) {
  std::string_view line = response.Line;
  if (response.IsContinuation()) return std::string(line);
  // The minimum keeps the cut inside the line, as remove_prefix beyond the end is undefined.
  line.remove_prefix(std::min(line.size(), response.Status.size()));
  return std::string(ml::Trim(line));
}

// The lines of a literal, as a line source: once at the end it gives one empty line (the
// end of a header that has no body), then raises like a closed connection.
class LiteralLines : public TMlLineSource {
 public:
  explicit LiteralLines(std::string_view data) : data_(data) {}
  std::string ReadLn() override {
    if (pos_ >= data_.size()) {
      if (endSeen_) throw EMlClosedSocket(kConnectionClosedGracefully);
      endSeen_ = true;
      return {};
    }
    size_t lf = data_.find('\n', pos_);
    // A last line without a line feed reaches to the end of the data. Only the CR directly before
    // the line end is dropped; others stay in the line.
    size_t end = lf == std::string_view::npos ? data_.size() : lf;
    size_t next = lf == std::string_view::npos ? data_.size() : lf + 1;
    if (end > pos_ && data_[end - 1] == '\r') --end;
    std::string line(data_.substr(pos_, end - pos_));
    pos_ = next;
    return line;
  }
  // The data not yet read. Header loops test it to stop before the extra empty line, and
  // RetrieveMsg takes the body from it.
  std::string_view Rest() const { return data_.substr(std::min(pos_, data_.size())); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool endSeen_ = false;
};

// One part of the body structure `structure` (which an error shows).
TMlImapMessagePart ReadPart(const TMlImapItem& part, const TMlImapItem& structure) {
  TMlImapMessagePart result;
  const std::vector<TMlImapItem>& items = part.Items;
  if (!items.empty() && items.front().IsList()) {
    // A multipart inside the multipart: its own parts are not described further.
    result.BodyType = "multipart";
    result.Multipart = true;
    for (const TMlImapItem& item : items) {
      if (!item.IsList()) {
        // The first item that is not a list ends the nested parts and holds the subtype.
        if (item.IsText()) result.BodySubType = item.Text;
        break;
      }
    }
    return result;
  }
  auto text = [&](size_t index) -> std::string {
    // An index past the end or an item that is not text gives "", so short part descriptions are
    // accepted.
    return index < items.size() && items[index].IsText() ? items[index].Text : std::string();
  };
  result.BodyType = text(0);
  result.BodySubType = text(1);
  result.Encoding = text(5);
  // The size is the seventh field of a part; when it is absent or NIL, Size keeps its initial
  // value.
  if (items.size() > 6 && !items[6].IsNil()) {
    const TMlImapItem& size = items[6];
    std::string shown = size.IsList() ? "(...)" : size.Text;
    std::optional<int64_t> value = size.IsList() ? std::nullopt : ml::ParseInt(size.Text);
    if (!value || *value < 0) {
      size_t position = 0;
      // The place is searched in the whole structure, not in this part, so the error shows the
      // size where the server wrote it.
      const std::string text = MlImapItemText(structure, &size, &position);
      NotANumber(shown, text, position);
    }
    result.Size = *value;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------

TMlMessageItem& TMlMessageCollection::Add() {
  // Each item is allocated on its own, so the returned reference stays valid when later calls of
  // Add grow the list.
  items_.push_back(std::make_unique<TMlMessageItem>());
  return *items_.back();
}

void TMlMailBox::Clear() {
  Name.clear();
  TotalMsgs = RecentMsgs = FirstUnseenMsg = 0;
  UIDValidity.clear();
  UIDNext.clear();
  Flags = ChangeableFlags = 0;
  // A cleared mailbox counts as read-only until a READ-WRITE code says otherwise.
  State = msReadOnly;
  DeletedMsgs.clear();
  MessageList.Clear();
}

TMlImapMessagePart& TMlImapMessageParts::Add() {
  items_.emplace_back();
  return items_.back();
}

std::string MlImapQuoted(std::string_view text) {
  // The check comes first because the loop escapes only quotes and backslashes and passes
  // everything else on. The text a"b\c becomes "a\"b\\c".
  TMlMessageClient::CheckCommandText(text);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

TMlMessageFlags MlImapFlags(const TMlImapItem& list) {
  TMlMessageFlags flags = 0;
  for (const TMlImapItem& item : list.Items) {
    // Only atoms can be flags. An atom that is not in kFlagNames adds no bit, so a server's own
    // keywords are dropped.
    if (item.Kind != TMlImapItem::ikAtom) continue;
    for (const FlagName& name : kFlagNames) {
      if (ml::SameText(item.Text, name.Name)) flags |= name.Flag;
    }
  }
  return flags;
}

std::string MlImapFlagNames(TMlMessageFlags flags) {
  std::string names;
  for (const FlagName& name : kFlagNames) {
    // \Recent is left out because only the server may set it; sending it in a STORE would be an
    // error.
    if (name.Flag == mfRecent || !(flags & name.Flag)) continue;
    if (!names.empty()) names += ' ';
    names += name.Name;
  }
  return names;
}

// The parts are added in the server's order, so the part at index i is section i + 1, which
// RetrieveTextPeek2 relies on. A message that is not a multipart gives exactly one part.
void MlImapReadBodyStructure(const TMlImapItem& structure, TMlImapMessageParts& parts) {
  const std::vector<TMlImapItem>& items = structure.Items;
  if (!items.empty() && items.front().IsList()) {
    for (const TMlImapItem& item : items) {
      if (!item.IsList()) break;  // the multipart subtype follows the parts
      parts.Add() = ReadPart(item, structure);
    }
  } else {
    parts.Add() = ReadPart(structure, structure);
  }
}

// The result points into `responses`, so it is valid only while that vector is unchanged. Null
// means that no FETCH response for message `n` carries the item.
const TMlImapItem* MlImapFetchItem(const std::vector<TMlImapResponse>& responses, int n, std::string_view name) {
  for (const TMlImapResponse& response : responses) {
    const std::vector<TMlImapItem>& items = response.Items;
    // The response "* 3 FETCH (UID 7)" has the items 3, FETCH and a list; other untagged responses
    // may stand between such lines.
    if (items.size() < 3 || !items[1].IsAtom("FETCH") || !items[2].IsList()) continue;
    if (ml::ParseInt(items[0].Text) != std::optional<int64_t>(n)) continue;
    const std::vector<TMlImapItem>& data = items[2].Items;
    // FETCH data are name and value pairs.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i].IsAtom(name)) return &data[i + 1];
    }
  }
  return nullptr;
}

void MlImapReadList(const std::vector<TMlImapResponse>& responses, std::vector<std::string>& names, char& separator) {
  for (const TMlImapResponse& response : responses) {
    const std::vector<TMlImapItem>& items = response.Items;
    // LIST (attributes) separator name
    if (items.size() < 4 || !items[0].IsAtom("LIST")) continue;
    // NIL or an empty string leaves `separator` as it was, so with several mailboxes the last one
    // that states a separator decides.
    if (items[2].Kind == TMlImapItem::ikString && !items[2].Text.empty()) separator = items[2].Text.front();
    if (items[3].IsText()) names.push_back(items[3].Text);
  }
}

// Fills `box` from the replies to SELECT without clearing it first, so the caller has to empty it.
// Numbers that cannot be read raise and leave `box` partly filled.
void MlImapReadSelect(const std::vector<TMlImapResponse>& responses, const TMlImapResponse& tagged, TMlMailBox& box,
                      const std::function<void(const std::string&)>& alert) {
  auto statusCode = [&](const TMlImapResponse& response) {
    const std::string& code = response.Code;
    auto firstArg = [&]() -> std::string {
      return response.CodeArgs.empty() || response.CodeArgs.front().IsList() ? std::string()
                                                                              : response.CodeArgs.front().Text;
    };
    auto firstArgItem = [&]() -> const TMlImapItem* {
      return response.CodeArgs.empty() ? nullptr : &response.CodeArgs.front();
    };
    if (code == "UIDVALIDITY") {
      box.UIDValidity = firstArg();
    } else if (code == "UIDNEXT") {
      box.UIDNext = firstArg();
    } else if (code == "UNSEEN") {
      // ToInt also takes the null of a missing argument and reports it with the response.
      box.FirstUnseenMsg = ToInt(response, firstArgItem());
    } else if (code == "PERMANENTFLAGS") {
      // Without a list the flags stay as they were, which after Clear means that none can be
      // changed.
      if (!response.CodeArgs.empty() && response.CodeArgs.front().IsList()) {
        box.ChangeableFlags = MlImapFlags(response.CodeArgs.front());
      }
    } else if (code == "READ-WRITE") {
      box.State = msReadWrite;
    } else if (code == "READ-ONLY") {
      box.State = msReadOnly;
    } else if (code == "ALERT") {
      if (!response.Text.empty() && alert) alert(response.Text);
    }
  };
  for (const TMlImapResponse& response : responses) {
    if (response.IsStatus()) {
      statusCode(response);
      continue;
    }
    const std::vector<TMlImapItem>& items = response.Items;
    if (items.size() < 2) continue;
    if (items[1].IsAtom("EXISTS")) {
      // The count stands before the word, as in "* 23 EXISTS".
      box.TotalMsgs = ToInt(response, &items[0]);
    } else if (items[1].IsAtom("RECENT")) {
      box.RecentMsgs = ToInt(response, &items[0]);
    } else if (items[0].IsAtom("FLAGS") && items[1].IsList()) {
      box.Flags = MlImapFlags(items[1]);
    }
  }
  // The tagged response is handled last, so its READ-ONLY or READ-WRITE code overrides one from an
  // untagged line.
  statusCode(tagged);
}

// The numbers are kept in the server's order, with repeats. Each removal moves the later messages
// down by one, so deleting messages 3 and 4 may be reported as 3, 3.
std::vector<int> MlImapReadExpunged(const std::vector<TMlImapResponse>& responses) {
  std::vector<int> numbers;
  for (const TMlImapResponse& response : responses) {
    if (response.Items.size() >= 2 && response.Items[1].IsAtom("EXPUNGE"))
      numbers.push_back(ToInt(response, &response.Items[0]));
  }
  return numbers;
}

// When several responses carry a list, the last one replaces the earlier ones. Without such a list
// the result is false and `names` is untouched.
bool MlImapReadCapabilities(const std::vector<TMlImapResponse>& responses, std::vector<std::string>& names) {
  bool found = false;
  auto take = [&](const std::vector<TMlImapItem>& items, size_t from) {
    found = true;
    names.clear();
    for (size_t i = from; i < items.size(); ++i)
      if (items[i].Kind == TMlImapItem::ikAtom && !items[i].IsNil()) names.push_back(items[i].Text);
  };
  for (const TMlImapResponse& response : responses) {
    if (response.IsStatus()) {
      if (response.Code == "CAPABILITY") take(response.CodeArgs, 0);
    } else if (!response.Items.empty() && response.Items[0].IsAtom("CAPABILITY")) {
      // Starting at 1 skips the word CAPABILITY itself; in a response code that word is not among
      // the arguments.
      take(response.Items, 1);
    }
  }
  return found;
}

std::vector<uint64_t> MlImapReadSearch(const std::vector<TMlImapResponse>& responses) {
  std::vector<uint64_t> numbers;
  for (const TMlImapResponse& response : responses) {
    const std::vector<TMlImapItem>& items = response.Items;
    if (items.empty() || !items[0].IsAtom("SEARCH")) continue;
    for (size_t i = 1; i < items.size(); ++i) {
      if (items[i].Kind != TMlImapItem::ikAtom) continue;
      std::optional<int64_t> value = ml::ParseInt(items[i].Text);
      // Words that are not numbers of at least 1 are passed over without an error, and the numbers
      // of several SEARCH lines are joined.
      if (value && *value >= 1) numbers.push_back(static_cast<uint64_t>(*value));
    }
  }
  return numbers;
}

// Writes the numbers as an IMAP set with runs shortened: 7, 3, 4, 5, 4 become "3:5,7". The
// argument is a copy, so sorting leaves the caller's list alone. An empty list gives "", which is
// not a valid set, so callers must test for it.
std::string MlImapUIDSet(std::vector<uint64_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string set;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += std::to_string(uids[i]);
    // A run of one number has j equal to i and is written without a colon.
    if (j > i) set += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return set;
}

// ---------------------------------------------------------------------------------------

TMlIMAP4::TMlIMAP4() { SetPort(143); }

TMlIMAP4::~TMlIMAP4() {
  // Disconnect raises when there is no connection, hence the test; other errors are swallowed
  // because a destructor must not throw.
  if (Connected()) {
    try {
      Disconnect();
    } catch (...) {
      // The session ends with the object; a server that is gone changes nothing.
    }
  }
}

std::string TMlIMAP4::StateName(TMlIMAP4State state) {
  switch (state) {
    case TMlIMAP4State::Any: return "Any";
    case TMlIMAP4State::NonAuthenticated: return "Non Authenticated";
    case TMlIMAP4State::Authenticated: return "Authenticated";
    case TMlIMAP4State::Selected: return "Selected";
    case TMlIMAP4State::UnexpectedlyDisconnected: break;
  }
  return {};
}

void TMlIMAP4::CheckState(std::initializer_list<TMlIMAP4State> states) const {
  for (TMlIMAP4State s : states)
    if (s == state_) return;
  throw EMlConnectionStateError("Unable to execute command, wrong connection state;Current connection state: " +
                                StateName(state_) + ".");
}

void TMlIMAP4::CheckNumber(int n) {
  if (n < 1) throw EMlNumberInvalid(std::string(kNumberInvalid));
}

int TMlIMAP4::Command(std::string_view command, const std::vector<int>& allowed, bool dataFetch) {
  // Sending and reading are separate steps so that BeginFetchRange and EndFetchRange can use each
  // on its own.
  return ReadCommandReply(SendCommand(command, dataFetch), allowed);
}

std::string TMlIMAP4::SendCommand(std::string_view command, bool dataFetch) {
  // The number rises before the write, so a failed send uses up its tag and no later command can
  // be confused with it.
  ++commandCount_;
  std::string tag = "C" + std::to_string(commandCount_);
  std::string line;
  line.reserve(tag.size() + 1 + command.size() + 2);
  line.append(tag).append(" ").append(command);
  CheckCommandText(line);
  // Checked above, so the line goes out with its CR LF in one write.
  line.append("\r\n");
  try {
    Write(line);
  } catch (...) {
    // A failed data fetch leaves the state as it was, but `spoilt_` is set in both cases because
    // part of the line may have gone out.
    if (!dataFetch) state_ = TMlIMAP4State::UnexpectedlyDisconnected;
    spoilt_ = true;
    throw;
  }
  return tag;
}

int TMlIMAP4::ReadCommandReply(const std::string& tag, const std::vector<int>& allowed) {
  ReadReply(tag);
  CheckResponse(allowed);
  return LastReply().NumericCode;
}

// `budget` is passed by reference through all responses of one reply, so the limit applies to
// their total and not to each one.
TMlImapResponse TMlIMAP4::ReadResponse(size_t& budget) {
  TMlConnectionLineSource source(*this);
  TMlImapResponseReader reader(source);
  try {
    return reader.Read(budget);
  } catch (const EMlException& e) {
    // A time-out or a line or reply beyond its limit leaves the stream inside a response:
    // nothing more can be read from this connection.
    if (dynamic_cast<const EMlReadTimeout*>(&e) || dynamic_cast<const EMlReadLnMaxLineLengthExceeded*>(&e) ||
        dynamic_cast<const EMlCaptureLimitExceeded*>(&e))
      spoilt_ = true;
    throw;
  }
}

void TMlIMAP4::ReadReply(const std::string& tag) {
  // The untagged responses and the tagged one are one reply, bounded in time as a whole.
  TKXReplyTime replyTime(*this);
  // This invalidates pointers that FetchItem returned for the previous command.
  responses_.clear();
  size_t budget = MaxCaptureSize();
  for (;;) {
    TMlImapResponse response = ReadResponse(budget);
    if (response.IsUntagged()) {
      responses_.push_back(std::move(response));
      continue;
    }
    // The tag must be this command's own: "C1" is not answered by "C12".
    if (!response.IsContinuation() && !ml::SameText(response.Tag, tag)) {
      throw EMlReplyParseError(std::string(kUnrecognized), MlImapResponseText(response), 0);
    }
    tagged_ = std::move(response);
    break;
  }
  TMlReply& reply = LastReply();
  reply.TextLines.clear();
  for (const TMlImapResponse& response : responses_) reply.TextLines.push_back(response.Line);
  // The tagged text comes last, after one line for each untagged response.
  reply.TextLines.push_back(StatusLineText(tagged_));
  reply.CodeText = tagged_.Status;
  // ClassifyStatus may raise, so it runs when the reply already holds the server's text.
  reply.NumericCode = ClassifyStatus(tagged_);
}

void TMlIMAP4::ReadGreeting() {
  TKXReplyTime replyTime(*this);
  responses_.clear();
  size_t budget = MaxCaptureSize();
  TMlImapResponse greeting = ReadResponse(budget);
  // A greeting is one untagged status response. No command has been sent, so there is no tag to
  // wait for.
  if (!greeting.IsUntagged()) throw EMlReplyParseError(std::string(kUnrecognized), MlImapResponseText(greeting), 0);
  if (!greeting.IsStatus()) Unrecognized(greeting, 0);
  TMlReply& reply = LastReply();
  reply.CodeText = "* " + greeting.Status;
  reply.TextLines = {StatusLineText(greeting)};
  reply.NumericCode = ClassifyStatus(greeting);
  // The greeting is moved only after its last use above. It is kept as `tagged_` because Connect
  // reads a PREAUTH greeting's capabilities from there.
  tagged_ = std::move(greeting);
  CheckResponse({kImapOK, kImapPREAUTH});
}

void TMlIMAP4::Connect(int timeoutMilliseconds) {
  state_ = TMlIMAP4State::NonAuthenticated;
  capabilities_.clear();
  capabilitiesKnown_ = false;
  if (!Connected() || spoilt_) {
    // A connection that the server or an abort ended is freed before a new one opens.
    TKXLineConnection::Disconnect();
    spoilt_ = false;
    TMlMessageClient::Connect(timeoutMilliseconds);
  }
  try {
    ReadGreeting();
    // Tags start again at C1 for each session.
    commandCount_ = 0;
    // PREAUTH means the server already knows the user, so no LOGIN is sent.
    if (LastReply().NumericCode == kImapOK) {
      std::string login = "LOGIN " + MlImapQuoted(username_);
      if (!password_.empty()) login += " " + MlImapQuoted(password_);
      Command(login, {kImapOK});
    }
    // What the server can do once logged in, where its answer says it (a greeting's list
    // may change with the log-in, so only a PREAUTH greeting's counts).
    responses_.push_back(tagged_);
    // Without a list this stays false, and HasCapability asks the server when it is first called.
    // After PREAUTH `responses_` holds the greeting alone, since ReadGreeting emptied it.
    capabilitiesKnown_ = MlImapReadCapabilities(responses_, capabilities_);
    state_ = TMlIMAP4State::Authenticated;
  } catch (...) {
    // A refused greeting or log-in closes the connection, so a failed Connect leaves no half-open
    // session.
    Disconnect();
    throw;
  }
}

void TMlIMAP4::Disconnect() {
  if (!Connected()) {
    // Even without a live connection the base class gets the chance to release what is left,
    // before the caller is told by an exception.
    TKXLineConnection::Disconnect();
    state_ = TMlIMAP4State::NonAuthenticated;
    throw EMlClosedSocket("Disconnected.");
  }
  if (spoilt_) {
    // The server stalled or sent what we do not read further: no LOGOUT that would only
    // wait for another time-out, the connection just closes.
    TKXLineConnection::Disconnect();
    spoilt_ = false;
    state_ = TMlIMAP4State::NonAuthenticated;
    return;
  }
  try {
    Command("LOGOUT", {kImapOK});
  } catch (...) {
    // A failed LOGOUT still closes the connection and resets the state; only then does the error
    // go on.
    TKXLineConnection::Disconnect();
    state_ = TMlIMAP4State::NonAuthenticated;
    throw;
  }
  TKXLineConnection::Disconnect();
  state_ = TMlIMAP4State::NonAuthenticated;
}

const TMlImapItem* TMlIMAP4::FetchItem(int n, std::string_view name) const {
  // The pointer leads into `responses_` and is lost with the next command.
  return MlImapFetchItem(responses_, n, name);
}

bool TMlIMAP4::ListMailBoxes(std::vector<std::string>& names) {
  CheckState({TMlIMAP4State::Authenticated, TMlIMAP4State::Selected});
  // Cleared before the command, because MlImapReadList only appends and a refused LIST should not
  // leave old names.
  names.clear();
  Command("LIST \"\" *", {kImapOK});
  MlImapReadList(responses_, names, MailBoxSeparator);
  return true;
}

bool TMlIMAP4::SelectMailBox(const std::string& name) {
  CheckState({TMlIMAP4State::Authenticated, TMlIMAP4State::Selected});
  if (Command("SELECT " + MlImapQuoted(name), {kImapOK, kImapNO}) != kImapOK) {
    // A SELECT answered with NO also ends the earlier selection on the server, so the state goes
    // back to Authenticated.
    state_ = TMlIMAP4State::Authenticated;
    return false;
  }
  // Emptied only after an OK; MlImapReadSelect sets just what the server mentions, and values of
  // the previous mailbox would otherwise remain.
  mailBox_.Clear();
  MlImapReadSelect(responses_, tagged_, mailBox_, [this](const std::string& text) {
    if (OnAlert) OnAlert(*this, text);
  });
  mailBox_.Name = name;
  // The state has to be Selected before RetrieveOnSelected, whose fetches check for it.
  state_ = TMlIMAP4State::Selected;
  RetrieveOnSelected();
  return true;
}

void TMlIMAP4::RetrieveOnSelected() {
  if (RetrieveOnSelect == rsDisabled) return;
  for (int n = 1; n <= mailBox_.TotalMsgs; ++n) {
    // The item is added before the fetch, so message n sits at index n - 1. When a fetch is
    // refused the loop ends and its item stays in the list.
    TMlMessageItem& item = mailBox_.MessageList.Add();
    bool read = RetrieveOnSelect == rsHeaders ? RetrieveHeader(n, item.Msg) : RetrieveMsg(n, item.Msg);
    if (!read) break;
  }
}

bool TMlIMAP4::RetrieveHeader(int n, TMlMessage& message) {
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  if (Command("FETCH " + std::to_string(n) + " (RFC822.HEADER)", {kImapOK, kImapNO}, true) != kImapOK) return false;
  const TMlImapItem* header = FetchItem(n, "RFC822.HEADER");
  if (!header || !header->IsText()) return false;
  message.Headers.Clear();
  LiteralLines lines(header->Text);
  while (!lines.Rest().empty()) {
    std::string line = lines.ReadLn();
    // Dropping empty lines removes the blank line that ends the header text.
    if (!line.empty()) message.Headers.Add(std::move(line));
  }
  message.ProcessHeaders();
  return true;
}

int64_t TMlIMAP4::RetrieveMsgSize(int n) {
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  // A refusal, a missing item and a size that is not a number all give -1; a wrong `n` or state
  // raises instead.
  if (Command("FETCH " + std::to_string(n) + " (RFC822.SIZE)", {kImapOK, kImapNO}) != kImapOK) return -1;
  const TMlImapItem* size = FetchItem(n, "RFC822.SIZE");
  if (!size || size->Kind != TMlImapItem::ikAtom) return -1;
  std::optional<int64_t> value = ml::ParseInt(size->Text);
  return value && *value >= 0 ? *value : -1;
}

bool TMlIMAP4::RetrieveMsgUID(int n, std::string& uid) {
  // Cleared before the checks, so `uid` is also empty when one of them raises.
  uid.clear();
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  if (Command("FETCH " + std::to_string(n) + " (UID)", {kImapOK, kImapNO}) != kImapOK) return false;
  const TMlImapItem* item = FetchItem(n, "UID");
  if (!item || item->Kind != TMlImapItem::ikAtom) return false;
  std::optional<int64_t> value = ml::ParseInt(item->Text);
  if (!value || *value < 1) return false;
  // Written from the parsed number, so the caller gets plain decimal digits.
  uid = std::to_string(*value);
  return true;
}

bool TMlIMAP4::FetchRange(int first, int last, std::string_view items,
                          const std::function<void(int number, const std::vector<TMlImapItem>& data)>& each) {
  return EndFetchRange(BeginFetchRange(first, last, items), first, last, each);
}

// Sends the FETCH without waiting, so the caller can work while the server answers. The returned
// tag belongs to EndFetchRange. Replies must be read in the order the commands were sent, because
// ReadReply raises on a tag other than the one it was given.
std::string TMlIMAP4::BeginFetchRange(int first, int last, std::string_view items) {
  CheckNumber(first);
  CheckNumber(last);
  CheckState({TMlIMAP4State::Selected});
  return SendCommand("FETCH " + std::to_string(first) + ":" + std::to_string(last) + " " + std::string(items), true);
}

bool TMlIMAP4::EndFetchRange(const std::string& tag, int first, int last,
                             const std::function<void(int number, const std::vector<TMlImapItem>& data)>& each) {
  const bool ok = ReadCommandReply(tag, {kImapOK, kImapNO}) == kImapOK;
  // IMAP reads 9:5 like 5:9, so the bounds are sorted before the filter.
  const int low = std::min(first, last), high = std::max(first, last);
  for (const TMlImapResponse& response : responses_) {
    const std::vector<TMlImapItem>& parts = response.Items;
    if (parts.size() < 3 || !parts[1].IsAtom("FETCH") || !parts[2].IsList()) continue;
    const std::optional<int64_t> number = ml::ParseInt(parts[0].Text);
    // A server may report changes of other messages at any time; those FETCH responses are not
    // part of this range.
    if (!number || *number < low || *number > high) continue;
    // The data are references into `responses_`, so `each` must copy what it keeps and must not
    // run a command on this object. It is called for data that came before a NO as well.
    each(static_cast<int>(*number), parts[2].Items);
  }
  return ok;
}

// Does for a header text already at hand, such as one delivered by FetchRange, what RetrieveHeader
// does for a fetched one. The earlier headers of `message` are dropped.
void TMlIMAP4::ReadHeaderText(std::string_view text, TMlMessage& message) {
  message.Headers.Clear();
  LiteralLines lines(text);
  while (!lines.Rest().empty()) {
    std::string line = lines.ReadLn();
    if (!line.empty()) message.Headers.Add(line);
  }
  message.ProcessHeaders();
}

bool TMlIMAP4::StoreFlags(const std::vector<int>& numbers, TMlStoreMethod method, TMlMessageFlags flags) {
  // A STORE without numbers is not a valid command, so an empty list ends here, before the state
  // is checked.
  if (numbers.empty()) return false;
  std::string set;
  for (int number : numbers) {
    if (!set.empty()) set += ',';
    set += std::to_string(number);
  }
  // SILENT asks the server not to send the new flags back.
  std::string_view item = method == smReplace ? "FLAGS.SILENT" : method == smAdd ? "+FLAGS.SILENT" : "-FLAGS.SILENT";
  CheckState({TMlIMAP4State::Selected});
  // Messages 2 and 5 with smAdd and mfDeleted give "STORE 2,5 +FLAGS.SILENT (\Deleted)".
  std::string command = "STORE " + set + " " + std::string(item) + " (" + MlImapFlagNames(flags) + ")";
  return Command(command, {kImapOK, kImapNO}) == kImapOK;
}

// This only marks the messages; they stay in the mailbox until an expunge.
bool TMlIMAP4::DeleteMsgs(const std::vector<int>& numbers) { return StoreFlags(numbers, smAdd, mfDeleted); }

bool TMlIMAP4::ExpungeMailBox() {
  CheckState({TMlIMAP4State::Selected});
  Command("EXPUNGE", {kImapOK});
  mailBox_.DeletedMsgs = MlImapReadExpunged(responses_);
  return true;
}

bool TMlIMAP4::HasCapability(std::string_view name) {
  if (!capabilitiesKnown_) {
    CheckState({TMlIMAP4State::Authenticated, TMlIMAP4State::Selected});
    capabilities_.clear();
    // NO and BAD are allowed and leave the list empty, so a server that does not know the command
    // simply has no capabilities.
    if (Command("CAPABILITY", {kImapOK, kImapNO, kImapBAD}) == kImapOK) MlImapReadCapabilities(responses_, capabilities_);
    // Set after a refusal too, so the question is asked at most once per log-in unless the command
    // raises.
    capabilitiesKnown_ = true;
  }
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [&](const std::string& capability) { return ml::SameText(capability, name); });
}

bool TMlIMAP4::SearchDeletedUIDs(std::vector<uint64_t>& uids) {
  uids.clear();
  CheckState({TMlIMAP4State::Selected});
  if (Command("UID SEARCH DELETED", {kImapOK, kImapNO, kImapBAD}) != kImapOK) return false;
  uids = MlImapReadSearch(responses_);
  return true;
}

bool TMlIMAP4::UIDExpungeMailBox(const std::vector<uint64_t>& uids) {
  CheckState({TMlIMAP4State::Selected});
  // Emptied before the early return, so numbers of an earlier expunge are not taken for this
  // one's.
  mailBox_.DeletedMsgs.clear();
  if (uids.empty()) return true;
  // Unlike EXPUNGE, this removes only the deleted messages among `uids`. The command belongs to
  // the UIDPLUS extension, which HasCapability can test for.
  Command("UID EXPUNGE " + MlImapUIDSet(uids), {kImapOK});
  mailBox_.DeletedMsgs = MlImapReadExpunged(responses_);
  return true;
}

bool TMlIMAP4::RetrieveStructure(int n, TMlImapMessageParts& parts) {
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  if (Command("FETCH " + std::to_string(n) + " (BODYSTRUCTURE)", {kImapOK, kImapNO}, true) != kImapOK) return false;
  const TMlImapItem* structure = FetchItem(n, "BODYSTRUCTURE");
  if (!structure || !structure->IsList()) return false;
  // Cleared only when a structure has arrived, so after a false result `parts` still has its old
  // contents.
  parts.Clear();
  MlImapReadBodyStructure(*structure, parts);
  return true;
}

bool TMlIMAP4::UIDRetrieveStructure(const std::string& uid, TMlImapMessageParts& parts) {
  std::optional<int64_t> value = ml::ParseInt(uid);
  // `uid` goes into the command as given, so only digits are let through; a set such as "5:9" is
  // refused here.
  if (!value || *value < 1 || uid.find_first_not_of("0123456789") != std::string::npos) {
    throw EMlNumberInvalid(std::string(kNumberInvalid));
  }
  CheckState({TMlIMAP4State::Selected});
  if (Command("UID FETCH " + uid + " (BODYSTRUCTURE)", {kImapOK, kImapNO}, true) != kImapOK) return false;
  // The reply names the message by its sequence number; the UID item tells which one it is.
  for (const TMlImapResponse& response : responses_) {
    const std::vector<TMlImapItem>& items = response.Items;
    if (items.size() < 3 || !items[1].IsAtom("FETCH") || !items[2].IsList()) continue;
    const TMlImapItem* structure = nullptr;
    bool sameUid = false;
    const std::vector<TMlImapItem>& data = items[2].Items;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      if (data[i].IsAtom("BODYSTRUCTURE")) structure = &data[i + 1];
      if (data[i].IsAtom("UID")) sameUid = ml::ParseInt(data[i + 1].Text) == value;
    }
    // The pairs may come in either order, so UID and structure are both collected before they are
    // judged.
    if (structure && structure->IsList() && sameUid) {
      parts.Clear();
      MlImapReadBodyStructure(*structure, parts);
      return true;
    }
  }
  return false;
}

bool TMlIMAP4::RetrieveTextPeek2(int n, std::string& text) {
  text.clear();
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  TMlImapMessageParts parts;
  // RetrieveStructure runs a command of its own; `parts` is a copy of its result and outlives the
  // next fetch.
  if (!RetrieveStructure(n, parts) || parts.Count() == 0) return false;
  size_t index = 0;
  // An empty first part (a blank text before an attachment, say) gives way to the second.
  if (!parts.Items(0).Multipart && parts.Items(0).Size == 0 && parts.Count() > 1) index = 1;
  std::string section = std::to_string(index + 1);
  // PEEK leaves the message's \Seen flag alone. The server answers with the name BODY[1], without
  // PEEK, which is why the lookup below uses that form.
  if (Command("FETCH " + std::to_string(n) + " (BODY.PEEK[" + section + "])", {kImapOK, kImapNO}, true) != kImapOK) {
    return false;
  }
  const TMlImapItem* data = FetchItem(n, "BODY[" + section + "]");
  if (!data || !data->IsText() || data->Text.empty()) return false;
  const std::string& encoding = parts.Items(index).Encoding;
  if (ml::SameText(encoding, "base64")) {
    std::string compact;
    compact.reserve(data->Text.size());
    for (char c : data->Text)
      if (c != '\r' && c != '\n') compact += c;
    text = DecodeString<TMlDecoderMIME>(compact);
  } else if (ml::SameText(encoding, "quoted-printable")) {
    text = DecodeString<TMlDecoderQuotedPrintable>(data->Text);
  } else {
    // Other encodings, 7bit and 8bit among them, are returned as received.
    text = data->Text;
  }
  return true;
}

bool TMlIMAP4::RetrieveMsg(int n, TMlMessage& message) {
  CheckNumber(n);
  CheckState({TMlIMAP4State::Selected});
  // A fetch of RFC822 makes the server set \Seen, unlike the PEEK above. The reply may then bring
  // FLAGS too, which are read at the end.
  if (Command("FETCH " + std::to_string(n) + " (RFC822)", {kImapOK, kImapNO}, true) != kImapOK) return false;
  const TMlImapItem* whole = FetchItem(n, "RFC822");
  if (!whole || !whole->IsText()) return false;
  message.Headers.Clear();
  LiteralLines lines(whole->Text);
  if (MlReceiveHeader(lines, message).empty()) {
    // `message` may have been used before, so its old body and parts go before new ones are read.
    message.Body.clear();
    message.MessageParts.Clear();
    // The body reader takes a message as a POP3 server sends it: dot-stuffed, "." at the end.
    TMlStringLineSource body(MlDotStuffed(lines.Rest()));
    MlReceiveBody(body, message, ".");
  }
  // Without FLAGS in the reply, message.Flags keeps its earlier value.
  if (const TMlImapItem* flags = FetchItem(n, "FLAGS"); flags && flags->IsList()) message.Flags = MlImapFlags(*flags);
  return true;
}
