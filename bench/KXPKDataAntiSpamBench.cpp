// Costs of judging one header in the anti-spam store, with the lists of a heavy user:
// 10,000 listed addresses, 1,000 listed domains and 50 filters of three conditions each
// (spread over the three slots, words in every condition kind). The classification of a
// header asks for one address, one domain and the three filter slots; the goal for the
// whole classification is 100,000 headers per second on one core, so this share must stay
// well inside 10 microseconds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <cctype>
#include <random>

#include "data/KXPKDataAntiSpam.h"
#include "platform/KXDateTime.h"
#include "protocols/MlMessage.h"

namespace {

// Owns a fresh folder under the system's temp directory for as long as the object lives. mkdtemp
// replaces the six X's inside tmpl itself, so it needs the writable buffer from data(); path stays
// empty if no folder could be made.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "letterbell-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Members are destroyed in reverse order, so the store goes first and the folder is removed after
// it. Keep dir declared above store: the store's constructor needs the path, and its files must
// outlive it.
struct Lists {
  ScratchDir dir;
  std::unique_ptr<TdmAntiSpam> store;

  Lists() {
    store = std::make_unique<TdmAntiSpam>(dir.path);
    TdmAntiSpam& as = *store;
    // 10,000 addresses share 3,000 hosts, so a host holds three or four of them: host1711 gets
    // sender1711, sender4711 and sender7711. The last argument alternates, giving both kinds of
    // entry equal weight.
    for (int i = 0; i < 10000; ++i)
      as.SetEmail("sender" + std::to_string(i) + "@host" + std::to_string(i % 3000) + ".example", "Name", i % 2);
    for (int i = 0; i < 1000; ++i) {
      uint8_t state = static_cast<uint8_t>(2 + i % 2);
      as.SetDomainState("domain" + std::to_string(i) + ".example", state);
    }
    // The fixed seed picks the same words on each run, so that timings of two builds can be
    // compared.
    std::mt19937 random(7);
    const char* words[] = {"viagra", "lottery", "winner", "unsubscribe", "bulk", "free offer", "x-spam-flag: yes",
                           "casino", "newsletter", "discount", "urgent", "invoice", "bitcoin", "pharmacy"};
    for (int f = 0; f < 50; ++f) {
      as.cdsFilter.Append();
      as.cdsFilter.FieldByName("Name").SetAsString("filter " + std::to_string(f));
      as.cdsFilter.FieldByName("Relation").SetAsInteger(f % 2);
      as.cdsFilter.FieldByName("InUse").SetAsBoolean(true);
      // f % 3 puts 17 filters in slot 0, 17 in slot 1 and 16 in slot 2.
      as.cdsFilter.FieldByName("Priority").SetAsInteger(f % 3);
      as.cdsFilter.FieldByName("MailStatus").SetAsInteger(1 + f % 2);
      as.cdsFilter.Post();
      // No parent key is set on condition or word rows; each is appended right after its parent
      // was posted, and this order has to stay.
      for (int c = 0; c < 3; ++c) {
        as.cdsFilterType.Append();
        // Three consecutive kinds, wrapping at five: filter 4 gets 4, 0 and 1. A filter thus never
        // has the same kind twice.
        as.cdsFilterType.FieldByName("Type").SetAsInteger((f + c) % 5);
        as.cdsFilterType.FieldByName("Operator").SetAsInteger(0);
        as.cdsFilterType.FieldByName("Relation").SetAsInteger(1);
        as.cdsFilterType.Post();
        for (int w = 0; w < 2; ++w) {
          as.cdsFilterCondition.Append();
          // The filter number is glued to the word, as in "casino7", which keeps equal words in
          // different filters distinct and absent from the ordinary message.
          as.cdsFilterCondition.FieldByName("Condition")
              .SetAsString(std::string(words[random() % std::size(words)]) + std::to_string(f));
          as.cdsFilterCondition.Post();
        }
      }
    }
  }
};

// The lists are built on the first call and shared by the benchmarks after it. Callers fetch them
// before their timed loop, so the long set-up is not measured.
Lists& SharedLists() {
  static Lists lists;
  return lists;
}

// A header of ordinary size that no list or filter decides.
std::unique_ptr<TMlMessage> OrdinaryMessage(int n) {
  auto m = std::make_unique<TMlMessage>();
  m->Headers.SetLines({
      "Return-Path: <someone" + std::to_string(n) + "@unlisted.example>",
      "Received: from mail.unlisted.example (mail.unlisted.example [198.51.100.23])",
      "\tby mx.example.org (Postfix) with ESMTPS id 4ABC123DEF",
      "\tfor <me@example.org>; Tue, 10 Mar 2026 10:00:00 +0100 (CET)",
      "Received: from [10.0.0.5] (helo=workstation) by mail.unlisted.example with esmtpsa",
      "\t(TLS1.3) tls TLS_AES_256_GCM_SHA384; Tue, 10 Mar 2026 09:59:58 +0100",
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=unlisted.example; s=mail;",
      "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
      "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBqdXN0IHNvbWUgYnl0ZXMgdG8gZmlsbCB0aGUgbGluZQ==",
      "Message-ID: <" + std::to_string(n) + ".abcdef@mail.unlisted.example>",
      "Date: Tue, 10 Mar 2026 09:59:57 +0100",
      "From: Some One <someone" + std::to_string(n) + "@unlisted.example>",
      "To: Me <me@example.org>",
      "Cc: Colleague <colleague@example.org>",
      "Subject: Minutes of the meeting on Tuesday and the plan for next week",
      "MIME-Version: 1.0",
      "Content-Type: multipart/alternative; boundary=\"----=_Part_12345_67890.1234567890\"",
      "X-Mailer: Ordinary Mail Program 1.0",
  });
  // Parses the raw lines into fields; BM_JudgeOneHeader reads From.Address, so this must come
  // after SetLines.
  m->ProcessHeaders();
  return m;
}

void BM_LookupEmailMiss(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  uint8_t result = 0;
  for (auto _ : state) benchmark::DoNotOptimize(as.LookupEmail("someone@unlisted.example", result));
}
BENCHMARK(BM_LookupEmailMiss);

// sender4711 was stored with host1711, since 4711 % 3000 = 1711. It is asked for in capitals but
// stored in lower case, so the hit depends on case being ignored.
void BM_LookupEmailHit(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  uint8_t result = 0;
  for (auto _ : state) benchmark::DoNotOptimize(as.LookupEmail("SENDER4711@host1711.example", result));
}
BENCHMARK(BM_LookupEmailHit);

// Senders of a real check differ from header to header, so each look-up takes its own way
// through the list: listed addresses in a shuffled order (some written in capitals) and
// addresses of strangers scattered over the alphabet.
std::vector<std::string> VariedAddresses(bool listed) {
  std::vector<std::string> addresses;
  std::mt19937 random(5);
  for (int i = 0; i < 10000; ++i) {
    // A stranger's second letter is x, while listed addresses start with "sender", so the two sets
    // cannot overlap.
    std::string a = listed ? "sender" + std::to_string(i) + "@host" + std::to_string(i % 3000) + ".example"
                           : std::string(1, static_cast<char>('a' + random() % 26)) + "x" + std::to_string(random()) +
                                 "@mail" + std::to_string(random() % 500) + ".example";
    // Every third address, 3,334 of the 10,000, is put in capitals, host included. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    if (i % 3 == 0)
      for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    addresses.push_back(std::move(a));
  }
  // Without the shuffle, listed addresses would be asked for in the order they were entered, and
  // neighbouring look-ups could profit from each other's cached memory.
  std::shuffle(addresses.begin(), addresses.end(), random);
  return addresses;
}

void BM_LookupEmailVaried(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  const std::vector<std::string> addresses = VariedAddresses(state.range(0) != 0);
  uint8_t result = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(as.LookupEmail(addresses[i], result));
    // Wraps by comparison, which keeps a division out of the timed loop.
    if (++i == addresses.size()) i = 0;
  }
}
// Two runs: listed:1 measures hits, listed:0 misses.
BENCHMARK(BM_LookupEmailVaried)->Arg(1)->Arg(0)->ArgName("listed");

