#pragma once
// The DNS block-list check of headers that no list, filter or stamp decided.
//
// Every public IPv4 address written in a header between parentheses, brackets or blanks
// is looked up in each block list in use, in the order of use, through the one DNS server
// the program chose at the first start of a worker; the first address a list names with
// one of its accepted answers makes the message spam by block list. Addresses that keep
// getting "no such name" answers go into the clean-address cache of the anti-spam store
// and are not asked about again.
//
// Only an answer that says the name does not exist counts as "found clean": a time-out, a
// refusal or a server failure is "not listed" for the message in hand but teaches the
// cache nothing, so an unreachable block list (or addresses someone forged into a header)
// cannot whitelist an address or a whole /24. An address is counted clean only when every
// list in use said so in the same look-up; one list naming it is enough to forget what was
// counted for it and its /24.
//
// The work per header is bounded: each address is asked about once, and at most
// kMaxRelaysPerHeader addresses per header. A DNS server that leaves kGiveUpAfter queries in
// a row without a reply is not asked again in the same check run (TKXDNSWatch): the
// remaining headers are "not listed" at once, and one error line names the server.
//
// THREADS. Four TKXAntiSpam workers run the same loop: they sleep on the block-list
// event, and while the block-list phase is on each takes one unverified header at a time
// from the header buffer (which marks it taken under its lock), checks it and hands the
// verdict back to the buffer. They meet in the buffer (BufferLock), in the anti-spam
// store's server list (RBLLock) and clean-address cache (WhiteIPLock), never holding two
// of these at once, and at start-up in the module lock of the DNS server choice.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXThread.h"
#include "protocols/MlDNSResolver.h"

class TdmAntiSpam;
class TdmMailBuffer;
class TKXEvent;

// Built-in values of the DNS server choice and of the queries.
struct TKXRBLSettings {
  // The system resolver's configuration file.
  std::string ResolvConf = "/etc/resolv.conf";
  // Asked in this order when the system names no server; the first is also the last resort.
  std::vector<std::string> BuiltInServers = {"9.9.9.9", "1.1.1.1", "8.8.8.8"};
  // A name every block list answers (its own test entry), asked to see whether a server works.
  std::string TestName = "2.0.0.127.bl.spamcop.net";
  int ProbeTimeout = 2500;  // milliseconds per server tried
  int QueryTimeout = 5000;  // milliseconds per block-list query
};

// How one header fared.
struct TKXRBLVerdict {
  bool Listed = false;
  std::string ServerName;  // display name of the listing server; "" when not listed
  bool Trusted = false;    // the listing server is trusted
  std::string Address;     // the listed address; "" when not listed
  int Queries = 0;         // queries sent for the header
  // The DNS server this check gave up on for the rest of the run ("" when none): the
  // worker reports it, once per run.
  std::string SilentServer;
};

// What happened to one query.
enum class TKXRBLAnswer {
  Listed,     // an accepted answer address came back
  NotListed,  // an answer, but none of its addresses is accepted (or it had none)
  NoSuchName, // the list says the name does not exist: the address is clean for this list
  Failed,     // refusal, server failure, bad reply, a query that could not be sent
  NoAnswer,   // the query went out and the DNS server said nothing (time-out, unreachable)
};

// How the DNS servers have answered in the current check run, shared by the four workers.
// Every query to a server that does not answer costs the whole query time-out, header after
// header; so a server that let kGiveUpAfter queries in a row pass without a reply is given
// up until the next run. Any reply, even an error, starts the count again. The moment a
// server is given up, the queries to it that other workers are still waiting on end too
// (their resolvers are attached here), so a dead server costs one time-out, not two.
class TKXDNSWatch {
 public:
  // Three: one lost datagram, even two, is something a working server over UDP does now
  // and then; three in a row, with four workers asking at once, is a server that is gone.
  // The workers' first queries all time out together, so a dead server costs about one
  // query time-out per run.
  static constexpr int kGiveUpAfter = 3;

  // A new check run: every server is asked again.
  void NewRun();
  // Whether `server` is given up in this run.
  bool GivenUp(const std::string& server) const;
  // One query to `server` ended, with a reply or without. True exactly once per run and
  // server: for the silence that gave it up, which also aborts the attached resolvers that
  // ask that server (their owners clear the abort before they ask again).
  bool Note(const std::string& server, bool answered);

  // A worker's resolver, asking `server`, from its first query until it is freed.
  void Attach(TMlUDPClient& resolver, const std::string& server);
  void Detach(TMlUDPClient& resolver);

 private:
  struct State {
    int silentInARow = 0;
    bool givenUp = false;
  };
  mutable std::mutex lock_;
  std::map<std::string, State> servers_;
  std::map<TMlUDPClient*, std::string> attached_;
};

// What the workers read from the controller. The controller owns every member and outlives
// the workers.
struct TKXRBLContext {
  // The block-list phase: on while unverified headers wait; read without a lock before
  // each header. The buffer switches it off: its OnRBLPhaseOff (flag off, event reset) is
  // called under BufferLock when a worker finds nothing left, so that a header added at
  // the same moment switches it on again and is not left behind.
  const std::atomic<bool>& RBLPhase;
  // Manual-reset, set while the phase is on; the workers sleep on it.
  TKXEvent& RBLEvent;
  // Where the headers come from and the verdicts go.
  TdmMailBuffer& Buffer;
  // The servers in use and the clean-address cache.
  TdmAntiSpam& AntiSpam;
};

