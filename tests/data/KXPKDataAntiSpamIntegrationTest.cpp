// The stamp check against stamps minted by the real `hashcash` tool: plain and folded
// header forms, several bit counts and dates, fresh and spent stamps, and the tool's own
// count of a stamp's bits.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"
#include "protocols/MlHeaderList.h"

namespace {

using kxtest::TempDir;

const std::string kMe = "me@example.org";
// Long enough that the tool folds its header line.
const std::string kLongMe = "a.rather.long.mailbox.name.for.folding@mail.subdomain.example.org";

// The header lines of a message carrying `xHashcash` (one or more lines, as the tool
// printed it) between two ordinary lines.
TMlHeaderList HeadersWith(const std::string& xHashcash) {
  TMlHeaderList headers;
  headers.Add("From: sender@example.net");
  size_t start = 0;
  for (;;) {
    const size_t end = xHashcash.find('\n', start);
    headers.Add(xHashcash.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  headers.Add("Subject: hello");
  return headers;
}

// The tool's value of a stamp: the bits it claims, when its digest holds them (the exit
// status also reports the stamp's age, so only the printed number counts).
int ToolBits(const std::string& stamp) {
  const kxtest::CommandResult r = kxtest::RunCommand({"hashcash", "-q", "-w", stamp});
  return r.Output.empty() ? -1 : std::stoi(r.Output);
}

class AntiSpamHashCashTool : public testing::Test {
 protected:
  void SetUp() override { as_ = std::make_unique<TdmAntiSpam>(dir_.Path()); }
  uint8_t Check(const std::string& account, const TMlHeaderList& headers, double received, int bits) {
    as_->SetHashCashOptions({bits, 2, 28});
    uint8_t verdict = 0;
    EXPECT_TRUE(as_->CheckHashCash(account, headers, received, verdict));
    return verdict;
  }
  TempDir dir_;
  std::unique_ptr<TdmAntiSpam> as_;
};

TEST_F(AntiSpamHashCashTool, MintedStampsAtSeveralBitCountsAndDates) {
  struct Case {
    int bits;
    const char* date;  // the pretended minting date, YYMMDD
    int y, m, d;
    bool folded;
  } cases[] = {
      {8, "260310", 2026, 3, 10, false},
      {12, "251231", 2025, 12, 31, true},
      {16, "270228", 2027, 2, 28, false},
      {20, "260101", 2026, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " bits " + std::to_string(c.bits));
    kxtest::HashcashMint mint;
    mint.Bits = c.bits;
    mint.Resource = c.folded ? kLongMe : kMe;
    mint.Date = c.date;
    mint.HeaderForm = true;
    const std::string header = kxtest::MintHashcashStamp(mint);
    ASSERT_EQ(header.find('\n') != std::string::npos, c.folded) << header;
    const TMlHeaderList headers = HeadersWith(header);
    const double day = kx::EncodeDate(c.y, c.m, c.d);

    // The tool's value of the stamp is accepted; one bit more than the digest holds is not.
    std::string stamp = header.substr(header.find(':') + 1);
    std::erase_if(stamp, [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; });
    const int worth = ToolBits(stamp);
    EXPECT_EQ(worth, c.bits);
    const int zeroBits = kxtest::HashcashZeroBits(stamp);
    ASSERT_GE(zeroBits, worth);
    for (int b = 0; b <= zeroBits; ++b) EXPECT_TRUE(TdmAntiSpam::StampHasBits(stamp, b)) << b;
    EXPECT_FALSE(TdmAntiSpam::StampHasBits(stamp, zeroBits + 1));

    EXPECT_EQ(Check(mint.Resource, headers, day, zeroBits + 1), hcInvalid);
    EXPECT_EQ(Check(mint.Resource, headers, day + 3, c.bits), hcValid);  // received three days later
    EXPECT_EQ(Check(mint.Resource, headers, day - 3, c.bits), hcFuturistic);
    EXPECT_EQ(Check(mint.Resource, headers, day + 31, c.bits), hcExpired);
    // Another message with the stamp that was accepted above has spent it.
    EXPECT_EQ(Check(mint.Resource, headers, day + 1, c.bits), hcSpent);
  }
}

TEST_F(AntiSpamHashCashTool, FreshThenSpent) {
  // A stamp minted now, which the tool itself accepts.
  const std::string stamp = kxtest::MintHashcashStamp(16, kMe);
  ASSERT_TRUE(kxtest::HashcashToolAccepts(stamp, 16, kMe));
  const TMlHeaderList headers = HeadersWith("X-Hashcash: " + stamp);
  const double day = kx::DateOf(kx::FromUnixTime(::time(nullptr)));
  EXPECT_EQ(Check(kMe, headers, day, 16), hcValid);
  EXPECT_EQ(Check(kMe, headers, day, 16), hcValid);
  EXPECT_EQ(Check(kMe, headers, day + 1, 16), hcSpent);
  // The stamp is stored whole and still recognised after a restart.
  as_->CloseTables();
  as_ = std::make_unique<TdmAntiSpam>(dir_.Path());
  EXPECT_EQ(Check(kMe, headers, day + 2, 16), hcSpent);
  // A plain stamp (no header name) of another account is passed over.
  const std::string other = kxtest::MintHashcashStamp(8, "someone.else@example.org");
  uint8_t verdict = 9;
  EXPECT_FALSE(as_->CheckHashCash(kMe, HeadersWith("X-Hashcash: " + other), day, verdict));
  EXPECT_EQ(verdict, hcNotFound);
}

}  // namespace
