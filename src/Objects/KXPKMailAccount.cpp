#include "Objects/KXPKMailAccount.h"

#include <algorithm>
#include <deque>
#include <charconv>
#include <chrono>
#include <exception>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "data/KXPKMessage.h"
#include "protocols/KXLibMlPOP3.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlMessage.h"
#include "protocols/MlSMTP.h"
#include "protocols/MlUtils.h"

namespace {

// POP3 "TOP" body lines read for a message whose header gave no Message-ID.
constexpr int kTopLinesWithoutMessageID = 100;
// The longest header line the delete pass reads whole while it confirms a message's
// Message-ID (the check cuts lines off at the connection's usual limit).
constexpr size_t kIdentityLineLength = 1024 * 1024;
// Header requests on their way at once where the POP3 server allows pipelining.
constexpr int kPop3Pipeline = 64;
// IMAP: messages whose UID and size one exchange asks for, the bounds of one header batch
// (its answer is held in memory whole) and how many batches are asked for at once.
constexpr int kImapListSlice = 10000;
constexpr int kImapBatchMessages = 200;
constexpr int64_t kImapBatchBytes = 2 * 1024 * 1024;
constexpr size_t kImapBatchesInFlight = 2;

const char kNotConnected[] = "Not Connected";

// The server refused to flag a message deleted (it answered, so the session is in step).
KX_DECLARE_EXCEPTION(EKXDeleteRefused, EMlException)

// Closes a client's connection as its own thread may, swallowing every error.
void DisconnectQuietly(TKXLineConnection* client) noexcept {
  if (!client) return;
  try {
    if (client->Connected()) {
      client->Disconnect();
    } else {
      // Aborted or closed by the server: free the socket without talking to it.
      client->TKXLineConnection::Disconnect();
    }
  } catch (...) {
  }
  try {
    client->TKXLineConnection::Disconnect();
  } catch (...) {
  }
}

// Closes a connection without another word: a POP3 server then forgets every "DELE" of the
// session (RFC 1939: deletions take effect only in the UPDATE state that QUIT enters), and
// nothing is read from an exchange that may be out of step.
void DropWithoutQuit(TKXLineConnection& client) noexcept {
  try {
    client.TKXLineConnection::Disconnect();
  } catch (...) {
  }
}

// The message's Message-ID as its header gives it, also when the header's fields could not
// all be parsed (the parse stops at the first address it cannot read).
std::string MessageIDOf(const TMlMessage& message) {
  return message.MsgId.empty() ? message.Headers.Values("Message-Id") : message.MsgId;
}

// A folder name or server text as an error line shows it: on one line, control characters
// shown as "?".
std::string Shown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

// A decimal number of up to 19 digits.
bool ParseCount(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool ParseUID(const std::string& text, uint64_t& value) { return ParseCount(text, value) && value > 0; }

// How an answer to "TOP n lines" went.
enum class TopAnswer {
  Read,     // the header is in the message (also when not all of its fields could be parsed)
  Spoilt,   // a status line longer than a reply line may be: the position in the reply
            // is unknown, so nothing more may be read from the connection (the header's
            // own lines are data, read whole within the capture allowance)
  Refused,  // "-ERR" for this message alone: nothing was read, the session is in step
};

// Reads one answer to "TOP n lines" into `message`. `refusal` gets the server's text of a
// refused one.
TopAnswer ReadTopAnswer(TKXMlPOP3& pop3, TMlMessage& message, std::string* refusal = nullptr) {
  try {
    pop3.GetResponse({TMlPOP3::kOk});
  } catch (const EMlProtocolReplyError& error) {
    if (refusal) *refusal = std::string(ml::Trim(error.what()));
    return TopAnswer::Refused;
  } catch (const EMlReadLnMaxLineLengthExceeded&) {
    return TopAnswer::Spoilt;
  }
  try {
    pop3.ReceiveHeader(message, ".");
  } catch (const EMlEmailParseError&) {
    // The lines are all there; the fields after the one that failed stay empty.
  }
  return TopAnswer::Read;
}

// One "TOP n lines" exchange.
TopAnswer FetchTop(TKXMlPOP3& pop3, int msgNum, int lines, TMlMessage& message, std::string* refusal) {
  pop3.WriteLn("TOP " + std::to_string(msgNum) + " " + std::to_string(lines));
  return ReadTopAnswer(pop3, message, refusal);
}

// The "TOP n 0" requests of a header pass. When the server allows pipelining (RFC 2449),
// requests go ahead of their answers, so that the wait for each answer does not add up
// over a large mailbox; answers are still read one at a time, in order.
class TopRequests {
 public:
  TopRequests(TKXMlPOP3& pop3, int count, int window) : pop3_(pop3), count_(count), window_(window) {}

  // Nothing is on its way any more (a new connection); the next request is for `next`.
  void Restart(int next) { sent_ = next - 1; }

  // The header of message n, which is the next answer due.
  TopAnswer Read(int n, TMlMessage& message, std::string* refusal) {
    if (sent_ < n - 1) sent_ = n - 1;
    // Topped up in batches once half the window is answered: one write for many requests.
    if (sent_ - (n - 1) <= window_ / 2) {
      std::string requests;
      for (; sent_ < count_ && sent_ < n - 1 + window_; ++sent_)
        requests += "TOP " + std::to_string(sent_ + 1) + " 0\r\n";
      if (!requests.empty()) pop3_.Write(requests);
    }
    return ReadTopAnswer(pop3_, message, refusal);
  }

  // Reads and drops the answers after message n that are still on their way, so that a
  // request of its own can follow. False when one of them spoilt the connection.
  bool Drain(int n) {
    TMlMessage scratch;
    for (int k = n + 1; k <= sent_; ++k) {
      scratch.Clear();
      if (ReadTopAnswer(pop3_, scratch) == TopAnswer::Spoilt) {
        sent_ = n;
        return false;
      }
    }
    sent_ = n;
    return true;
  }

 private:
  TKXMlPOP3& pop3_;
  int count_;
  int window_;
  int sent_ = 0;  // the last message number requested
};

}  // namespace

TKXMailAccount::TKXMailAccount(const TKXMailAccountContext& context) : context_(context) {
  SetPriority(TKXThreadPriority::tpLower);
}

TKXMailAccount::~TKXMailAccount() {
  Terminate();
  DisconnectAll();
  context_.WorkerEvent.SetEvent();
  if (Started()) WaitFor();
}

void TKXMailAccount::DisconnectAll() noexcept {
  aborts_.fetch_add(1);
  std::lock_guard<std::mutex> guard(clientLock_);
  const bool spare = committing_ && !Terminated();
  if (pop3_ && !spare) pop3_->Abort();
  if (imap_ && !spare) imap_->Abort();
  if (smtp_) smtp_->Abort();
}

void TKXMailAccount::RunCommit(const std::function<void()>& commit) {
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    CheckAborted();
    committing_ = true;
  }
  struct Done {
    TKXMailAccount& self;
    ~Done() {
      std::lock_guard<std::mutex> guard(self.clientLock_);
      self.committing_ = false;
    }
  } done{*this};
  commit();
}

