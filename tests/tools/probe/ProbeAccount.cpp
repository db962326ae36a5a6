// letterbell-probe account add --data DIR --name N --email E --protocol pop3|imap --host H
//   --port P [--ssl] --user U --password-stdin [--imap-root F] [--imap-all-folders]
//   [--smtp-host H --smtp-port P [--smtp-ssl] [--smtp-auth]] [--managed] [--auto-process]
// Adds an account row through the mail store of the data folder DIR, the password read
// from standard input (one line) and sealed as the program seals it; the folder's data
// files are created as the program creates them. Exit 0, or 1 with a message.

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProbeCommand.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataMail.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXException.h"

namespace {

const char kUsage[] =
    "add --data DIR --name N --email E --protocol pop3|imap --host H --port P [--ssl] --user U --password-stdin "
    "[--imap-root F] [--imap-all-folders] [--smtp-host H --smtp-port P [--smtp-ssl] [--smtp-auth]] [--managed] "
    "[--auto-process]";

int Fail(const std::string& message) {
  std::fprintf(stderr, "letterbell-probe account: %s\n", message.c_str());
  return 1;
}

bool ParsePort(const std::string& text, int& port) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), port);
  return res.ec == std::errc() && res.ptr == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Sets a text field, refusing a value the field would cut.
void SetText(TKXDataSet& table, const char* field, const std::string& value) {
  TKXField& f = table.FieldByName(field);
  if (kx::TruncateToChars(value, static_cast<size_t>(f.Size())).size() != value.size())
    throw Exception(std::string(field) + " is longer than " + std::to_string(f.Size()) + " characters");
  f.SetAsString(value);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "add") return Fail(std::string("usage: letterbell-probe account ") + kUsage);
  static const std::set<std::string> kValued = {"--data", "--name",      "--email",     "--protocol",
                                                "--host", "--port",      "--user",      "--imap-root",
                                                "--smtp-host", "--smtp-port"};
  static const std::set<std::string> kSwitches = {"--ssl",      "--password-stdin", "--imap-all-folders",
                                                  "--smtp-ssl", "--smtp-auth",      "--managed",
                                                  "--auto-process"};
  std::map<std::string, std::string> opt;
  std::set<std::string> on;
  for (size_t i = 1; i < args.size(); ++i) {
    if (kValued.count(args[i])) {
      if (i + 1 >= args.size()) return Fail(args[i] + " needs a value");
      opt[args[i]] = args[i + 1];
      ++i;
    } else if (kSwitches.count(args[i])) {
      on.insert(args[i]);
    } else {
      return Fail("unknown argument " + args[i]);
    }
  }
  for (const char* required : {"--data", "--name", "--email", "--protocol", "--host", "--port", "--user"})
    if (!opt.count(required)) return Fail(std::string(required) + " is required");
  if (!on.count("--password-stdin")) return Fail("--password-stdin is required");
  const std::string& protocol = opt["--protocol"];
  if (protocol != "pop3" && protocol != "imap") return Fail("--protocol is pop3 or imap");
  int port = 0;
  if (!ParsePort(opt["--port"], port)) return Fail("--port is a number from 1 to 65535");
  int smtpPort = 25;
  if (opt.count("--smtp-host") != opt.count("--smtp-port")) return Fail("--smtp-host and --smtp-port go together");
  if (opt.count("--smtp-port") && !ParsePort(opt["--smtp-port"], smtpPort))
    return Fail("--smtp-port is a number from 1 to 65535");
  if (opt["--name"].empty()) return Fail("--name is empty");

  // One line: the password, without its line end.
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();

  try {
    TKXAppPath paths(TKXAppPath::RunningExeName(), opt["--data"]);
    AppPath = &paths;
    auto store = std::make_unique<TdmMail>(AppPath->DataFolder);
    TKXPKAppSettings settings(store->cdsOptions, store->cdsOptionsEx);
    settings.Load();  // the pass phrase in force

    TKXDataSet& t = store->cdsAccount;
    if (t.Lookup("Account", TKXValue(opt["--name"]), TKXLocateOptions{true}) != kNoRow)
      throw Exception("an account named \"" + opt["--name"] + "\" exists");
    const std::string sealed = TKXLibLBSecurity::EncryptString(password);
    // A half-filled row must not be posted when the store closes.
    struct CancelUnposted {
      TKXDataSet& table;
      ~CancelUnposted() {
        if (table.State() == TKXDataSetState::Insert) table.Cancel();
      }
    } cancelUnposted{t};
    t.Append();
    SetText(t, "Account", opt["--name"]);
    SetText(t, "Email", opt["--email"]);
    SetText(t, "POP3", opt["--host"]);
    SetText(t, "SMTP", opt["--smtp-host"]);
    SetText(t, "POP3UserName", opt["--user"]);
    if (sealed.size() > static_cast<size_t>(t.FieldByName("POP3Pwd").Size()))
      throw Exception("the password is too long to be stored");
    SetText(t, "POP3Pwd", sealed);
    t.FieldByName("POP3RememberPwd").SetAsBoolean(true);
    t.FieldByName("POP3Port").SetAsInteger(port);
    t.FieldByName("IncomingProtocol").SetAsInteger(protocol == "imap" ? 1 : 0);
    SetText(t, "SMTPUserName", "");
    SetText(t, "SMTPPwd", "");
    t.FieldByName("SMTPRememberPwd").SetAsBoolean(true);
    t.FieldByName("SMTPAuthRequired").SetAsBoolean(on.count("--smtp-auth") > 0);
    t.FieldByName("SMTPUseNewSMTPLogonInfo").SetAsBoolean(false);
    t.FieldByName("SMTPPort").SetAsInteger(smtpPort);
    t.FieldByName("ManageMail").SetAsBoolean(on.count("--managed") > 0);
    t.FieldByName("IMAPPollAllFolders").SetAsBoolean(on.count("--imap-all-folders") > 0);
    SetText(t, "IMAPRootFolder", opt["--imap-root"]);
    t.FieldByName("AutoProcess").SetAsBoolean(on.count("--auto-process") > 0);
    t.FieldByName("POPSSL").SetAsBoolean(on.count("--ssl") > 0);
    t.FieldByName("SMTPSSL").SetAsBoolean(on.count("--smtp-ssl") > 0);
    t.Post();
    // As the account dialog does; the store writes every table again when it closes, at
    // the end of this block.
    t.SaveToFile(t.FileName(), TKXPacketFormat::Explicit);
    AppPath = nullptr;
  } catch (const std::exception& e) {
    AppPath = nullptr;
    return Fail(ExceptionLine(e));
  }
  return 0;
}

ProbeCommand command("account", kUsage, &Run);

}  // namespace
