#include "Objects/KXPKAntiSpam.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "platform/KXEvent.h"
#include "platform/KXException.h"
#include "platform/KXSystemDNS.h"
#include "platform/KXText.h"

namespace {

// Blanks, tabs and line ends around a list entry go.
std::string_view TrimLine(std::string_view text) { return kx::TrimAllOf(" \t\r\n", text); }

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;
constexpr int kNameError = 3;  // the reply code that says the name does not exist

// Shared by the four workers: the one DNS server they all use, chosen by whichever worker
// starts first while the others wait on the lock.
std::mutex gChoiceLock;
std::string gDNSServer;
std::atomic<bool> gDNSServerChosen{false};

std::mutex gSettingsLock;
TKXRBLSettings gSettings;

TKXDNSWatch gDNSWatch;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The four parts of a dotted quad as numbers; false unless IsIPv4Address holds.
bool ParseQuad(std::string_view text, int (&parts)[4]) {
  size_t p = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p >= text.size() || text[p] != '.') return false;
      ++p;
    }
    int value = 0;
    size_t digits = 0;
    while (p < text.size() && IsDigit(text[p])) {
      if (++digits > 3) return false;
      value = value * 10 + (text[p] - '0');
      ++p;
    }
    if (digits == 0 || value > 255) return false;
    parts[part] = value;
  }
  return p == text.size();
}

std::vector<std::string> SplitList(std::string_view list, char separator) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(separator, pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = TrimLine(list.substr(pos, end - pos));
    if (!entry.empty()) entries.emplace_back(entry);
    pos = end + 1;
  }
  return entries;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The worker

TKXAntiSpam::TKXAntiSpam(const TKXRBLContext& context) : context_(context) {
  SetPriority(TKXThreadPriority::tpLower);
}

TKXAntiSpam::~TKXAntiSpam() {
  Terminate();
  DeactivateResolver();
  context_.RBLEvent.SetEvent();
  if (Started()) WaitFor();
}

void TKXAntiSpam::DeactivateResolver() noexcept { resolver_.Deactivate(); }

