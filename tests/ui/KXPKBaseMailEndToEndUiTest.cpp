// The main window from end to end on real servers: F5 checks a POP3 mailbox of a private
// dovecot (the account's outgoing server is the SMTP sink), the grid shows every verdict
// with its Status text and colour, a tick in "Delete?" and Ctrl+P delete that message on
// the server, and closing the window writes its placement and grid layout files.

#include <QAbstractItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>

#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXIniFile.h"
#include "ui/MainWindowTestSupport.h"

using namespace kxtest;

namespace {

// One scenario runs through the main window with real mail servers on the loopback address. The
// fixture adds an account and the sender lists before the window opens, and the test fills the
// mailbox with one message per verdict. From then on it acts by key and mouse and reads results
// from the grid's model, the server's mailbox and the written files. Work continues in the
// background after each action, so Idle or a wait stands between an action and its checks. The
// grid rows are expected in the order in which the messages were added.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxuitest::WidgetApplication);

// The id is given bare and gets its brackets and domain here, so "m1" is listed by the server as
// "<m1@test>". The subject is repeated in the body.
std::string Message(const std::string& id, const std::string& from, const std::string& subject) {
  return "Received: from relay.test (relay.test [10.1.2.3]) by mx.test; Fri, 4 Dec 2026 10:00:00 +0000\r\n"
         "Message-ID: <" + id + "@test>\r\n"
         "From: " + from + "\r\n"
         "To: alice@account.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Fri, 4 Dec 2026 10:00:00 +0000\r\n"
         "\r\n"
         "Body of " + subject + ".\r\n";
}

class KXPKBaseMailEndToEndUiTest : public kxuitest::RealServerMainWindowTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as the lines below use the settings, data modules and
    // servers.
    RealServerMainWindowTest::SetUp();
    // With the automatic actions off, a blacklisted message arrives without a tick in "Delete?".
    // The test can then show that its own tick causes the deletion.
    AppSettings->BLEmailAutoBounce = false;
    AppSettings->BLEmailAutoDelete = false;
    AppSettings->BLDomainAutoBounce = false;
    AppSettings->BLDomainAutoDelete = false;

    TKXDataSet& a = dmMail->cdsAccount;
    a.Append();
    a.FieldByName("Account").SetAsString("Alice");
    a.FieldByName("Email").SetAsString("alice@account.test");
    a.FieldByName("POP3").SetAsString("127.0.0.1");
    a.FieldByName("SMTP").SetAsString("127.0.0.1");
    a.FieldByName("POP3UserName").SetAsString("alice");
    a.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString("alice-pw"));
    a.FieldByName("POP3RememberPwd").SetAsBoolean(true);
    a.FieldByName("POP3Port").SetAsInteger(dovecot.Pop3Port());
    a.FieldByName("IncomingProtocol").SetAsInteger(0);
    a.FieldByName("SMTPPort").SetAsInteger(sink.Port());
    a.FieldByName("ManageMail").SetAsBoolean(true);
    a.Post();
    // The last argument decides the list: true gives the friend verdict expected below, false the
    // blacklisted sender. The domain entry catches bulk@spam-domain.test, whose address is on
    // neither list.
    dmAntiSpam->AddEmail("pal@friends.test", "Pal", true);
    dmAntiSpam->AddEmail("junk@junk.test", "Junk", false);
    std::uint8_t state = dsBlacklisted;
    dmAntiSpam->SetDomainState("spam-domain.test", state);
  }
};

