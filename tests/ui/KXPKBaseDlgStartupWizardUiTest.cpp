// The start-up wizard, the about box and the splash window, driven offscreen.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "MainWindowTestSupport.h"
#include "lib/KXLibSys.h"
#include "ui/KXPKBaseDlgAbout.h"
#include "ui/KXPKBaseDlgStartupWizard.h"
#include "ui/KXPKBaseSplash.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxuitest::WidgetApplication);

// findChild searches the whole widget tree by object name, so buttons inside the wizard's pages
// are found as well. The object names are therefore part of what these tests rely on.
QPushButton* Button(QWidget* window, const char* name) {
  auto* button = window->findChild<QPushButton*>(name);
  EXPECT_NE(button, nullptr) << name;
  return button;
}

// Runs `act` on the first modal dialog that appears, from inside its event loop.
void WhenModalShows(const std::function<void(QWidget*)>& act) {
  // Call this before the code that opens the dialog, because a modal dialog blocks its caller
  // until it closes. The timer fires inside the dialog's own event loop, after this function has
  // returned, so `poll` and `act` are captured by value.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // Stopped before `act` runs: `act` may process events, and a further tick would start it a
    // second time. The timer is inside its own signal here, so it is freed with deleteLater rather
    // than delete.
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start(20);
}

class StartupWizardUi : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard = new TfrmPKUIDlgStartupWizard(nullptr);
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  }
  // The QPointer is null if the wizard is already gone, and deleting null does nothing.
  void TearDown() override { delete wizard.data(); }

  // Pages count from 0 and the step label from 1. Page 1, for example, shows "2" with both buttons
  // enabled, while page 0 disables Back and page 2 disables Next.
  void ExpectPage(int page, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(wizard->CurrentPage(), page);
    EXPECT_EQ(wizard->StepText(), QString::number(page + 1)) << "the step label equals the page number";
    EXPECT_EQ(Button(wizard, "btnBack")->isEnabled(), page > 0);
    EXPECT_EQ(Button(wizard, "btnNext")->isEnabled(), page < 2);
  }

  QPointer<TfrmPKUIDlgStartupWizard> wizard;
};

TEST_F(StartupWizardUi, OpensOnTheFirstPageWithItsTexts) {
  EXPECT_EQ(wizard->windowTitle(), "Startup Wizard");
  ExpectPage(0, "at opening");
  EXPECT_TRUE(Button(wizard, "btnNext")->isDefault());
  auto* tabs = wizard->findChild<QTabWidget*>("cxpcWiz");
  ASSERT_NE(tabs, nullptr);
  EXPECT_FALSE(tabs->tabBar()->isVisible()) << "the page tabs are hidden";
  const char* headings[] = {"Account Setup", "Email List Setup (Optional)", "Using Tolvane Postkeeper"};
  // Hiding the tab bar leaves the tab texts in place, so the headings can still be read from the
  // tab widget.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(tabs->tabText(p), headings[p]);
  // The imports named are the ones this program has.
  const QString importLine = wizard->findChild<QLabel*>("lblStep1Line2")->text();
  EXPECT_TRUE(importLine.contains("Thunderbird") && importLine.contains("Evolution")) << importLine.toStdString();
  EXPECT_FALSE(importLine.contains("Outlook"));
  const QString listLine = wizard->findChild<QLabel*>("lblStep2Line2")->text();
  EXPECT_TRUE(listLine.contains("vCard")) << listLine.toStdString();
  EXPECT_FALSE(listLine.contains("Outlook") || listLine.contains("Windows Address Book"));
  EXPECT_TRUE(wizard->findChild<QLabel*>("lblStep3Line3")->font().bold());
}

TEST_F(StartupWizardUi, BackAndNextFollowThePageShown) {
  struct Step {
    const char* press;  // a button name, or "Return" for the Enter key
    int page;           // the page shown afterwards
  };
  // The rows form one walk, each starting on the page the row before ended on: 0, 1, 2, 2, 1, 0,
  // 0, 1, 2, 2. Inserting or removing a row changes the pages expected after it.
  const Step steps[] = {
      {"btnNext", 1}, {"btnNext", 2}, {"btnNext", 2},  // Next is disabled on the last page
      {"btnBack", 1}, {"btnBack", 0}, {"btnBack", 0},  // Back is disabled on the first page
      {"Return", 1},  {"Return", 2},  {"Return", 2},   // Enter presses Next, the default button
  };
  for (const Step& step : steps) {
    const std::string where = std::string(step.press) + " to page " + std::to_string(step.page + 1);
    if (std::string(step.press) == "Return") {
      // The key goes to the dialog itself, which passes Enter on to its default button. On the
      // last page that button is disabled, so nothing happens and the wizard has to stay open.
      QTest::keyClick(wizard, Qt::Key_Return);
    } else {
      QTest::mouseClick(Button(wizard, step.press), Qt::LeftButton);
    }
    ExpectPage(step.page, where);
    ASSERT_TRUE(wizard->isVisible()) << where;
  }
}

