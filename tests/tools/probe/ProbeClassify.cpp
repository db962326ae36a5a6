// letterbell-probe classify --data DIR [--account NAME] FILE...
//   Loads the accounts, options, lists, filters and stamps of the data folder DIR as the
//   program does, reads each FILE as a fetched header (what a server answers to "TOP n 0";
//   a final "." line and doubled leading dots are taken as the server sends them) and runs
//   it through the header buffer for the named account (the first one when none is named).
//   Prints one JSON line per file: file, mail_id, state, reason, from_address, verified,
//   delete, bounce, relay_ip. Spent stamps are remembered in DIR, as a check would.
// letterbell-probe bounce --data DIR [--account NAME] FILE
//   Prints the returned-mail letter for that header exactly as it goes to the SMTP server
//   in the data phase (lines end CR LF, leading dots doubled, no final "."). Exit 1 when
//   its sender may not be answered.
// Exit 0, or 1 with a message on standard error.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/WireCapture.h"
#include "ProbeCommand.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "platform/KXMessages.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageClient.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

int Fail(const char* command, const std::string& message) {
  std::fprintf(stderr, "letterbell-probe %s: %s\n", command, message.c_str());
  return 1;
}

struct Arguments {
  std::string data;
  std::string account;
  bool named = false;
  std::vector<std::string> files;
};

bool ParseArguments(const std::vector<std::string>& args, Arguments& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size()) {
      out.data = args[++i];
    } else if (args[i] == "--account" && i + 1 < args.size()) {
      out.account = args[++i];
      out.named = true;
    } else if (args[i].rfind("--", 0) == 0) {
      return false;
    } else {
      out.files.push_back(args[i]);
    }
  }
  return !out.data.empty() && !out.files.empty();
}

// The log-on prompt answers as if the user confirmed: the header buffer needs no password.
class NoPrompt : public TKXLogonPrompt {
 public:
  bool SetLogonInfo(const std::string&, const std::string&, const std::string&, bool, bool) override { return true; }
};

// The file as the header reader sees a server's answer: up to a "." line, doubled
// leading dots undone, lines ending CR LF, the header ended by a blank line.
std::string ServerText(const std::string& file) {
  std::string text = kx::ReadWholeFile(file), out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") break;
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    out += line + "\r\n";
  }
  return out + "\r\n";  // a file without the blank line still ends its header
}

// The grid's reason text of a verdict.
std::string Reason(const TKXMessageHeader& h) {
  static const char* const kStamps[] = {"Valid Stamp", "Futuristic Stamp", "Expired Stamp", "Spent Stamp",
                                        "Invalid Stamp"};
  switch (h.MailState) {
    case msFriendEmail:
    case msBlacklistEmail: return "Email";
    case msFriendDomain:
    case msBlacklistDomain: return "Domain";
    case msFriendFilter:
    case msBlacklistFilter:
    case msSpam: return h.VeficationSource;
    default:
      if (h.MailState >= msHashCashValid && h.MailState <= msHashCashInvalid) return kStamps[h.MailState - 8];
      return "";
  }
}

// Everything the classification reads, loaded from the data folder as at start-up.
class Engine {
 public:
  explicit Engine(const Arguments& args) : paths_(TKXAppPath::RunningExeName(), args.data) {
    AppPath = &paths_;
    TKXLogonPrompt::SetInstance(&prompt_);
    store_ = std::make_unique<TdmMail>(AppPath->DataFolder);
    settings_ = std::make_unique<TKXPKAppSettings>(store_->cdsOptions, store_->cdsOptionsEx);
    settings_->Load();
    antiSpam_ = std::make_unique<TdmAntiSpam>(AppPath->DataFolder);
    antiSpam_->SetHashCashOptions(
        {settings_->HashCashValidBits, settings_->HashCashGracePeriod, settings_->HashCashValidPeriod});
    CurrentAccount = &account_;

    TKXDataSet& accounts = store_->cdsAccount;
    bool found = args.named ? accounts.Locate("Account", TKXValue(args.account), {true})
                            : (accounts.First(), !accounts.IsEmpty());
    if (!found) throw Exception(args.named ? "no account \"" + args.account + "\"" : "no account in the data folder");
    if (!store_->LoadCurrentAccount()) throw Exception("the account could not be loaded");

    buffer_.SetCurrentAccount(&account_);
    buffer_.SetSettings(settings_.get());
    buffer_.SetAntiSpam(antiSpam_.get());
    buffer_.AutoProcessMode = [] { return false; };
    SetControllerWindow(window_.Handle());
  }
  ~Engine() {
    SetControllerWindow(0);
    CurrentAccount = nullptr;
    TKXLogonPrompt::SetInstance(nullptr);
    antiSpam_.reset();  // writes the stamp store
    settings_.reset();
    store_.reset();
    AppPath = nullptr;
  }