void TKXMailAccount::CreateClients() {
  auto pop3 = std::make_unique<TKXMlPOP3>();
  auto imap = std::make_unique<TMlIMAP4>();
  auto smtp = std::make_unique<TMlSMTP>();
  // Status text 1 follows the connection's progress.
  auto status = [](const std::string& text) { SendStatus(ssProtocol, text, scNone); };
  pop3->SetOnStatus(status);
  imap->SetOnStatus(status);
  smtp->SetOnStatus(status);
  std::lock_guard<std::mutex> guard(clientLock_);
  pop3_ = std::move(pop3);
  imap_ = std::move(imap);
  smtp_ = std::move(smtp);
}

void TKXMailAccount::FreeClients() noexcept {
  DisconnectQuietly(pop3_.get());
  DisconnectQuietly(imap_.get());
  DisconnectQuietly(smtp_.get());
  std::unique_ptr<TKXMlPOP3> pop3;
  std::unique_ptr<TMlIMAP4> imap;
  std::unique_ptr<TMlSMTP> smtp;
  {
    std::lock_guard<std::mutex> guard(clientLock_);
    pop3 = std::move(pop3_);
    imap = std::move(imap_);
    smtp = std::move(smtp_);
  }
}

void TKXMailAccount::Execute() {
  struct FreeOnExit {
    TKXMailAccount& self;
    ~FreeOnExit() { self.FreeClients(); }
  } freeOnExit{*this};
  CreateClients();

  while (!Terminated()) {
    context_.WorkerEvent.WaitFor();
    if (Terminated()) break;
    const TKXPass pass = context_.CurrentPass();
    if (!pass || pass.Id == lastPassId_) {
      // Woken while a phase is being switched: do not spin meanwhile. A pass is run once,
      // however long its phase takes to go off.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    lastPassId_ = pass.Id;
    passesBegun_.fetch_add(1);
    // The pass works on its own copy: once the pass is stopped the main thread may load
    // the next account while this thread is still on its way out.
    account_ = context_.Account;
    accountName_ = account_.Name;
    try {
      RunPass(pass);
    } catch (const std::exception& error) {
      if (!Terminated()) PostError(ErrorLine(ExceptionText(error)));
    } catch (...) {
      if (!Terminated()) PostError(ErrorLine("Unknown error."));
    }
    passesRun_.fetch_add(1);
  }
}

std::string TKXMailAccount::ErrorLine(const std::string& text) const { return accountName_ + ": " + text; }

void TKXMailAccount::CheckAborted() const {
  if (aborts_.load() != passAborts_) throw EMlNotConnected(kNotConnected);
}

bool TKXMailAccount::Continue(const TKXPass& pass) const {
  CheckAborted();
  if (Terminated()) return false;
  const std::atomic<bool>& phase = pass.Kind == pkPassCheck    ? context_.CheckPhase
                                   : pass.Kind == pkPassBounce ? context_.BouncePhase
                                                               : context_.DeletePhase;
  return phase.load() && context_.CurrentPass().Id == pass.Id;
}

void TKXMailAccount::RunPass(const TKXPass& pass) {
  passAborts_ = aborts_.load();
  TKXLineConnection* used = nullptr;
  std::exception_ptr failure;
  try {
    switch (pass.Kind) {
      case pkPassCheck: used = CheckPass(pass); break;
      case pkPassBounce: used = BouncePass(pass); break;
      case pkPassDelete: used = DeletePass(pass); break;
      default: break;
    }
  } catch (...) {
    failure = std::current_exception();
    if (!used) {
      const bool imap = IsIMAPProtocol(account_.IncomingProtocol);
      used = pass.Kind == pkPassBounce ? static_cast<TKXLineConnection*>(smtp_.get())
             : imap                    ? static_cast<TKXLineConnection*>(imap_.get())
                                       : static_cast<TKXLineConnection*>(pop3_.get());
    }
  }
  // The final step, whatever the outcome: the phase goes off (only if this pass is still
  // the running one), the client is closed, and the controller hears of the end before
  // it hears of the failure.
  context_.EndPass(pass);
  if (failure) {
    // After a failure the exchange may be out of step (an overlong line, a time-out): the
    // connection is closed without another word read from it.
    DropWithoutQuit(*used);
  } else {
    DisconnectQuietly(used);
  }
  context_.PostPhaseDone(pass);
  if (failure) std::rethrow_exception(failure);
}

void TKXMailAccount::ConnectIncoming(TKXLineConnection& client) {
  const TKXCurrentAccount& account = account_;
  client.SetHost(account.Host);
  client.SetPort(account.Port);
  client.SetUseTls(account.IncomingSSL);
  // Whatever an earlier pass left (an aborted connection included) goes first.
  client.TKXLineConnection::Disconnect();
  client.Connect();
  CheckAborted();
}

// ---- Check -------------------------------------------------------------------------------------

TKXLineConnection* TKXMailAccount::CheckPass(const TKXPass& pass) {
  SendStatus(ssAccount, accountName_, scAccountPanels);
  context_.Buffer.DropAccount();
  if (IsIMAPProtocol(account_.IncomingProtocol)) {
    FetchIMAPHeaders(pass);
    return imap_.get();
  }
  FetchPOP3Headers(pass);
  return pop3_.get();
}

void TKXMailAccount::FetchPOP3Headers(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  TKXMlPOP3& pop3 = *pop3_;
  pop3.SetUsername(account.UserName);
  pop3.SetPassword(account.Password);
  pop3.SetAPOP(false);
  ConnectIncoming(pop3);

  int count = pop3.CheckMessages();
  if (count <= 0) return;

  // The unique ids and the sizes of the whole mailbox, each in one listing rather than
  // one exchange per message. A server without UIDL leaves the Message-ID as the only
  // identity; a size the listing does not give is unknown (-1). They are kept by number
  // for the entries that came: the count of a STAT reply is only a claim, and nothing is
  // set aside for it.
  std::unordered_map<int, std::string> uniqueIDs;
  std::unordered_map<int, int64_t> sizes;
  int lastListed = 0;  // the highest message number the size listing names
  auto loadListings = [&] {
    uniqueIDs.clear();
    sizes.clear();
    lastListed = 0;
    std::vector<TMlPOP3UniqueId> listing;
    if (pop3.RetrieveUIDLs(listing)) {
      for (TMlPOP3UniqueId& entry : listing)
        if (entry.MsgNum >= 1 && entry.MsgNum <= count) uniqueIDs[entry.MsgNum] = std::move(entry.UniqueId);
    }
    pop3.SendCmd("LIST", {TMlPOP3::kOk});
    for (const std::string& line : pop3.Capture(".")) {
      const std::string_view word = std::string_view(line).substr(0, line.find(' '));
      int number = 0;
      if (std::from_chars(word.data(), word.data() + word.size(), number).ec != std::errc()) continue;
      if (number >= 1 && number <= count) {
        sizes[number] = MlParseListText(line);
        lastListed = std::max(lastListed, number);
      }
    }
  };
  loadListings();
  // The listing names every message there is (RFC 1939): no header is asked for beyond the
  // last one it names, however many the STAT reply claimed.
  count = lastListed;
  if (count <= 0) return;
  auto uniqueIDOf = [&](int n) {
    auto it = uniqueIDs.find(n);
    return it == uniqueIDs.end() ? std::string() : it->second;
  };
  auto sizeOf = [&](int n) {
    auto it = sizes.find(n);
    return it == sizes.end() ? int64_t{-1} : it->second;
  };

  // Requests go ahead of their answers only where the server says it can take that.
  bool pipelining = false;
  if (pop3.SendCmd("CAPA") == TMlPOP3::kOk) {
    for (const std::string& line : pop3.Capture("."))
      if (line == "PIPELINING" || line.rfind("PIPELINING ", 0) == 0) pipelining = true;
  }
  TopRequests requests(pop3, count, pipelining ? kPop3Pipeline : 1);

  TMlMessage message;
  std::string refusal;
  for (int n = 1; n <= count; ++n) {
    message.Clear();
    TopAnswer answer = requests.Read(n, message, &refusal);
    // A header without a Message-ID is read again with the first body lines, where some
    // programs put it; never over a spoilt connection.
    if (answer == TopAnswer::Read && MessageIDOf(message).empty()) {
      if (!requests.Drain(n)) {
        ConnectIncoming(pop3);
        loadListings();
      }
      message.Clear();
      answer = FetchTop(pop3, n, kTopLinesWithoutMessageID, message, &refusal);
    }
    // A stopped or skipped pass stores no further header.
    if (!Continue(pass)) return;
    if (answer == TopAnswer::Refused) {
      // One message the server will not show ends nothing: the others are still checked.
      PostError(ErrorLine("Message " + std::to_string(n) + " could not be read (" + Shown(refusal) +
                          "); it was passed over."));
      continue;
    }
    const TKXMailIdentity identity{uniqueIDOf(n), std::string(), MessageIDOf(message)};
    if (answer == TopAnswer::Spoilt) {
      context_.Buffer.AddHeader(n, count, std::string(), 0, message, &identity);
      // Re-open before anything else is read.
      ConnectIncoming(pop3);
      loadListings();
      requests.Restart(n + 1);
    } else {
      context_.Buffer.AddHeader(n, count, std::string(), sizeOf(n), message, &identity);
    }
    if (!Continue(pass)) return;
  }
}

void TKXMailAccount::FetchIMAPHeaders(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  TMlIMAP4& imap = *imap_;
  imap.SetUsername(account.UserName);
  imap.SetPassword(account.Password);
  ConnectIncoming(imap);

  TMlMessage message;
  if (account.IMAPPollAllFolders) {
    std::vector<std::string> names;
    imap.ListMailBoxes(names);
    // Last listed first. A folder that cannot be selected (one that holds no messages of
    // its own, or one removed meanwhile) is passed over.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!Continue(pass)) return;
      bool selected = false;
      try {
        selected = imap.SelectMailBox(*it);
      } catch (const EMlUnsafeArgument&) {
        // A name with a line break cannot go on a command line; the other folders can.
        PostError(ErrorLine("Folder " + Shown(*it) + " cannot be selected by its name; it was passed over."));
        continue;
      }
      if (selected) ReadIMAPFolder(pass, *it, message);
    }
    return;
  }
  const std::string root = account.IMAPRootFolder.empty() ? std::string("INBOX") : account.IMAPRootFolder;
  if (imap.SelectMailBox(root)) ReadIMAPFolder(pass, root, message);
}

