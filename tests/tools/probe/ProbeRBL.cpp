// letterbell-probe rbl --data DIR [--dns ADDRESS | --resolv-conf PATH] [--timeout MS] FILE...
// Puts the header of each FILE into the header buffer (judged with the lists of DIR), lets
// the four block-list workers check the undecided ones against the block-list servers in
// use of DIR, waits for every verdict and prints one JSON line per file:
//   {"file":..., "relay_ip":..., "state":N, "listed":true|false, "server":...}
// The DNS server is chosen as the program does (from /etc/resolv.conf, or PATH), unless
// --dns names it. Run it only where that server is one you may query (a test namespace).

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Objects/BlockListPhase.h"
#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "ProbeCommand.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

const char* const kUsage =
    "--data DIR [--dns ADDRESS | --resolv-conf PATH] [--timeout MS] FILE...   block-list verdicts of headers";

int Run(const std::vector<std::string>& args) {
  std::string data, dns, resolvConf;
  int timeout = 0;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--data" && hasValue) {
      data = args[++i];
    } else if (a == "--dns" && hasValue) {
      dns = args[++i];
    } else if (a == "--resolv-conf" && hasValue) {
      resolvConf = args[++i];
    } else if (a == "--timeout" && hasValue) {
      timeout = std::atoi(args[++i].c_str());
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: letterbell-probe rbl %s\n", kUsage);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (data.empty() || files.empty()) {
    std::fprintf(stderr, "usage: letterbell-probe rbl %s\n", kUsage);
    return 2;
  }

  try {
    TKXRBLSettings settings = TKXAntiSpam::Settings();
    if (!resolvConf.empty()) settings.ResolvConf = resolvConf;
    if (timeout > 0) settings.QueryTimeout = timeout;
    TKXAntiSpam::SetSettings(settings);
    if (!dns.empty()) TKXAntiSpam::SetDNSServer(dns);

    TdmAntiSpam store(data);
    TKXPKOptionValues options = kxbuffertest::DefaultOptions();
    TKXCurrentAccount account;
    account.SetName("probe");
    account.SetEmail("probe@probe.invalid");
    account.SetHost("probe.invalid");
    account.SetUserName("probe");
    kxbuffertest::Phase phase;
    TdmMailBuffer buffer;
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(&store);
    buffer.OnRBLPhaseOff = [&phase] { phase.Set(false); };

    std::vector<int32_t> mailIDs;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string text = kx::ReadWholeFile(files[i]);
      TMlMessage message;
      // The header ends at the first empty line; a file of header lines only gets one.
      TMlStringLineSource source(text + "\r\n\r\n");
      MlReceiveHeader(source, message);
      mailIDs.push_back(gNextMailID.load());
      buffer.AddHeader(static_cast<int32_t>(i + 1), static_cast<int32_t>(files.size()), "",
                       static_cast<int64_t>(text.size()), message);
    }

    std::vector<std::unique_ptr<TKXAntiSpam>> workers;
    for (int i = 0; i < 4; ++i) {
      workers.push_back(std::make_unique<TKXAntiSpam>(TKXRBLContext{phase.on, phase.event, buffer, store}));
      workers.back()->Start();
    }
    phase.Set(true);
    auto allVerified = [&] {
      TKXLockGuard guard(buffer.BufferLock);
      for (size_t i = 0; i < buffer.cdsMailBuffer.RowCount(); ++i)
        if (!buffer.cdsMailBuffer.RowAt(i).AsBoolean("Verified")) return false;
      return true;
    };
    while (!allVerified()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    workers.clear();

    TKXLockGuard guard(buffer.BufferLock);
    TKXDataSet& t = buffer.cdsMailBuffer;
    for (size_t i = 0; i < files.size(); ++i) {
      const TKXRowId id = t.Lookup("MailID", TKXValue(static_cast<int64_t>(mailIDs[i])));
      if (id == kNoRow) throw Exception("no buffer row for " + files[i]);
      const TKXRowView row = t.Row(id);
      std::printf("{\"file\":%s,\"relay_ip\":%s,\"state\":%d,\"listed\":%s,\"server\":%s}\n",
                  JsonString(files[i]).c_str(), JsonString(row.AsString("MailRelayIP")).c_str(),
                  static_cast<int>(row.AsInteger("MailState")), row.AsBoolean("Spam") ? "true" : "false",
                  JsonString(row.AsString("BlacklistOrigin")).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ExceptionLine(e).c_str());
    return 1;
  }
  return 0;
}

ProbeCommand command("rbl", kUsage, &Run);

}  // namespace