class TKXAntiSpam : public TKXThread {
 public:
  // Created suspended, one step below normal priority; Start() runs it.
  explicit TKXAntiSpam(const TKXRBLContext& context);
  // Asks the thread to end, ends a query in progress, wakes it and waits for it.
  ~TKXAntiSpam() override;

  // Any thread (the controller at shutdown): ends a query in progress at once, and every
  // later one; the thread then ends when asked to. Never throws.
  void DeactivateResolver() noexcept;

  // Headers this worker checked to the end (each then gets its verdict).
  int Checked() const noexcept { return checked_.load(); }
  // Whether the worker holds a header: from taking it until its verdict is delivered and
  // any error line of its check posted.
  bool HeaderInHand() const noexcept { return headerInHand_.load(); }

  // The most addresses of one header that are asked about (the first ones, in the order of
  // the header text, each once, leaving out those the clean-address cache knows). Each
  // Received line names at most two hosts (the one that handed the message over and the
  // one that took it), and ordinary mail crosses two to five public hops, so ten covers
  // the path of real mail; the lines further down are the oldest, written by hosts the
  // sender chose and the easiest to forge. Ten addresses cost at most ten queries per list
  // in use, where a header of ten thousand Received lines once cost forty thousand.
  static constexpr size_t kMaxRelaysPerHeader = 10;

  // ---- Addresses in header text ------------------------------------------------------------
  // Exactly four parts of one to three decimal digits, each at most 255.
  static bool IsIPv4Address(std::string_view text);
  // 10.x.x.x, 127.x.x.x, 172.16.x.x to 172.31.x.x and 192.168.x.x (parts read as numbers).
  // Only meaningful for text that IsIPv4Address accepts.
  static bool IsPrivateAddress(std::string_view address);
  // The relay-address matches of the text (TdmMailBuffer::FindRelayIPs: dotted quads with
  // "(", "[" or a blank before and ")", "]" or a blank after, in order, duplicates kept)
  // that are addresses and not private: what is worth asking the lists about.
  static std::vector<std::string> CandidateAddresses(std::string_view text);
  // What one header's check asks about: its candidate addresses in order, each once,
  // without those the clean-address cache of `antiSpam` knows, at most kMaxRelaysPerHeader.
  static std::vector<std::string> RelaysToCheck(std::string_view text, TdmAntiSpam& antiSpam);
  // "d.c.b.a.zone" for a.b.c.d.
  static std::string QueryName(std::string_view address, std::string_view zone);
  // Whether `answer` is one of the ";"-separated addresses of `resultIP`, compared whole.
  static bool AcceptsAnswer(std::string_view resultIP, std::string_view answer);

  // ---- Queries -------------------------------------------------------------------------------
  // Asks `resolver` (already pointed at the DNS server) for the A records of `name` and
  // weighs them against `resultIP`.
  static TKXRBLAnswer Ask(TMlDNSResolver& resolver, const std::string& name, std::string_view resultIP);
  // The whole check of one header against the servers in use of `antiSpam`: candidates,
  // cache, queries, cache updates. `stop` is asked before each query and after a failed
  // one; when it says so the check ends at once and answers false (no verdict: the worker
  // is being shut down). With a `watch`, a DNS server it gave up is not asked (the header
  // is not listed), and every query's outcome is noted there.
  static bool CheckHeader(std::string_view header, TMlDNSResolver& resolver, TdmAntiSpam& antiSpam,
                          TKXRBLVerdict& verdict, const std::function<bool()>& stop = {},
                          TKXDNSWatch* watch = nullptr);
  // The error line of a DNS server given up in a run.
  static std::string SilentServerLine(const std::string& server);

  // ---- Check runs --------------------------------------------------------------------------------
  // The watch the workers share.
  static TKXDNSWatch& DNSWatch();
  // A check run begins (the controller, at every check): DNS servers given up in the last
  // run are asked again.
  static void NewRun();

  // ---- The DNS server --------------------------------------------------------------------------
  // The built-in values (any thread; a worker reads them when it starts).
  static void SetSettings(const TKXRBLSettings& settings);
  static TKXRBLSettings Settings();
  // Picks from a comma-separated server list: with two or more entries those beginning
  // "192.168." are passed over; the first other entry for which `answers` is true wins;
  // when none does, the first entry of the list. "" for an empty list.
  static std::string PickDNSServer(std::string_view list, const std::function<bool(const std::string&)>& answers);
  // Chooses the DNS server once per process, under the module lock, from the system's
  // servers or else the built-in ones, trying each with the test name. `probe` is the
  // resolver used for the tries (so that the caller can abort them); null uses one of its
  // own. Later calls return at once.
  static void ChooseDNSServer(TMlDNSResolver* probe = nullptr);
  // The chosen server; "" before the first choice.
  static std::string DNSServer();
  // Whether a server was chosen.
  static bool DNSServerChosen();
  // Forgets the choice, so that the next ChooseDNSServer chooses again (tests, probes).
  static void ForgetDNSServer();
  // Takes `address` as the chosen server without trying anything (tools that know it).
  static void SetDNSServer(const std::string& address);

 protected:
  void Execute() override;

 private:
  // Checks headers one at a time while the phase is on.
  void CheckPendingHeaders();

  TKXRBLContext context_;
  TMlDNSResolver resolver_;
  std::atomic<int> checked_{0};
  std::atomic<bool> headerInHand_{false};
};
