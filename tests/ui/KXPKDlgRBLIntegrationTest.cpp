// The block-list server list against a real rbldnsd: once the list closes, a header's check
// asks exactly the servers ticked "Use?", in the list's order. The resolver speaks to port
// 53 only, so the program runs in a private network namespace (see KXTestNetNamespace.h).

#include "ui/KXPKDlgRBL.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <memory>
#include <string>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestNetNamespace.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSupport.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "protocols/MlDNSResolver.h"
#include "ui/KXDataGrid.h"

using namespace kxtest;
using Strings = std::vector<std::string>;

namespace {

std::unique_ptr<TestRbldnsd> StartRbldnsd(const std::vector<std::string>& zones) {
  TestRbldnsd::Options options;
  options.Port = 53;
  // The probe asks for a name outside the served zones, which a running server refuses with code
  // 5. Refusal and timeout may both throw, so exceptions are swallowed and only the header's code
  // decides.
  options.Ready = [] {
    TMlDNSResolver probe;
    probe.SetHost("127.0.0.1");
    probe.SetReceiveTimeout(200);
    try {
      probe.Resolve("letterbell-ready.invalid");
    } catch (const std::exception&) {
    }
    return probe.DNSHeader().RCode() == 5;  // refused: the server is up
  };
  auto dns = std::make_unique<TestRbldnsd>(options);
  for (const auto& name : zones) {
    TestRbldnsd::Zone zone;
    zone.Name = name;
    zone.Entries = {{"198.51.100.9", ""}};
    dns->AddZone(zone);
  }
  dns->Start();
  return dns;
}

// Rows are found by the id kept in the model, not by position, because the test reorders them. The
// point is in viewport coordinates, so clicks must go to the view's viewport.
QPoint CellCenter(TKXDataGrid& grid, TKXRowId id, int column) {
  QAbstractItemModel* model = grid.Model();
  for (int r = 0; r < model->rowCount(); ++r) {
    QModelIndex i = model->index(r, column);
    if (model->data(i, Qt::UserRole + 1).toULongLong() == id) return grid.View()->visualRect(i).center();
  }
  ADD_FAILURE() << "no row " << id;
  return {};
}

// Checks one header with a public relay address and answers the names asked since `from`.
Strings AskedFor(TdmAntiSpam& store, TestRbldnsd& dns, size_t& from, TKXRBLVerdict& verdict) {
  TMlDNSResolver resolver;
  resolver.SetHost("127.0.0.1");
  resolver.SetReceiveTimeout(2000);
  store.ForgetCleanIP("198.51.100.9");  // no clean-address memory between the checks
  verdict = {};
  EXPECT_TRUE(TKXAntiSpam::CheckHeader("Received: from x ([198.51.100.9]) by y\r\n", resolver, store, verdict));
  Strings names;
  // The log keeps growing, and `from` marks how much of it earlier calls have seen. After a first
  // call with one query it is 1, so the next call reports from index 1 on.
  const auto log = dns.QueryLog();
  for (size_t i = from; i < log.size(); ++i) names.push_back(log[i].Name);
  from = log.size();
  return names;
}

TEST(RBLServerList, AfterTheListClosesTheChecksAskExactlyTheTickedServers) {
  KX_REQUIRE_PRIVATE_NETWORK();
  kx::desktop::SetTestMode(true);
  TKXAntiSpam::SetDNSServer("127.0.0.1");
  auto dns = StartRbldnsd({"one.test", "two.test", "three.test"});
  TempDir folder{"letterbell-rbl-list"};
  TdmAntiSpam store(folder.Path() + "/");
  // Lifted while the table is emptied and filled, since two.test is not in use, and set again
  // before the first check.
  store.RestrictRBLToInUse(false);
  store.cdsRBL.EmptyDataSet();
  store.NextRBLUsageOrder = 1;
  for (auto [zone, inUse] : std::vector<std::pair<std::string, bool>>{
           {"one.test", true}, {"two.test", false}, {"three.test", true}}) {
    store.cdsRBL.Append();
    store.cdsRBL.FieldByName("RBLServer").SetAsString(zone);
    store.cdsRBL.FieldByName("ServerName").SetAsString("List " + zone);
    store.cdsRBL.FieldByName("ResultIP").SetAsString("127.0.0.2");
    store.cdsRBL.FieldByName("InUse").SetAsBoolean(inUse);
    store.cdsRBL.Post();
  }
  store.RestrictRBLToInUse(true);
  store.ResetRBLCache();

  size_t from = 0;
  TKXRBLVerdict verdict;
  EXPECT_EQ(AskedFor(store, *dns, from, verdict), (Strings{"9.100.51.198.one.test"}));  // listed at once
  EXPECT_EQ(verdict.ServerName, "List one.test");

  auto list = std::make_unique<TfrmPKDlgRBL>(store);
  list->show();
  QApplication::processEvents();
  TKXDataGrid* grid = list->Grid();
  const int use = grid->ColumnIndex("InUse");
  auto row = [&](const char* zone) {
    return store.cdsRBL.Lookup("RBLServer", TKXValue(zone), TKXLocateOptions{true});
  };
  // Each click flips a tick: one.test goes off and two.test goes on, leaving two.test and
  // three.test in use.
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, row("one.test"), use));
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, row("two.test"), use));
  // Three first, then two.
  ASSERT_TRUE(grid->SetFocusedRowId(row("three.test")));
  QTest::mouseClick(list->findChild<QPushButton*>("btnUp"), Qt::LeftButton);
  // While the list is open the checks keep the servers of before.
  EXPECT_EQ(AskedFor(store, *dns, from, verdict), (Strings{"9.100.51.198.one.test"}));
  QTest::mouseClick(list->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
  list.reset();

  // With one.test off, three.test comes first and lists the address, so two.test is never reached.
  EXPECT_EQ(AskedFor(store, *dns, from, verdict), (Strings{"9.100.51.198.three.test"}));
  EXPECT_EQ(verdict.ServerName, "List three.test");

  // Untick everything: not a single query.
  list = std::make_unique<TfrmPKDlgRBL>(store);
  list->show();
  QApplication::processEvents();
  grid = list->Grid();
  // one.test is still off from the first round, so these two clicks leave no server ticked. Escape
  // must save that just as the Close button does.
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, row("three.test"), use));
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, row("two.test"), use));
  QTest::keyClick(list.get(), Qt::Key_Escape);
  list.reset();
  EXPECT_EQ(AskedFor(store, *dns, from, verdict), Strings{});
  EXPECT_FALSE(verdict.Listed);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Done before QApplication exists, because threads already running would stay in the old network
  // namespace, while later ones inherit the new one.
  EnterPrivateNetwork();
  // Set before QApplication is constructed, which is when Qt picks its platform. A platform chosen
  // by the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