void TKXMailAccount::ReadIMAPFolder(const TKXPass& pass, const std::string& folder, TMlMessage& message) {
  TMlIMAP4& imap = *imap_;
  int total = imap.MailBox().TotalMsgs;
  const std::string validity = imap.MailBox().UIDValidity;
  if (total <= 0) return;

  // Every message's UID and size, a slice of the folder per exchange. They are kept by
  // number for the messages that answered: the EXISTS count is only a claim, and nothing is
  // set aside for it. A slice that brings no message at all ends the folder there.
  std::unordered_map<int, std::string> uids;
  std::unordered_map<int, int64_t> sizes;
  int lastListed = 0;
  for (int first = 1; first <= total; first += kImapListSlice) {
    const int last = std::min(total, first + kImapListSlice - 1);
    bool any = false;
    imap.FetchRange(first, last, "(UID RFC822.SIZE)", [&](int n, const std::vector<TMlImapItem>& data) {
      any = true;
      lastListed = std::max(lastListed, n);
      for (size_t i = 0; i + 1 < data.size(); i += 2) {
        uint64_t uid = 0;
        if (data[i].IsAtom("UID") && ParseUID(data[i + 1].Text, uid)) uids[n] = std::to_string(uid);
        if (data[i].IsAtom("RFC822.SIZE")) {
          uint64_t size = 0;
          if (ParseCount(data[i + 1].Text, size)) sizes[n] = static_cast<int64_t>(size);
        }
      }
    });
    if (!Continue(pass)) return;
    if (!any) break;
  }
  total = lastListed;
  auto sizeOf = [&](int n) {
    auto it = sizes.find(n);
    return it == sizes.end() ? int64_t{-1} : it->second;
  };

  // The headers, a batch of messages per exchange: never more than kImapBatchMessages, nor
  // (by the messages' sizes, which bound their headers) more than kImapBatchBytes in one
  // answer. A message of unknown size goes alone. One the server sends no header for is
  // passed over. Requests for the next batches go out before the headers of this one are
  // judged, so that the server always has one to read; a pass that ends early reads those
  // answers and drops them, which keeps the session in step for its log-out.
  struct Batch {
    int first = 0, last = -1;
    std::string tag;  // "" when there is no batch
  };
  auto request = [&](int first) {
    Batch batch;
    if (first > total) return batch;
    batch.first = batch.last = first;
    int64_t bytes = sizeOf(first);
    if (bytes >= 0) {
      while (batch.last < total && batch.last - first + 1 < kImapBatchMessages) {
        const int64_t next = sizeOf(batch.last + 1);
        if (next < 0 || bytes + next > kImapBatchBytes) break;
        bytes += next;
        ++batch.last;
      }
    }
    batch.tag = imap.BeginFetchRange(batch.first, batch.last, "(RFC822.HEADER)");
    return batch;
  };
  std::deque<Batch> pending;  // asked for, in the order the requests went out
  int nextFirst = 1;          // the first message no batch has asked for yet
  auto requestMore = [&] {
    while (pending.size() < kImapBatchesInFlight) {
      Batch next = request(nextFirst);
      if (next.tag.empty()) return;
      nextFirst = next.last + 1;
      pending.push_back(std::move(next));
    }
  };
  auto dropPending = [&] {
    for (const Batch& batch : pending) imap.EndFetchRange(batch.tag, batch.first, batch.last, [](int, const auto&) {});
    pending.clear();
  };
  // The headers that came in, by number. An answer is read up to its own completion; a
  // server may send messages of a later batch before that, and they are kept for it.
  std::unordered_map<int, std::string> arrived;
  requestMore();
  while (!pending.empty()) {
    const Batch batch = pending.front();
    pending.pop_front();
    const int lastAsked = pending.empty() ? batch.last : pending.back().last;
    imap.EndFetchRange(batch.tag, batch.first, lastAsked, [&](int n, const std::vector<TMlImapItem>& data) {
      for (size_t i = 0; i + 1 < data.size(); i += 2) {
        if (!data[i].IsAtom("RFC822.HEADER") || !data[i + 1].IsText()) continue;
        arrived[n] = data[i + 1].Text;
      }
    });
    if (!Continue(pass)) return dropPending();
    requestMore();
    for (int n = batch.first; n <= batch.last; ++n) {
      auto header = arrived.find(n);
      if (header != arrived.end()) {
        message.Clear();
        try {
          TMlIMAP4::ReadHeaderText(header->second, message);
        } catch (const EMlEmailParseError&) {
          // The whole header was read; the fields after the bad one stay empty.
        }
        arrived.erase(header);
        auto uid = uids.find(n);
        const TKXMailIdentity identity{uid == uids.end() ? std::string() : uid->second, validity, MessageIDOf(message)};
        if (!Continue(pass)) return dropPending();
        context_.Buffer.AddHeader(n, total, folder, sizeOf(n), message, &identity);
      }
      if (!Continue(pass)) return dropPending();
    }
  }
}

