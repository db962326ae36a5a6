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
// cannot whitelist an address or a whole /24.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TdmAntiSpam;
class TMlDNSResolver;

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
};

// What happened to one query.
enum class TKXRBLAnswer {
  Listed,     // an accepted answer address came back
  NotListed,  // an answer, but none of its addresses is accepted (or it had none)
  NoSuchName, // the list says the name does not exist: the address is clean for this list
  Failed,     // time-out, refusal, server failure, bad reply
};

class TKXAntiSpam {
 public:
  // ---- Addresses in header text ------------------------------------------------------------
  // Every dotted quad of one to three digits per part that has "(", "[" or a blank right
  // before it and ")", "]" or a blank right after it, in order of appearance, duplicates
  // kept. A match takes its closing character with it, so " 1.2.3.4 5.6.7.8 " yields only
  // the first. The quads are returned as written, not yet checked as addresses.
  static std::vector<std::string> RelayMatches(std::string_view text);
  // Exactly four parts of one to three decimal digits, each at most 255.
  static bool IsIPv4Address(std::string_view text);
  // 10.x.x.x, 127.x.x.x, 172.16.x.x to 172.31.x.x and 192.168.x.x (parts read as numbers).
  // Only meaningful for text that IsIPv4Address accepts.
  static bool IsPrivateAddress(std::string_view address);
  // The matches that are addresses and not private: what is worth asking the lists about.
  static std::vector<std::string> CandidateAddresses(std::string_view text);
  // "d.c.b.a.zone" for a.b.c.d.
  static std::string QueryName(std::string_view address, std::string_view zone);
  // Whether `answer` is one of the ";"-separated addresses of `resultIP`, compared whole.
  static bool AcceptsAnswer(std::string_view resultIP, std::string_view answer);

  // ---- Queries -------------------------------------------------------------------------------
  // Asks `resolver` (already pointed at the DNS server) for the A records of `name` and
  // weighs them against `resultIP`.
  static TKXRBLAnswer Ask(TMlDNSResolver& resolver, const std::string& name, std::string_view resultIP);
  // The whole check of one header against the servers in use of `antiSpam`: candidates,
  // cache, queries, cache updates. `stop` is asked before each query; when it says so the
  // check ends at once and answers false (no verdict: the worker is being shut down).
  static bool CheckHeader(std::string_view header, TMlDNSResolver& resolver, TdmAntiSpam& antiSpam,
                          TKXRBLVerdict& verdict, const std::function<bool()>& stop = {});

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
};
