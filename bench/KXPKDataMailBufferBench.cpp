// Judging fetched headers in the header buffer: AddHeader with 10,000 listed addresses,
// 1,000 listed domains and 50 filters of three conditions each, HashCash on, the header
// handed to a controller window on the same thread. The goal is 100,000 headers a second
// on one core.
//
//   AddHeader/unknown   senders on no list: every filter slot, both lists and the stamp
//                       search run (the longest path)
//   AddHeader/listed    senders on the address list (decided after the first slot)
//   AddHeader/mixed     a third each of listed addresses, listed domains and strangers
// With filters:0 the same without any filter, to show what the filters cost.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "platform/KXMessages.h"
#include "platform/KXTempDir.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

std::string HeaderText(const std::string& from, int n) {
  return "Received: from mail-out.example.net (mail-out.example.net [203.0.113." + std::to_string(n % 250) +
         "])\r\n"
         "\tby mx.example.org (Postfix) with ESMTPS id 4F2A81C0042\r\n"
         "\tfor <user@example.org>; Tue, 12 Mar 2024 09:14:27 +0100 (CET)\r\n"
         "Received: from [192.168.1.20] (unknown [198.51.100.7])\r\n"
         "\tby mail-out.example.net (Postfix) with ESMTPSA id 9C3D2E1F\r\n"
         "\tfor <user@example.org>; Tue, 12 Mar 2024 08:14:25 +0000 (UTC)\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=mail;\r\n"
         "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgbG9va3MgbGlrZSBvbmU=\r\n"
         "From: \"Sender " + std::to_string(n) + "\" <" + from + ">\r\n"
         "To: \"Doe, Jane\" <jane@example.org>, team@example.org\r\n"
         "Cc: boss@example.org\r\n"
         "Subject: Re: Meeting notes for Thursday, part " + std::to_string(n) + "\r\n"
         "Date: Tue, 12 Mar 2024 08:14:25 +0000\r\n"
         "Message-ID: <" + std::to_string(n) + ".20240312081425@example.net>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"----=_Part_123456_7890.1710231265\"\r\n"
         "\r\n";
}

// The stores and the buffer, built once for the whole run.
class World {
 public:
  explicit World(bool filters) {
    std::string pattern = kx::TempFolder() + "bufferbenchXXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    folder_ = pattern;
    antiSpam = std::make_unique<TdmAntiSpam>(folder_);
    for (int i = 0; i < 10000; ++i)
      antiSpam->SetEmail("listed" + std::to_string(i) + "@list" + std::to_string(i % 97) + ".example", "", i % 2);
    for (int i = 0; i < 1000; ++i) {
      uint8_t state = i % 3 == 0 ? dsFriend : dsBlacklisted;
      antiSpam->SetDomainState("domain" + std::to_string(i) + ".example", state);
    }
    // 50 filters spread over the three slots; each has three conditions over subject,
    // sender, recipients, copies and the whole header whose words never occur, so that
    // every condition of every filter is tried.
    TKXDataSet& f = antiSpam->cdsFilter;
    TKXDataSet& c = antiSpam->cdsFilterType;
    TKXDataSet& w = antiSpam->cdsFilterCondition;
    for (int i = 0; i < (filters ? 50 : 0); ++i) {
      f.Append();
      f.FieldByName("Name").SetAsString("Filter " + std::to_string(i));
      f.FieldByName("Relation").SetAsInteger(frAny);
      f.FieldByName("InUse").SetAsBoolean(true);
      f.FieldByName("Priority").SetAsInteger(i % 3);
      f.FieldByName("MailStatus").SetAsInteger(i % 2 ? fsBlacklisted : fsFriend);
      f.Post();
      for (int k = 0; k < 3; ++k) {
        c.Append();
        c.FieldByName("Type").SetAsInteger((i + k) % 5);
        c.FieldByName("Operator").SetAsInteger(foContains);
        c.FieldByName("Relation").SetAsInteger(frAny);
        c.Post();
        for (const std::string& word : {"viagra" + std::to_string(i), "lottery winner " + std::to_string(k)}) {
          w.Append();
          w.FieldByName("Condition").SetAsString(word);
          w.Post();
        }
      }
    }
    antiSpam->FiltersChanged();
    antiSpam->SetHashCashOptions({20, 2, 28});

    for (const TKXPKOptionDef& def : TKXPKAppSettings::OptionTable()) {
      if (def.Flag) options.*def.Flag = def.Default != 0;
      if (def.Number) options.*def.Number = static_cast<int16_t>(def.Default);
    }
    account.SetName("Work");
    account.SetEmail("user@example.org");
    account.SetHost("pop.example.org");
    account.SetUserName("user");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(antiSpam.get());
    SetControllerWindow(window_.Handle());
  }
  ~World() {
    SetControllerWindow(0);
    antiSpam.reset();
    std::filesystem::remove_all(folder_);
  }

  std::vector<std::unique_ptr<TMlMessage>> Messages(int kind) {
    std::vector<std::unique_ptr<TMlMessage>> messages;
    for (int n = 0; n < 1000; ++n) {
      int pick = kind == 2 ? n % 3 : kind;
      std::string from = pick == 0   ? "stranger" + std::to_string(n) + "@unknown" + std::to_string(n) + ".example"
                         : pick == 1 ? "listed" + std::to_string(n * 7) + "@list" + std::to_string(n * 7 % 97) +
                                           ".example"
                                     : "someone@domain" + std::to_string(n) + ".example";
      auto message = std::make_unique<TMlMessage>();
      TMlStringLineSource source(HeaderText(from, n));
      MlReceiveHeader(source, *message);
      messages.push_back(std::move(message));
    }
    return messages;
  }

  std::unique_ptr<TdmAntiSpam> antiSpam;
  TKXPKOptionValues options;
  TKXCurrentAccount account;
  TdmMailBuffer buffer;
  long handed = 0;

 private:
  std::string folder_;
  TKXMessageWindow window_{[this](TKXMessage&) { ++handed; }};
};

World& TheWorld(bool filters) {
  static World* worlds[2] = {};
  World*& world = worlds[filters ? 1 : 0];
  if (!world) world = new World(filters);
  return *world;
}

void BM_AddHeader(benchmark::State& state) {
  World& world = TheWorld(state.range(1) != 0);
  auto messages = world.Messages(static_cast<int>(state.range(0)));
  world.buffer.ClearBuffer();
  size_t i = 0;
  long added = 0;
  for (auto _ : state) {
    world.buffer.AddHeader(static_cast<int32_t>(i + 1), 1000, "", 4096, *messages[i]);
    if (++i == messages.size()) i = 0;
    if (++added % 20000 == 0) {
      // Keep the table at a size a real check reaches.
      state.PauseTiming();
      world.buffer.ClearBuffer();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["handed"] = static_cast<double>(world.handed);
}
BENCHMARK(BM_AddHeader)->ArgsProduct({{0, 1, 2}, {1, 0}})->ArgNames({"kind", "filters"});

}  // namespace

BENCHMARK_MAIN();