void BM_LookupDomain(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  uint8_t result = 0;
  for (auto _ : state) benchmark::DoNotOptimize(as.LookupDomain("unlisted.example", result));
}
BENCHMARK(BM_LookupDomain);

void BM_ApplyFiltersThreeSlots(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  auto m = OrdinaryMessage(1);
  TKXFilterDetails details;
  int status = 0;
  for (auto _ : state) {
    // Built anew in each round because a real header brings its own texts, then shared by the
    // three slots. Moving it out of the loop would hide that cost.
    TKXFilterTexts texts(*m);
    for (int slot = 0; slot < 3; ++slot) benchmark::DoNotOptimize(as.ApplyFilters(texts, slot, details, status));
  }
}
BENCHMARK(BM_ApplyFiltersThreeSlots);

// Everything one undecided header asks of the store, HashCash switched on.
void BM_JudgeOneHeader(benchmark::State& state) {
  TdmAntiSpam& as = *SharedLists().store;
  // 64 messages with different senders are parsed in advance, so parsing is not timed and
  // consecutive rounds do not ask for the same address.
  std::vector<std::unique_ptr<TMlMessage>> messages;
  for (int i = 0; i < 64; ++i) messages.push_back(OrdinaryMessage(i));
  const double received = kx::EncodeDate(2026, 3, 10);
  TKXFilterDetails details;
  int status = 0;
  uint8_t result = 0;
  size_t i = 0;
  for (auto _ : state) {
    const TMlMessage& m = *messages[i++ % messages.size()];
    TKXFilterTexts texts(m);
    // The || chain stops at the first step that decides. Filter slots 0, 1 and 2 run before the
    // address list, between the lists and after the domain list; the stamp search comes last. An
    // undecided header passes through all six steps, which makes this the longest path.
    bool decided = as.ApplyFilters(texts, 0, details, status) || as.LookupEmail(m.From.Address, result) ||
                   as.ApplyFilters(texts, 1, details, status) ||
                   as.LookupDomain(TdmAntiSpam::ExtractDomain(m.From.Address), result) ||
                   as.ApplyFilters(texts, 2, details, status) ||
                   as.CheckHashCash("me@example.org", m.Headers, received, result);
    benchmark::DoNotOptimize(decided);
  }
  // Reports headers per second, directly comparable with the goal of 100,000.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JudgeOneHeader);

}  // namespace

BENCHMARK_MAIN();
