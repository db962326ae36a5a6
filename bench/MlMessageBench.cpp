// Reading fetched headers: ProcessHeaders plus the decoding of encoded words that the
// mail list applies, over a handful of typical headers of today's mail.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocols/MlMessage.h"
#include "protocols/MlMessageCoder.h"
#include "protocols/MlUtils.h"
#include "protocols/mimeinln.h"

namespace {

// Times the reading of four typical mail headers, and separately the decoding of encoded words on
// a single value. Each mail is a list of raw lines without line ends, and a folded field stays
// split over several entries whose continuations start with a tab or spaces. The main benchmark
// takes the mails in turn, parses each into one reused message object and passes subject and
// sender through the same decoding step the mail list applies. The coders are registered once,
// before any parsing.
std::vector<std::vector<std::string>> TypicalHeaders() {
  // Two Received fields folded over three lines each; all four mails begin with a copy of these
  // six lines.
  const std::vector<std::string> received = {
      "Received: from mail-out.example.net (mail-out.example.net [203.0.113.25])",
      "\tby mx.example.org (Postfix) with ESMTPS id 4F2A81C0042",
      "\tfor <user@example.org>; Tue, 12 Mar 2024 09:14:27 +0100 (CET)",
      "Received: from [192.168.1.20] (unknown [198.51.100.7])",
      "\tby mail-out.example.net (Postfix) with ESMTPSA id 9C3D2E1F",
      "\tfor <user@example.org>; Tue, 12 Mar 2024 08:14:25 +0000 (UTC)",
  };
  std::vector<std::vector<std::string>> headers;
  std::vector<std::string> newsletter = received;
  newsletter.insert(newsletter.end(), {
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=mail;",
      "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
      "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgbG9va3MgbGlrZSBvbmU=",
      "From: =?UTF-8?Q?Caf=C3=A9_du_Monde?= <news@cafe.example.net>",
      "To: user@example.org",
      "Subject: =?UTF-8?B?V29jaGVuZW5kZS1BbmdlYm90OiAyMCUgYXVmIGFsbGVzIOKAkyBudXIgaGV1dGUh?=",
      "Date: Tue, 12 Mar 2024 08:14:25 +0000",
      "Message-ID: <20240312081425.1234567@cafe.example.net>",
      "MIME-Version: 1.0",
      "Content-Type: multipart/alternative; boundary=\"----=_Part_123456_7890.1710231265\"",
      "List-Unsubscribe: <mailto:unsubscribe@cafe.example.net>, <https://cafe.example.net/u/abc>",
      "X-Priority: 3",
  });
  headers.push_back(newsletter);
  std::vector<std::string> personal = received;
  // Covers address parsing: the commas inside quoted names must not split an address, and the
  // folded To field holds three recipients, the last with an escaped quote in its name.
  personal.insert(personal.end(), {
      "From: \"Smith, John\" <john.smith@example.com>",
      "To: \"Doe, Jane\" <jane@example.org>, team@example.org,",
      "  \"M\\\"uller\" <mueller@example.de>",
      "Cc: boss@example.org",
      "Subject: Re: Meeting notes for Thursday",
      "Date: Mon, 11 Mar 2024 17:03:44 -0500",
      "Message-ID: <CAF3k9f@mail.example.com>",
      "In-Reply-To: <abc@example.org>",
      "References: <abc@example.org> <def@example.org>",
      "Content-Type: text/plain; charset=\"utf-8\"; format=flowed",
      "Content-Transfer-Encoding: quoted-printable",
  });
  headers.push_back(personal);
  std::vector<std::string> spam = received;
  // Covers an empty recipient group, a date without a weekday and encoded words in a charset other
  // than UTF-8.
  spam.insert(spam.end(), {
      "From: =?ISO-8859-1?Q?Gl=FCcksgewinn?= <winner@lottery.example>",
      "To: undisclosed-recipients:;",
      "Subject: =?ISO-8859-1?Q?Sie_haben_gewonnen!_Jetzt_best=E4tigen?=",
      "Date: 12 Mar 2024 03:00:00 +0800",
      "Message-Id: <x1y2z3@lottery.example>",
      "X-Priority: 1 (Highest)",
      "X-Mailer: Bulk Mailer 5.0",
      "Content-Type: text/html; charset=iso-8859-1",
  });
  headers.push_back(spam);
  std::vector<std::string> japanese = received;
  // Here the encoded words use a charset that switches character sets with escape sequences,
  // carried in base64.
  japanese.insert(japanese.end(), {
      "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <yamada@example.jp>",
      "To: user@example.org",
      "Subject: =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=",
      "Date: Tue, 12 Mar 2024 18:00:00 +0900",
      "Message-Id: <jp1@example.jp>",
      "Content-Type: text/plain; charset=\"ISO-2022-JP\"",
      "Content-Transfer-Encoding: 7bit",
  });
  headers.push_back(japanese);
  return headers;
}

// What the mail list does with a value that names UTF-8: decode its words itself.
std::string Shown(const std::string& text) {
  // The lower-case copy serves only the search, so that "UTF-8" and "utf-8" both match; the
  // decoder gets the text in its original case.
  std::string low = ml::LowerCase(text);
  // The test looks for the charset name anywhere, so plain text that merely mentions utf-8 is sent
  // through the decoder too, while other values cost just the two searches.
  if (low.find("utf-8") == std::string::npos && low.find("utf-7") == std::string::npos) return text;
  return InlineDecode(text, "UTF-8");
}

void BM_ProcessHeaders(benchmark::State& state) {
  MlRegisterMessageCoders();
  const auto headers = TypicalHeaders();
  TMlMessage m;
  size_t i = 0;
  size_t bytes = 0;
  // Adds two bytes per line for the CRLF that the stored lines lack, so the byte rate reflects the
  // size on the wire.
  for (const auto& h : headers)
    for (const auto& line : h) bytes += line.size() + 2;
  for (auto _ : state) {
    // The object is shared by all rounds, so it is emptied first to keep one mail's fields out of
    // the next.
    m.Clear();
    m.Headers.SetLines(headers[i]);
    m.ProcessHeaders();
    std::string subject = Shown(m.Subject);
    std::string from = Shown(m.From.Text());
    benchmark::DoNotOptimize(subject);
    benchmark::DoNotOptimize(from);
    // Wraps from 3 back to 0, giving the four mails equal weight over a long run.
    i = (i + 1) % headers.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Each round reads one mail, so the total is based on the average size: 10 rounds count as 2.5
  // times the sum of all four. Multiplying before dividing avoids losing a rounded-off fraction in
  // every round.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / headers.size()));
  state.SetLabel("headers");
}
BENCHMARK(BM_ProcessHeaders);

void BM_InlineDecode(benchmark::State& state) {
  // Mixes both encodings and two charsets with plain text, and has two encoded words separated
  // only by a space, which by the MIME rules is not shown.
  const std::string value =
      "Re: =?UTF-8?Q?Caf=C3=A9_du_Monde?= =?ISO-8859-1?Q?_Gl=FCck?= and =?UTF-8?B?4oCTIG51ciBoZXV0ZSE=?=";
  for (auto _ : state) {
    std::string out = InlineDecode(value, "UTF-8");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InlineDecode);

}  // namespace

BENCHMARK_MAIN();