TEST_F(KXPKBaseMailEndToEndUiTest, F5ShowsEveryVerdictAndATickedDeleteWithCtrlPRemovesTheMessageFromTheServer) {
  dovecot.AddMessage("alice", "INBOX", Message("m1", "Pal <pal@friends.test>", "from a friend"));
  dovecot.AddMessage("alice", "INBOX", Message("m2", "Junk <junk@junk.test>", "blacklisted sender"));
  dovecot.AddMessage("alice", "INBOX", Message("m3", "Nobody <nobody@else.test>", "plain mail"));
  dovecot.AddMessage("alice", "INBOX", Message("m4", "Bulk <bulk@spam-domain.test>", "blacklisted domain"));
  Open();
  ASSERT_TRUE(PressF5AndWaitForCheck()) << pk->GetStatusText(5);
  Idle();
  EXPECT_EQ(pk->GetStatusText(5), "");

  // One entry stands for one grid row, in the order of the AddMessage calls above.
  struct Expected {
    std::string subject;
    int state;
    QColor colour;  // the Status cell's text colour; invalid: plain
  } expected[] = {{"from a friend", msFriendEmail, QColor(0, 128, 0)},
                  {"blacklisted sender", msBlacklistEmail, QColor(255, 0, 0)},
                  {"plain mail", msNormal, QColor()},
                  {"blacklisted domain", msBlacklistDomain, QColor(255, 0, 0)}};
  TKXDataGrid* grid = Grid();
  QAbstractItemModel* model = grid->View()->model();
  ASSERT_EQ(model->rowCount(), 4);
  // Columns are looked up by name, so the test does not depend on their position in the grid.
  const int subjectColumn = grid->ColumnIndex("Subject");
  const int statusColumn = grid->ColumnIndex("Status");
  const int deleteColumn = grid->ColumnIndex("Delete");
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(expected[row].subject);
    EXPECT_EQ(model->data(model->index(row, subjectColumn)).toString().toStdString(), expected[row].subject);
    const QModelIndex status = model->index(row, statusColumn);
    // The wording comes from MailStatusText, so this checks which state the row has and not how
    // the text is phrased.
    EXPECT_EQ(model->data(status).toString().toStdString(), TdmMail::MailStatusText(expected[row].state));
    const QVariant fore = model->data(status, Qt::ForegroundRole);
    if (expected[row].colour.isValid()) {
      EXPECT_EQ(fore.value<QBrush>().color(), expected[row].colour);
      EXPECT_TRUE(model->data(status, Qt::FontRole).value<QFont>().bold());
    } else {
      // A plain row is checked for its weight alone; its colour is left open.
      EXPECT_FALSE(model->data(status, Qt::FontRole).value<QFont>().bold());
    }
    EXPECT_EQ(model->data(model->index(row, deleteColumn), Qt::CheckStateRole).toInt(), Qt::Unchecked);
  }

  // Tick "Delete?" of the blacklisted sender's row, then Ctrl+P.
  QTreeView* view = grid->View();
  const QModelIndex tick = model->index(1, deleteColumn);
  // The cell is scrolled into view first, because visualRect gives a usable click position only
  // for a visible item.
  view->scrollTo(tick);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(tick).center());
  Idle();
  ASSERT_EQ(model->data(tick, Qt::CheckStateRole).toInt(), Qt::Checked);
  // The tick may still be passing through the background synchronisation. It is allowed to finish
  // before Ctrl+P, and the Idle after it handles what it reports back.
  ASSERT_TRUE(TKXSync::Instance()->WaitIdle(std::chrono::seconds(10)));
  Idle();
  // The shortcut of a disabled action does nothing, so this failure is caught here instead of as a
  // timeout below.
  ASSERT_TRUE(A("acProcessMail")->isEnabled());
  QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
  // Processing runs in phases, so the bounce and delete phases must be over as well before the
  // mailbox is examined.
  ASSERT_TRUE(kxpktest::RunUntil([this] { return !pk->Processing() && !pk->BouncePhase && !pk->DeletePhase; },
                                 std::chrono::seconds(60)));
  Idle();

  EXPECT_EQ(model->rowCount(), 3);
  for (int row = 0; row < model->rowCount(); ++row)
    EXPECT_NE(model->data(model->index(row, subjectColumn)).toString(), "blacklisted sender");
  // Identifiers are sorted so that the server's listing order does not matter. Message m4 must
  // survive: its domain is blacklisted, but it was not ticked.
  std::vector<std::string> ids;
  for (const auto& m : dovecot.ListMessages("alice", "INBOX")) ids.push_back(m.MessageId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"<m1@test>", "<m3@test>", "<m4@test>"}));
  EXPECT_EQ(pk->GetStatusText(5), "");

  // Closing writes the placement and the grid layout.
  const std::string form = paths->FormFolder + "Mail.ini";
  const std::string gridFile = paths->GridFolder + "Mail.ini";
  window->close();
  Idle();
  EXPECT_TRUE(window.isNull());
  // This check stops the test when the file is missing or empty, so the lookup of ShowCmd below
  // runs on a file with content.
  ASSERT_FALSE(ReadTextFile(form).empty()) << form;
  EXPECT_TRUE(TKXIniFile(form).ValueExists("TfrmPKUIMail", "ShowCmd"));
  EXPECT_FALSE(ReadTextFile(gridFile).empty()) << gridFile;
}

}  // namespace
