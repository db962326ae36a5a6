// The user's corrections against the real header buffer: whatever the user ticks, clears
// or lists, once the correction queue is idle every buffered header carries the marks,
// state and verdict that its mail-list row shows, so the processing passes act on exactly
// what the list shows.

#include <random>
#include <string>
#include <vector>

#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKCurrentAccount.h"
#include "data/MailListFixture.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxmailtest::QtEnvironment);

constexpr const char* kHost = "pop.example.org";
constexpr const char* kUser = "user";

class KXPKCorrectionsBufferTest : public kxmailtest::MailListTest {
 protected:
  void SetUp() override {
    // The base goes first: it provides settings_ and antiSpam_, to which the buffer is given plain
    // pointers.
    MailListTest::SetUp();
    account_.SetHost(kHost);
    account_.SetUserName(kUser);
    buffer_ = std::make_unique<TdmMailBuffer>();
    buffer_->SetCurrentAccount(&account_);
    buffer_->SetSettings(settings_.get());
    buffer_->SetAntiSpam(antiSpam_.get());
    forward_ = [this](std::unique_ptr<TKXMessageAction> a) { buffer_->ApplyAction(std::move(a)); };
  }
  void TearDown() override {
    // The queue is stopped before the buffer goes, since forward_ reaches through buffer_ for each
    // action. The base comes last because the buffer holds pointers to its settings and lists.
    sync_->Stop(true);
    buffer_.reset();
    MailListTest::TearDown();
  }

  // A header in the buffer and its row in the list, alike.
  void AddBoth(kxmailtest::Row row) {
    {
      TKXLockGuard guard(buffer_->BufferLock);
      TKXDataSet& t = buffer_->cdsMailBuffer;
      t.Append();
      // Append gives the new record its MailID. Copying it into row ties the list row to the same
      // header, as corrections find their target by this number.
      row.MailID = static_cast<int32_t>(t.FieldByName("MailID").AsInteger());
      t.FieldByName("MsgNum").SetAsInteger(row.MailID);
      t.FieldByName("From").SetAsString("Name <" + row.FromAddress + ">");
      t.FieldByName("POP3").SetAsString(kHost);
      t.FieldByName("POP3UserName").SetAsString(kUser);
      t.FieldByName("Spam").SetAsBoolean(row.Spam);
      t.FieldByName("Verified").SetAsBoolean(row.Verified);
      t.FieldByName("Delete").SetAsBoolean(row.Delete);
      t.FieldByName("Bounce").SetAsBoolean(row.Bounce);
      t.FieldByName("FromMyAccount").SetAsBoolean(row.FromMyAccount);
      t.FieldByName("MailState").SetAsInteger(row.MailState);
      t.Post();
    }
    Add(row);
    ids_.push_back(row.MailID);
  }

  // Every row's marks, state and verdict, as the list shows them and as the buffer holds them.
  void ExpectBufferFollowsList(const std::string& when) {
    // Waiting has to come before taking the lock: ApplyAction needs BufferLock, so a queue held
    // off by this thread could not run empty and the wait would time out.
    ASSERT_TRUE(sync_->WaitIdle(std::chrono::seconds(10)));
    TKXLockGuard guard(buffer_->BufferLock);
    TKXDataSet& t = buffer_->cdsMailBuffer;
    int bounces = 0, deletes = 0;
    for (int32_t id : ids_) {
      const TKXRowView list = RowOf(id);
      const TKXRowView buffered = t.Row(t.Lookup("MailID", TKXValue(id)));
      ASSERT_TRUE(buffered);
      // Packs state and marks into one text, such as "2 bounce delete verified", so that one
      // comparison covers all four and a failure shows both sides.
      const auto view = [](const TKXRowView& r) {
        return std::to_string(r.AsInteger("MailState")) + (r.AsBoolean("Bounce") ? " bounce" : "") +
               (r.AsBoolean("Delete") ? " delete" : "") + (r.AsBoolean("Verified") ? " verified" : "");
      };
      EXPECT_EQ(view(buffered), view(list)) << when << ", row " << id << " " << list.AsString("FromAddress");
      bounces += list.AsBoolean("Bounce");
      deletes += list.AsBoolean("Delete");
    }
    // The store keeps running counts while marks are ticked; they must equal a fresh count over
    // the rows.
    EXPECT_EQ(Store().MarkedForBounce, bounces) << when;
    EXPECT_EQ(Store().MarkedForDelete, deletes) << when;
    EXPECT_LE(Store().Verified, Store().Received) << when;
  }