// ---- Bounce ------------------------------------------------------------------------------------

TKXLineConnection* TKXMailAccount::BouncePass(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  SendStatus(ssAccount, accountName_, scNone);
  TMlSMTP& smtp = *smtp_;
  smtp.SetHost(account.SMTPHost);
  smtp.SetPort(account.SMTPPort);
  smtp.SetUsername(account.UserName);
  smtp.SetPassword(account.Password);
  if (account.SMTPAuthRequired) {
    smtp.SetAuthenticationType(atLogin);
    if (account.SMTPUseNewSMTPLogonInfo) {
      smtp.SetUsername(account.SMTPUserName);
      smtp.SetPassword(account.SMTPPassword);
    }
  } else {
    // Nothing of the account before this one carries over.
    smtp.SetAuthenticationType(atNone);
  }
  smtp.SetUseTls(account.SMTPSSL);
  smtp.TKXLineConnection::Disconnect();
  smtp.Connect();
  CheckAborted();

  TMlMessage letter;
  int32_t mailID = context_.Buffer.NextToBounce(account.Host, account.UserName, letter);
  while (mailID != -1 && Continue(pass)) {
    bool sent = false;
    try {
      smtp.Send(letter);
      sent = true;
    } catch (const EMlNotConnected&) {
      throw;  // the connection is gone: the pass ends here
    } catch (const std::exception& error) {
      PostError(ErrorLine(ExceptionText(error)));
    }
    // A letter that did not go out is not reported as bounced: its row keeps the mark (so
    // it is not deleted as if answered) and is not offered again in this pass.
    if (sent)
      context_.Buffer.MarkBounced(mailID);
    else
      context_.Buffer.MarkBounceFailed(mailID);
    mailID = context_.Buffer.NextToBounce(account.Host, account.UserName, letter);
  }
  return smtp_.get();
}