TEST_F(StartupWizardUi, CloseAndEscCloseTheWizard) {
  QTest::mouseClick(Button(wizard, "btnClose"), Qt::LeftButton);
  EXPECT_FALSE(wizard->isVisible());
  EXPECT_EQ(wizard->result(), QDialog::Rejected);
  // The same object is shown again, so closing must only hide the wizard and not delete it.
  wizard->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  QTest::keyClick(wizard, Qt::Key_Escape);
  EXPECT_FALSE(wizard->isVisible());
}

// Through the controller, as the main window's action opens it.
class StartupWizardControllerUi : public kxuitest::MainWindowTest {};

TEST_F(StartupWizardControllerUi, OpensTheAccountAndEmailListDialogsAndComesBackToItsPage) {
  struct Opened {
    std::string which;
    int wizardPage;
    bool modalFlag;
  };
  std::vector<Opened> opened;
  QPointer<TfrmPKBaseDlgStartupWizard> shown;
  // Stands in for the code that opens dialogs by name. Only "wizard" opens a real window; other
  // names are recorded with the wizard's page and the modal flag at that moment, and return at
  // once as if the inner dialog had been closed. The account button thus gives {"accounts", 0,
  // true}, and the email list button, pressed after Next, {"emaillist", 1, true}.
  pk->OnShowDialog = [&](const std::string& which) {
    if (which == "wizard") {
      EXPECT_TRUE(KXShowRegisteredWindow("wizard"));
      return;
    }
    opened.push_back({which, shown ? shown->CurrentPage() : -1, pk->ModalDialogOpen.load()});
  };
  // A failed ASSERT inside the lambda leaves only the lambda, so this flag tells the test whether
  // the script reached its end.
  bool drove = false;
  WhenModalShows([&](QWidget* modal) {
    // Set before any button is pressed, because OnShowDialog reads the current page through it and
    // records -1 while it is null.
    shown = qobject_cast<TfrmPKBaseDlgStartupWizard*>(modal);
    ASSERT_NE(shown, nullptr) << "the wizard is the modal dialog";
    EXPECT_TRUE(pk->ModalDialogOpen.load());
    QTest::mouseClick(Button(shown, "btnAccount"), Qt::LeftButton);
    EXPECT_EQ(shown->CurrentPage(), 0) << "back on the same page";
    EXPECT_TRUE(pk->ModalDialogOpen.load()) << "still modal after the inner dialog closed";
    QTest::mouseClick(Button(shown, "btnNext"), Qt::LeftButton);
    QTest::mouseClick(Button(shown, "btnEmaillist"), Qt::LeftButton);
    EXPECT_EQ(shown->CurrentPage(), 1);
    EXPECT_EQ(shown->StepText(), "2");
    drove = true;
    // Comes last, since Esc ends the wizard and lets ShowStartupWizard return.
    QTest::keyClick(shown, Qt::Key_Escape);
  });
  pk->ShowStartupWizard();
  EXPECT_TRUE(drove);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].which, "accounts");
  EXPECT_EQ(opened[0].wizardPage, 0);
  EXPECT_TRUE(opened[0].modalFlag);
  EXPECT_EQ(opened[1].which, "emaillist");
  EXPECT_EQ(opened[1].wizardPage, 1);
  EXPECT_FALSE(pk->ModalDialogOpen.load()) << "the flag falls when the wizard closes";
  EXPECT_TRUE(shown.isNull()) << "the wizard is freed after its showing";
}

TEST_F(StartupWizardControllerUi, TheAboutBoxOpensThroughTheControllerAndClosesWithOK) {
  pk->OnShowDialog = [](const std::string& which) { EXPECT_TRUE(KXShowRegisteredWindow(which)); };
  // Copied out while the box is open and compared after ShowAbout has returned, so the checks need
  // no pointer to the box.
  QString title, version;
  WhenModalShows([&](QWidget* modal) {
    auto* about = qobject_cast<TfrmPKBaseDlgAbout*>(modal);
    ASSERT_NE(about, nullptr);
    title = about->windowTitle();
    version = about->VersionText();
    QTest::mouseClick(Button(about, "btnOK"), Qt::LeftButton);
  });
  pk->ShowAbout();
  EXPECT_EQ(title, "About Tolvane Letterbell");
  EXPECT_FALSE(version.isEmpty());
  EXPECT_FALSE(pk->ModalDialogOpen.load());
}

// About box.

class AboutUi : public ::testing::Test {};