  TKXCurrentAccount account_;
  std::unique_ptr<TdmMailBuffer> buffer_;
  std::vector<int32_t> ids_;
};

TEST_F(KXPKCorrectionsBufferTest, TheBufferHoldsWhatTheListShowsAfterAnyCorrections) {
  // The mix exercises the matching rules: one address in two spellings, a wildcard entry, a
  // subdomain of a.com and the account's own address.
  const std::vector<std::string> senders = {"x@a.com", "X@A.COM", "y@a.com", "z@b.org", "me@home.org", "*@a.com",
                                            "w@sub.a.com"};
  const char* const fields[] = {"Friend", "Blacklist", "Bounce", "Delete"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // The standard fixes the numbers mt19937 produces but not those of its distributions, so a
    // plain modulo keeps the picks independent of the library. n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    settings_->BLEmailAutoBounce = pick(2);
    settings_->BLEmailAutoDelete = pick(2);
    settings_->BLDomainAutoBounce = pick(2);
    settings_->BLDomainAutoDelete = pick(2);
    settings_->SpamAutoBounce = pick(2);
    settings_->SpamAutoDelete = pick(2);
    // The address list outlives a seed, so entries made by earlier ticks are taken out.
    for (const std::string& s : senders) antiSpam_->RemoveEmail(s);

    for (int i = 0; i < 24; ++i) {
      const std::string& sender = senders[pick(static_cast<int>(senders.size()))];
      const int kind = pick(5);  // unverified, normal, spam, blacklisted, friend
      const bool spam = kind == 2 || (kind >= 3 && pick(3) == 0);
      const int blacklisted[] = {msBlacklistEmail, msBlacklistDomain, msBlacklistFilter};
      const int friends[] = {msFriendEmail, msFriendDomain, msFriendFilter};
      const int state = kind <= 1 ? msNormal : kind == 2 ? msSpam : kind == 3 ? blacklisted[pick(3)] : friends[pick(3)];
      const bool marked = kind == 2 || kind == 3;
      // The initializers run in order, so the picks come as they always did.
      AddBoth({.FromAddress = sender,
               .MailState = state,
               .Verified = kind != 0,
               .Spam = spam,
               .Bounce = marked && pick(2) && sender != "me@home.org",
               .Delete = marked && pick(2),
               .FromMyAccount = sender == "me@home.org"});
    }
    ExpectBufferFollowsList("at the start");

    for (int step = 0; step < 120; ++step) {
      // About one step in six sets a whole domain to one of the states 0 to 3; the others flip one
      // mark of one row.
      if (pick(6) == 0) {
        Store().UpdateMailDomainState(pick(2) ? "a.com" : "b.org", pick(4));
      } else {
        const int32_t id = ids_[pick(static_cast<int>(ids_.size()))];
        const char* field = fields[pick(4)];
        Tick(id, field, !Flag(id, field));
      }
      // True at steps 29, 59, 89 and 119. The last of these is the final step, so the queue is
      // idle when the delete pass starts.
      if (step % 30 == 29) ExpectBufferFollowsList("after step " + std::to_string(step));
      // A failed ASSERT leaves only the helper it stands in, so the loop has to look for it
      // itself.
      if (HasFatalFailure()) return;
    }

    // The delete pass takes exactly the rows the list shows for deletion and not bounce.
    std::vector<int32_t> shown, taken;
    for (int32_t id : ids_)
      if (Flag(id, "Delete") && !Flag(id, "Bounce")) shown.push_back(id);
    for (;;) {
      int32_t msgNum = 0;
      std::string folder;
      const int32_t id = buffer_->NextToDelete(kHost, kUser, msgNum, folder);
      if (id < 0) break;
      taken.push_back(id);
      // NextToDelete is called without the lock, which is taken for the removal alone. A row left
      // in place would be handed out again and the loop would not end.
      TKXLockGuard guard(buffer_->BufferLock);
      TKXDataSet& t = buffer_->cdsMailBuffer;
      ASSERT_TRUE(t.Locate("MailID", TKXValue(id)));
      t.Delete();
    }
    EXPECT_EQ(taken, shown);

    // Rows, counters and buffer are emptied together; anything left over would be counted in the
    // next seed.
    Mail().EmptyDataSet();
    ids_.clear();
    Store().MarkedForBounce = Store().MarkedForDelete = Store().Received = Store().Verified = 0;
    buffer_->ClearBuffer();
  }
}

}  // namespace