  // Runs one header through the buffer; the message the controller window got for it.
  TKXMessageHeader Add(const std::string& file, int32_t msgNum, int32_t msgCount) {
    TMlMessage message;
    TMlStringLineSource source(ServerText(file));
    try {
      MlReceiveHeader(source, message);
    } catch (const EMlEmailParseError&) {
      // Kept with what was read, as the account worker keeps it.
    }
    got_ = false;
    buffer_.AddHeader(msgNum, msgCount, "", 0, message);
    if (!got_) throw Exception("no header reached the controller window");
    return last_;
  }

  TdmMailBuffer& Buffer() { return buffer_; }
  const TKXCurrentAccount& Account() const { return account_; }

 private:
  TKXAppPath paths_;
  NoPrompt prompt_;
  std::unique_ptr<TdmMail> store_;
  std::unique_ptr<TKXPKAppSettings> settings_;
  std::unique_ptr<TdmAntiSpam> antiSpam_;
  TKXCurrentAccount account_;
  TdmMailBuffer buffer_;
  TKXMessageHeader last_;
  bool got_ = false;
  TKXMessageWindow window_{[this](TKXMessage& m) {
    if (auto* h = m.ObjectAs<TKXMessageHeader>()) {
      last_ = *h;
      got_ = true;
    }
  }};
};

std::string RelayOf(TdmMailBuffer& buffer, int32_t mailID) {
  TKXLockGuard guard(buffer.BufferLock);
  TKXRowView row = buffer.cdsMailBuffer.Row(buffer.cdsMailBuffer.Lookup("MailID", TKXValue(mailID)));
  return row ? row.AsString("MailRelayIP") : std::string();
}

int RunClassify(const std::vector<std::string>& argv) {
  Arguments args;
  if (!ParseArguments(argv, args)) return Fail("classify", "usage: classify --data DIR [--account NAME] FILE...");
  try {
    Engine engine(args);
    for (size_t i = 0; i < args.files.size(); ++i) {
      const std::string& file = args.files[i];
      TKXMessageHeader h = engine.Add(file, static_cast<int32_t>(i + 1), static_cast<int32_t>(args.files.size()));
      auto flag = [](bool b) { return b ? "true" : "false"; };
      std::printf(
          "{\"file\":%s,\"mail_id\":%d,\"state\":%d,\"reason\":%s,\"from_address\":%s,\"verified\":%s,"
          "\"delete\":%s,\"bounce\":%s,\"relay_ip\":%s}\n",
          JsonString(file).c_str(), h.MailID, h.MailState, JsonString(Reason(h)).c_str(),
          JsonString(h.FromAddress).c_str(), flag(h.Verified), flag(h.Delete), flag(h.Bounce),
          JsonString(RelayOf(engine.Buffer(), h.MailID)).c_str());
    }
  } catch (const std::exception& e) {
    return Fail("classify", ExceptionLine(e));
  }
  return 0;
}

int RunBounce(const std::vector<std::string>& argv) {
  Arguments args;
  if (!ParseArguments(argv, args) || args.files.size() != 1)
    return Fail("bounce", "usage: bounce --data DIR [--account NAME] FILE");
  try {
    Engine engine(args);
    TKXMessageHeader h = engine.Add(args.files[0], 1, 1);
    // Marked for bouncing as the user's tick would mark it; the selection then decides
    // whether a letter may go.
    auto action = std::make_unique<TKXMessageAction>();
    action->MailID = h.MailID;
    action->Bounce = true;
    action->Delete = h.Delete;
    action->MailState = h.MailState;
    action->Verified = h.Verified;
    engine.Buffer().ApplyAction(std::move(action));
    TMlMessage letter;
    if (engine.Buffer().NextToBounce(engine.Account().Host, engine.Account().UserName, letter) != h.MailID)
      return Fail("bounce", "the sender of this message may not be answered");
    std::string wire = CaptureWireText(letter);
    std::fwrite(wire.data(), 1, wire.size(), stdout);
  } catch (const std::exception& e) {
    return Fail("bounce", ExceptionLine(e));
  }
  return 0;
}

ProbeCommand classify("classify", "--data DIR [--account NAME] FILE...   judge fetched headers as a check would",
                      &RunClassify);
ProbeCommand bounce("bounce", "--data DIR [--account NAME] FILE   print the returned-mail letter for a header",
                    &RunBounce);

}  // namespace