TEST_F(AboutUi, ShowsTheProductAndTheProgramFilesVersion) {
  struct Case {
    std::string programFile;
    std::string version;
  };
  // An empty program file means the running program, so the expected text is read from this test's
  // own executable. The check after the table makes sure it differs from the fallback; otherwise
  // the first case could not be told from the other two.
  const std::string self = TKXAppPath::RunningExeName();
  const Case cases[] = {
      {"", TKXLibSys::GetFileVersionText(self, 0)},  // the running program
      {"/bin/sh", "Version Unknown"},                // a file without version text
      {"/no/such/file", "Version Unknown"},
  };
  EXPECT_NE(cases[0].version, "Version Unknown");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programFile);
    TfrmPKUIDlgAbout about(nullptr, c.programFile);
    EXPECT_EQ(about.windowTitle(), "About Tolvane Letterbell");
    EXPECT_EQ(about.ProductText(), QString::fromUtf8("Tolvane\u00AE Letterbell"));
    EXPECT_EQ(about.findChild<QLabel*>("lblVersion")->text(), "Version:");
    EXPECT_EQ(about.VersionText().toStdString(), c.version);
  }
}

TEST_F(AboutUi, EscClosesTheBox) {
  // The box lives on the stack, so Esc may hide it but must not delete it.
  TfrmPKUIDlgAbout about(nullptr);
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  QTest::keyClick(&about, Qt::Key_Escape);
  EXPECT_FALSE(about.isVisible());
}

// Splash window: ticks are counted, the interval made short.

struct SplashRun {
  int closedOnTick = 0;  // 0: still open when the run ended
};

// Runs a splash with a short interval for at most `maxTicks` ticks. `onTick` runs after
// the splash's own handling of every tick (with the tick's number, from 1).
SplashRun RunSplash(QWidget* mainWindow, bool startMinimized, int maxTicks,
                    const std::function<void(int)>& onTick = {}) {
  // On the heap, because a splash frees itself after closing.
  QPointer<TfrmPKUISplash> splash = new TfrmPKUISplash;
  splash->SetMainWindow(mainWindow);
  splash->StartMinimized = [startMinimized] { return startMinimized; };
  splash->Timer()->setInterval(20);
  splash->Timer()->start();
  splash->ShowAtOnce();
  int ticks = 0;
  SplashRun run;
  // Qt calls slots in the order they were connected, so this one runs after a handler the splash
  // connected when it was created, and isVisible already reflects the current tick. The splash is
  // still used on its closing tick, so its deletion has to wait for the event loop.
  QObject::connect(splash->Timer(), &QTimer::timeout, [&] {
    ++ticks;
    if (!splash->isVisible() && run.closedOnTick == 0) run.closedOnTick = ticks;
    if (onTick) onTick(ticks);
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return splash.isNull() || ticks >= maxTicks; }, 10000));
  if (splash) {
    EXPECT_EQ(run.closedOnTick, 0) << "a closed splash is freed";
    // The tick lambda refers to locals of this function, so a splash that is still open must not
    // go on ticking after the return.
    delete splash.data();
  }
  return run;
}

TEST(SplashUi, ClosesOnTheTickAfterTheMainWindowWasSeen) {
  struct Case {
    const char* name;
    bool mainShownAtStart;
    bool startMinimized;
    int showMainAfterTick;  // 0: never
    int closedOnTick;       // 0: still open after 8 ticks
  };
  // One tick notices the main window and the next closes the splash, hence 2 when it is shown from
  // the start; starting minimised counts as having seen it. In the last case the window appears
  // after the splash has handled tick 3, so tick 4 notices it and tick 5 closes.
  const Case cases[] = {
      {"main window shown at start", true, false, 0, 2},
      {"started minimised, main window hidden", false, true, 0, 2},
      {"main window hidden, not minimised", false, false, 0, 0},
      {"main window appears after tick 3", false, false, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget main;
    if (c.mainShownAtStart) main.show();
    const SplashRun run = RunSplash(&main, c.startMinimized, 8, [&](int tick) {
      // Ticks count from 1, so a value of 0 never matches and the window stays as it was.
      if (tick == c.showMainAfterTick) main.show();
    });
    EXPECT_EQ(run.closedOnTick, c.closedOnTick);
  }
}

TEST(SplashUi, TicksEveryHalfSecondFromCreation) {
  QWidget main;
  main.show();
  QElapsedTimer clock;
  // Started before the splash is created, so the measured time includes the whole first interval.
  clock.start();
  QPointer<TfrmPKUISplash> splash = new TfrmPKUISplash;
  EXPECT_EQ(splash->windowTitle(), "Tolvane Letterbell");
  EXPECT_EQ(splash->Timer()->interval(), 500);
  EXPECT_TRUE(splash->Timer()->isActive());
  EXPECT_FALSE(splash->ReadyToClose());
  splash->SetMainWindow(&main);
  splash->StartMinimized = [] { return false; };
  splash->ShowAtOnce();
  ASSERT_TRUE(QTest::qWaitFor([&] { return splash.isNull(); }, 10000));
  // Two ticks: the first finds the main window, the second closes.
  EXPECT_GE(clock.elapsed(), 900);
}

}  // namespace