// ---- Delete ------------------------------------------------------------------------------------

TKXLineConnection* TKXMailAccount::DeletePass(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  SendStatus(ssAccount, accountName_, scNone);
  struct Renumber {
    TKXMailAccount& self;
    ~Renumber() {
      try {
        self.context_.Buffer.RenumberMessages(self.account_.Host, self.account_.UserName);
      } catch (...) {
      }
    }
  } renumber{*this};
  if (IsIMAPProtocol(account.IncomingProtocol)) {
    DeleteIMAPMessages(pass);
    return imap_.get();
  }
  DeletePOP3Messages(pass);
  return pop3_.get();
}

void TKXMailAccount::DeletePOP3Messages(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  TKXMlPOP3& pop3 = *pop3_;
  SendStatus(ssAccount, accountName_, scNone);
  pop3.SetUsername(account.UserName);
  pop3.SetPassword(account.Password);
  pop3.SetAPOP(false);
  ConnectIncoming(pop3);

  std::vector<int32_t> pending;  // deleted in this session, not yet committed
  try {
    // The numbers the server gives each unique id in this session.
    bool listed = false, haveListing = false;
    std::unordered_map<std::string, int> numberOf;
    auto numberByUniqueID = [&](const std::string& id, int& number) {
      if (!listed) {
        listed = true;
        std::vector<TMlPOP3UniqueId> listing;
        haveListing = pop3.RetrieveUIDLs(listing);
        for (const TMlPOP3UniqueId& entry : listing) numberOf.emplace(entry.UniqueId, entry.MsgNum);
      }
      if (!haveListing) return false;
      auto it = numberOf.find(id);
      number = it == numberOf.end() ? 0 : it->second;
      return true;
    };
    // Whether the message at `number` carries the row's Message-ID, read as the check read
    // it: the header, and the first body lines when the header has none. A header line
    // longer than the connection takes is read whole here: cut off, it would leave the
    // session out of step with deletions waiting for their QUIT.
    auto carriesMessageID = [&](int number, const TKXDeleteRow& row) {
      struct LongLines {
        TKXMlPOP3& client;
        const size_t usual = client.MaxLineLength();
        explicit LongLines(TKXMlPOP3& c) : client(c) { client.SetMaxLineLength(std::max(usual, kIdentityLineLength)); }
        ~LongLines() { client.SetMaxLineLength(usual); }
      } longLines(pop3);
      std::string found;
      for (const int lines : {0, kTopLinesWithoutMessageID}) {
        TMlMessage header;
        try {
          pop3.RetrieveHeaderLines(number, lines, header);
        } catch (const EMlProtocolReplyError&) {
          return false;  // no such message any more
        } catch (const EMlEmailParseError&) {
        }
        found = MessageIDOf(header);
        if (!found.empty()) break;
      }
      return found == row.Identity.MessageID;
    };
    // The number by the Message-ID alone: the message now at the old number must carry it.
    auto numberByMessageID = [&](const TKXDeleteRow& row) {
      if (row.Identity.MessageID.empty() || row.MsgNum < 1) return 0;
      return carriesMessageID(row.MsgNum, row) ? row.MsgNum : 0;
    };

    std::set<int32_t> handled;
    std::set<int> deletedNumbers;
    TKXDeleteRow row;
    while (Continue(pass) &&
           context_.Buffer.NextToDelete(account.Host, account.UserName, handled, row) != -1) {
      handled.insert(row.MailID);
      int number = 0;
      if (row.Identity.UniqueID.empty() || !numberByUniqueID(row.Identity.UniqueID, number)) {
        number = numberByMessageID(row);
      } else if (number >= 1 && !row.Identity.MessageID.empty() && !carriesMessageID(number, row)) {
        // A server may hand an id out again once its mailbox was rebuilt: the id alone does
        // not prove the message is the one that was judged.
        number = 0;
      }
      if (number < 1 || deletedNumbers.count(number)) {
        PostError(ErrorLine("Message " + std::to_string(row.MsgNum) +
                            " is no longer the message that was checked; it was left on the server."));
        continue;
      }
      pop3.Delete(number);
      deletedNumbers.insert(number);
      pending.push_back(row.MailID);
    }
    if (pending.empty()) return;
    // The deletions take effect when the server answers QUIT with +OK; only then do the
    // rows leave the list.
    try {
      RunCommit([&] { pop3.SendCmd("QUIT", {TMlPOP3::kOk}); });
    } catch (const std::exception& error) {
      throw EKXDeleteNotCommitted("The server did not confirm the deletion of " + std::to_string(pending.size()) +
                                  " message(s); they stay in the list (" + error.what() + ")");
    }
  } catch (...) {
    // Nothing of this session may take effect now.
    DropWithoutQuit(pop3);
    throw;
  }
  DropWithoutQuit(pop3);
  for (int32_t mailID : pending) context_.Buffer.MarkDeleted(mailID);
}