void TKXAntiSpam::Execute() {
  struct CloseOnExit {
    TMlDNSResolver& resolver;
    ~CloseOnExit() {
      gDNSWatch.Detach(resolver);
      resolver.Close();
    }
  } closeOnExit{resolver_};

  try {
    ChooseDNSServer(&resolver_);
    resolver_.SetHost(DNSServer());
    resolver_.SetPort(TMlDNSResolver::kDefaultPort);
    resolver_.QueryRecords = {qtA};
    resolver_.AllowRecursiveQueries = true;
    resolver_.SetReceiveTimeout(Settings().QueryTimeout);
    gDNSWatch.Attach(resolver_, resolver_.Host());
  } catch (const std::exception& error) {
    if (!Terminated()) PostError(ExceptionLine(error));
  }

  while (!Terminated()) {
    try {
      context_.RBLEvent.WaitFor();
      if (Terminated()) break;
      if (context_.RBLPhase.load()) {
        CheckPendingHeaders();
      } else {
        // Woken with the phase off: only while the phase is being switched or the
        // program ends. Do not spin meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& error) {
      if (!Terminated()) PostError(ExceptionLine(error));
    }
    // A header that failed has its verdict and now its error line too.
    headerInHand_.store(false);
  }
}

void TKXAntiSpam::CheckPendingHeaders() {
  const auto stop = [this] { return Terminated(); };
  while (context_.RBLPhase.load() && !Terminated()) {
    int32_t mailID = -1;
    std::string header;
    context_.Buffer.NextUnverified(mailID, header);
    if (mailID == -1) return;
    headerInHand_.store(true);
    // A query of the last header may have been aborted because its server was given up.
    // Only while no shutdown asked to end: the check below asks for one before each query.
    if (!Terminated()) resolver_.ClearAbort();
    try {
      TKXRBLVerdict verdict;
      if (!CheckHeader(header, resolver_, context_.AntiSpam, verdict, stop, &gDNSWatch)) {
        headerInHand_.store(false);
        return;
      }
      ++checked_;
      // Before the verdict, so that the line is there once the last verdict is.
      if (!verdict.SilentServer.empty()) PostError(SilentServerLine(verdict.SilentServer));
      context_.Buffer.SetRBLResult(mailID, verdict.Listed, verdict.ServerName, verdict.Trusted);
      headerInHand_.store(false);
    } catch (...) {
      // A header taken and left unverified would keep the check from ever ending: it
      // gets the not-listed verdict (nothing happens when it already has one), and the
      // error is reported as usual.
      try {
        context_.Buffer.SetRBLFailed(mailID);
      } catch (...) {
      }
      throw;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses in header text

bool TKXAntiSpam::IsIPv4Address(std::string_view text) {
  int parts[4];
  return ParseQuad(text, parts);
}

bool TKXAntiSpam::IsPrivateAddress(std::string_view address) {
  int parts[4];
  if (!ParseQuad(address, parts)) return false;
  return parts[0] == 10 || parts[0] == 127 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
         (parts[0] == 192 && parts[1] == 168);
}

std::vector<std::string> TKXAntiSpam::CandidateAddresses(std::string_view text) {
  std::vector<std::string> candidates = TdmMailBuffer::FindRelayIPs(text);
  std::erase_if(candidates, [](const std::string& quad) { return !IsIPv4Address(quad) || IsPrivateAddress(quad); });
  return candidates;
}

std::vector<std::string> TKXAntiSpam::RelaysToCheck(std::string_view text, TdmAntiSpam& antiSpam) {
  std::vector<std::string> relays;
  std::unordered_set<std::string> seen;
  for (std::string& address : CandidateAddresses(text)) {
    if (relays.size() >= kMaxRelaysPerHeader) break;
    if (!seen.insert(address).second) continue;
    if (antiSpam.IsWhiteIP(address)) continue;
    relays.push_back(std::move(address));
  }
  return relays;
}

std::string TKXAntiSpam::QueryName(std::string_view address, std::string_view zone) {
  std::string name;
  name.reserve(address.size() + zone.size() + 1);
  size_t end = address.size();
  while (true) {
    const size_t dot = end == 0 ? std::string_view::npos : address.rfind('.', end - 1);
    const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    name.append(address.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    name += '.';
    end = dot;
  }
  name += '.';
  name.append(zone);
  return name;
}

bool TKXAntiSpam::AcceptsAnswer(std::string_view resultIP, std::string_view answer) {
  if (answer.empty()) return false;
  size_t pos = 0;
  while (pos <= resultIP.size()) {
    size_t end = resultIP.find(';', pos);
    if (end == std::string_view::npos) end = resultIP.size();
    if (TrimLine(resultIP.substr(pos, end - pos)) == answer) return true;
    pos = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Queries

TKXRBLAnswer TKXAntiSpam::Ask(TMlDNSResolver& resolver, const std::string& name, std::string_view resultIP) {
  try {
    resolver.Resolve(name);
  } catch (const std::exception&) {
    if (resolver.QuerySent() && !resolver.Answered()) return TKXRBLAnswer::NoAnswer;
    // The reply code is that of the reply that matched the query; after a failure to send
    // it is still the query's own, which never says "no such name".
    return resolver.Answered() && resolver.DNSHeader().RCode() == kNameError ? TKXRBLAnswer::NoSuchName
                                                                             : TKXRBLAnswer::Failed;
  }
  // Only the answer section speaks about the name asked; authority and additional
  // records that happen to be addresses say nothing about it.
  const TQueryResult& result = resolver.QueryResult();
  const size_t answers = std::min<size_t>(resolver.DNSHeader().ANCount, result.Count());
  for (size_t i = 0; i < answers; ++i) {
    const TResultRecord* record = result.GetItem(i);
    if (record->TypeCode != kTypeA || record->RecClass != kClassIN) continue;
    const auto* address = dynamic_cast<const TRDATARecord*>(record);
    if (address && AcceptsAnswer(resultIP, address->IPAddress)) return TKXRBLAnswer::Listed;
  }
  return TKXRBLAnswer::NotListed;
}

bool TKXAntiSpam::CheckHeader(std::string_view header, TMlDNSResolver& resolver, TdmAntiSpam& antiSpam,
                              TKXRBLVerdict& verdict, const std::function<bool()>& stop, TKXDNSWatch* watch) {
  verdict = TKXRBLVerdict();
  const std::string dnsServer = resolver.Host();
  const auto givenUp = [&] { return watch && watch->GivenUp(dnsServer); };
  if (givenUp()) return true;

  TKXRBLServer server;
  for (const std::string& address : RelaysToCheck(header, antiSpam)) {
    // The look-up of one address: it is clean only if every list in use says so now.
    int lists = 0;
    int misses = 0;
    for (int j = 0; antiSpam.GetRBLServer(j, server); ++j) {
      ++lists;
      if (stop && stop()) return false;
      // Another worker may have given the server up meanwhile.
      if (givenUp()) return true;
      ++verdict.Queries;
      const TKXRBLAnswer answer = Ask(resolver, QueryName(address, server.Zone), server.ResultIP);
      // A query cut short by a shutdown says nothing about the address or the server.
      if ((answer == TKXRBLAnswer::Failed || answer == TKXRBLAnswer::NoAnswer) && stop && stop()) return false;
      // A query that never went out (a name that cannot be written, a network that cannot
      // be reached) says nothing about the server either way.
      if (watch && resolver.QuerySent() && watch->Note(dnsServer, resolver.Answered()))
        verdict.SilentServer = dnsServer;
      switch (answer) {
        case TKXRBLAnswer::Listed:
          verdict.Listed = true;
          verdict.ServerName = server.DisplayName;
          verdict.Trusted = server.Trusted;
          verdict.Address = address;
          // Whatever made it look clean before (other lists' misses, its neighbours') is
          // void now.
          antiSpam.ForgetCleanIP(address);
          return true;
        case TKXRBLAnswer::NoSuchName:
          ++misses;
          break;
        case TKXRBLAnswer::NotListed:
        case TKXRBLAnswer::Failed:
        case TKXRBLAnswer::NoAnswer:
          break;
      }
      if (givenUp()) return true;
    }
    if (lists > 0 && misses == lists) antiSpam.RecordCleanIP(address, misses);
  }
  return true;
}

std::string TKXAntiSpam::SilentServerLine(const std::string& server) {
  return ExceptionLine(EMlDnsResolverError("DNS server " + server + " did not answer " +
                                           std::to_string(TKXDNSWatch::kGiveUpAfter) +
                                           " queries in a row; the block lists are not asked again in this check."));
}

// ---------------------------------------------------------------------------------------------
// Check runs

void TKXDNSWatch::NewRun() {
  std::lock_guard<std::mutex> guard(lock_);
  servers_.clear();
}

bool TKXDNSWatch::GivenUp(const std::string& server) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = servers_.find(server);
  return it != servers_.end() && it->second.givenUp;
}

bool TKXDNSWatch::Note(const std::string& server, bool answered) {
  std::lock_guard<std::mutex> guard(lock_);
  State& state = servers_[server];
  if (answered) {
    state.silentInARow = 0;
    return false;
  }
  if (state.givenUp || ++state.silentInARow < kGiveUpAfter) return false;
  state.givenUp = true;
  for (const auto& [resolver, asking] : attached_)
    if (asking == server) resolver->Abort();
  return true;
}

void TKXDNSWatch::Attach(TMlUDPClient& resolver, const std::string& server) {
  std::lock_guard<std::mutex> guard(lock_);
  attached_[&resolver] = server;
}

void TKXDNSWatch::Detach(TMlUDPClient& resolver) {
  std::lock_guard<std::mutex> guard(lock_);
  attached_.erase(&resolver);
}

TKXDNSWatch& TKXAntiSpam::DNSWatch() { return gDNSWatch; }

void TKXAntiSpam::NewRun() { gDNSWatch.NewRun(); }

// ---------------------------------------------------------------------------------------------
// The DNS server

void TKXAntiSpam::SetSettings(const TKXRBLSettings& settings) {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  gSettings = settings;
}

TKXRBLSettings TKXAntiSpam::Settings() {
  std::lock_guard<std::mutex> guard(gSettingsLock);
  return gSettings;
}

std::string TKXAntiSpam::PickDNSServer(std::string_view list, const std::function<bool(const std::string&)>& answers) {
  const std::vector<std::string> entries = SplitList(list, ',');
  if (entries.empty()) return {};
  const bool skipHomeRouters = entries.size() >= 2;
  for (const std::string& entry : entries) {
    if (skipHomeRouters && entry.starts_with("192.168.")) continue;
    if (answers(entry)) return entry;
  }
  return entries.front();
}

void TKXAntiSpam::ChooseDNSServer(TMlDNSResolver* probe) {
  std::lock_guard<std::mutex> guard(gChoiceLock);
  if (gDNSServerChosen.load()) return;

  const TKXRBLSettings settings = Settings();
  TMlDNSResolver own;
  TMlDNSResolver& resolver = probe ? *probe : own;
  const int savedTimeout = resolver.ReceiveTimeout();
  resolver.QueryRecords = {qtA};
  resolver.SetPort(TMlDNSResolver::kDefaultPort);
  resolver.SetReceiveTimeout(settings.ProbeTimeout);
  auto answers = [&](const std::string& server) {
    resolver.SetHost(server);
    try {
      resolver.Resolve(settings.TestName);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };

  std::string chosen;
  const std::string system(TrimLine(kx::SystemDNSServers(settings.ResolvConf)));
  if (!system.empty()) chosen = PickDNSServer(system, answers);
  if (chosen.empty()) {
    std::string builtIn;
    for (const std::string& server : settings.BuiltInServers) builtIn += (builtIn.empty() ? "" : ",") + server;
    chosen = PickDNSServer(builtIn, answers);
  }
  if (chosen.empty() && !settings.BuiltInServers.empty()) chosen = settings.BuiltInServers.front();
  resolver.SetReceiveTimeout(savedTimeout);

  gDNSServer = chosen;
  gDNSServerChosen.store(true);
}

std::string TKXAntiSpam::DNSServer() {
  std::lock_guard<std::mutex> guard(gChoiceLock);
  return gDNSServer;
}

bool TKXAntiSpam::DNSServerChosen() { return gDNSServerChosen.load(); }

void TKXAntiSpam::SetDNSServer(const std::string& address) {
  std::lock_guard<std::mutex> guard(gChoiceLock);
  gDNSServer = address;
  gDNSServerChosen.store(true);
}

void TKXAntiSpam::ForgetDNSServer() {
  std::lock_guard<std::mutex> guard(gChoiceLock);
  gDNSServer.clear();
  gDNSServerChosen.store(false);
}