void TKXMailAccount::DeleteIMAPMessages(const TKXPass& pass) {
  const TKXCurrentAccount& account = account_;
  TMlIMAP4& imap = *imap_;
  SendStatus(ssAccount, accountName_, scNone);
  imap.SetUsername(account.UserName);
  imap.SetPassword(account.Password);
  ConnectIncoming(imap);

  // The sequence number that the message with `uid` has in the selected folder now, 0 when
  // it is not there. Sequence numbers rise with the UIDs, so a message that moved down
  // because others went is found by halving.
  auto numberOf = [&](const TKXDeleteRow& row) {
    uint64_t wanted = 0, uid = 0;
    const TMlMailBox& box = imap.MailBox();
    if (row.Identity.UIDValidity.empty() || row.Identity.UIDValidity != box.UIDValidity ||
        !ParseUID(row.Identity.UniqueID, wanted))
      return 0;
    std::string text;
    auto uidAt = [&](int n) { return imap.RetrieveMsgUID(n, text) && ParseUID(text, uid); };
    const int total = box.TotalMsgs;
    if (row.MsgNum >= 1 && row.MsgNum <= total && uidAt(row.MsgNum) && uid == wanted) return row.MsgNum;
    int low = 1, high = total;
    while (low <= high) {
      const int mid = low + (high - low) / 2;
      if (!uidAt(mid)) return 0;
      if (uid == wanted) return mid;
      if (uid < wanted)
        low = mid + 1;
      else
        high = mid - 1;
    }
    return 0;
  };

  std::set<int32_t> handled;
  std::vector<int32_t> pending;  // flagged in the selected folder, not yet expunged
  std::vector<int> flagged;
  std::vector<uint64_t> flaggedUIDs;
  // The flagged messages were not expunged: take the flag back where the connection still
  // allows, so that the server keeps what the list keeps.
  auto unflag = [&]() noexcept {
    if (!flagged.empty() && imap.Connected()) {
      try {
        imap.StoreFlags(flagged, smRemove, mfDeleted);
      } catch (...) {
      }
    }
    flagged.clear();
    flaggedUIDs.clear();
    pending.clear();
  };
  // Removes our flagged messages from the selected folder, and nothing else: a message
  // that another program flagged \Deleted is that program's to expunge (or to take back).
  // Where the server cannot expunge single messages, a plain EXPUNGE runs only when no
  // other message of the folder is flagged; otherwise ours are unflagged and stay, with an
  // error line. False when nothing was expunged.
  auto expungeOurs = [&](const std::string& folder) {
    if (imap.HasCapability("UIDPLUS")) {
      RunCommit([&] { imap.UIDExpungeMailBox(flaggedUIDs); });
      return true;
    }
    std::vector<uint64_t> marked;
    const bool known = imap.SearchDeletedUIDs(marked);
    const size_t others = static_cast<size_t>(std::count_if(marked.begin(), marked.end(), [&](uint64_t uid) {
      return std::find(flaggedUIDs.begin(), flaggedUIDs.end(), uid) == flaggedUIDs.end();
    }));
    if (!known || others > 0) {
      const std::string why = known ? std::to_string(others) + " other message(s) there are marked deleted by another "
                                                               "program and would have gone too"
                                    : "the server would not say which other messages there are marked deleted";
      PostError(ErrorLine("Folder " + Shown(folder) + " was not expunged: " + why + ". The " +
                          std::to_string(pending.size()) + " message(s) marked here were left on the server."));
      unflag();
      return false;
    }
    RunCommit([&] { imap.ExpungeMailBox(); });
    return true;
  };
  TKXDeleteRow row;
  int32_t mailID = context_.Buffer.NextToDelete(account.Host, account.UserName, handled, row);
  try {
    while (mailID != -1 && Continue(pass)) {
      const std::string folder = row.IMAPFolder;
      // A folder that cannot be selected ends the pass without an error.
      if (!imap.SelectMailBox(folder)) return;
      for (;;) {
        handled.insert(mailID);
        const int number = numberOf(row);
        if (number < 1 || std::find(flagged.begin(), flagged.end(), number) != flagged.end()) {
          PostError(ErrorLine("Message " + std::to_string(row.MsgNum) + " of folder " + folder +
                              " is no longer the message that was checked; it was left on the server."));
        } else {
          if (!imap.DeleteMsgs({number}))
            throw EKXDeleteRefused("Cannot delete mail number " + std::to_string(row.MsgNum) + " of folder " + folder +
                                   ".");
          flagged.push_back(number);
          uint64_t uid = 0;
          ParseUID(row.Identity.UniqueID, uid);  // numberOf found the message by it
          flaggedUIDs.push_back(uid);
          pending.push_back(mailID);
        }
        mailID = context_.Buffer.NextToDelete(account.Host, account.UserName, handled, row);
        if (!Continue(pass)) {
          unflag();
          return;
        }
        if (mailID == -1 || row.IMAPFolder != folder) break;
      }
      // The folder is done: its messages go now, and only then their rows.
      if (!pending.empty() && expungeOurs(folder)) {
        for (int32_t done : pending) context_.Buffer.MarkDeleted(done);
      }
      flagged.clear();
      flaggedUIDs.clear();
      pending.clear();
    }
  } catch (const EMlProtocolReplyError&) {
    unflag();  // the server said no: the session is still in step
    throw;
  } catch (const EKXDeleteRefused&) {
    unflag();
    throw;
  }
}
