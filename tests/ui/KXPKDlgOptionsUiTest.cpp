// The options dialog as the settings object's options prompt, and the HashCash options
// dialog: driven by keys and clicks, their values going into the settings and the option
// file, Cancel leaving the file as it was.

#include "ui/KXPKDlgOptions.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKPostkeeper.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "data/KXPKDataMail.h"
#include "platform/KXRegistry.h"
#include "lib/KXPKMailClients.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/DialogDriver.h"
#include "ui/KXPKDlgHashCash.h"
#include "ui/KXPKWindowRegistry.h"
#include "ui/KXSpinEdit.h"

using namespace kxtest;

namespace {

// The call runs during static initialisation, so the environment is registered before the tests
// start. GoogleTest takes ownership of the object, and the pointer is kept only to give the call a
// place at namespace scope.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgOptionsUiTest"));

using kxtest::uitest::Click;
using kxtest::uitest::Find;

// Clears the field and types `text`; Return ends the entry (and, reaching the dialog,
// presses its default button OK).
void TypeInto(QAbstractSpinBox* spin, const QString& text, Qt::Key end = Qt::Key_Return) {
  // Key events are used instead of setValue so that the field's own handling of typed text is what
  // gets tested. Selecting everything first makes the new text replace the old number rather than
  // extend it.
  spin->setFocus();
  QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(spin, Qt::Key_Backspace);
  // With an empty text the field simply stays cleared, which is how the tests enter "nothing".
  if (!text.isEmpty()) QTest::keyClicks(spin, text);
  // Pass Key_Tab to finish a field while the dialog must stay open, for example when another field
  // or a button follows.
  QTest::keyClick(spin, end);
}

// Runs `act` on the modal dialog once it shows.
void OnModal(std::function<void(QWidget*)> act) {
  // Call this before the statement that opens the dialog: that statement blocks in the dialog's
  // own event loop, and the timer queued here fires inside that loop. `act` must close the dialog,
  // or the blocking call never returns. Locals captured by reference stay valid as long as the
  // test waits in that call.
  QTimer::singleShot(0, [act] {
    QWidget* dialog = QApplication::activeModalWidget();
    // A failed assertion leaves only this lambda, not the test, so `act` is skipped when no dialog
    // is up.
    ASSERT_NE(dialog, nullptr);
    act(dialog);
  });
}

// The number an option row of the option file holds (-1: no row).
int StoredOption(const std::string& file, const std::string& name) {
  // Reads the file into a table of its own instead of asking AppSettings, so the result shows what
  // was really written. The columns are defined before the load.
  TKXDataSet table("cdsOptions");
  TdmMail::DefineOptionsTable(table);
  table.LoadFromFile(file);
  const TKXRowId id = table.Lookup("Option", TKXValue(name), TKXLocateOptions{true});
  return id == kNoRow ? -1 : static_cast<int>(table.Row(id).AsInteger("Value"));
}

// Runs a real postkeeper on a temporary folder, so the option file, the registry file and the
// program path all belong to one test. Tests change AppSettings directly, then open the dialog
// through pk->ShowOptions() or the window registry.
class OptionsDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    // Shown boxes, asked file names and queued answers are static and outlive a test, so leftovers
    // would be counted in the next one.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXFileDialog::ClearAsked();
    TKXFileDialog::ClearAnswers();
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    kx::SetRegistryFile(folder.File("registry.txt"));
    paths = std::make_unique<TKXAppPath>(folder.File("tolvane-letterbell"), folder.Path() + "/");
    // AppPath is a plain global pointer to the object owned by `paths`; TearDown sets it back to
    // null before that object goes.
    AppPath = paths.get();
    TKXPostkeeperSetup setup;
    setup.DataFolder = folder.Path() + "/";
    pk = std::make_unique<TKXPostkeeper>(setup);
    TKXOptionsPrompt::SetInstance(&prompt);
  }
  void TearDown() override {
    TKXOptionsPrompt::SetInstance(&prompt);  // the program's prompt stays installed
    // The postkeeper is destroyed first, while AppPath and the registry file are still in place.
    pk.reset();
    AppPath = nullptr;
    kx::SetRegistryFile("");
  }
  // The whole text is returned, so comparing it before and after a dialog catches a change in any
  // option, not just the ones a test touched.
  std::string OptionsFile() const { return ReadTextFile(folder.File("Options.xml")); }

  // Declared first and therefore destroyed last, after the objects that were given paths inside
  // it.
  TempDir folder{"letterbell-options"};
  std::unique_ptr<TKXAppPath> paths;
  std::unique_ptr<TKXPostkeeper> pk;
  TKXOptionsDialogPrompt prompt;
};

TEST_F(OptionsDialogs, TheProgramInstallsTheDialogAsItsOptionsPrompt) {
  EXPECT_NE(dynamic_cast<TKXOptionsDialogPrompt*>(TKXOptionsPrompt::Instance()), nullptr);
}

TEST_F(OptionsDialogs, OkTakesTheTickedOptionsTypedNumbersAndWritesTheOptionFile) {
  AppSettings->SpamAutoBounce = false;
  AppSettings->HistoryLogDuration = 30;
  // The log duration field is enabled only while the mail log is on, and a disabled field would
  // take no keys.
  AppSettings->HistoryEnableLog = true;
  AppSettings->Save();
  // Starts false, so the check after ShowOptions also proves that the lambda ran. The flag has to
  // be read from inside, because it is false again once the dialog has closed.
  bool modalFlag = false;
  OnModal([&](QWidget* dialog) {
    modalFlag = pk->ModalDialogOpen;
    EXPECT_EQ(dialog->windowTitle(), "Tolvane Letterbell Options");
    auto* pages = Find<QTabWidget>(dialog, "pcOptions");
    EXPECT_EQ(pages->tabText(pages->currentIndex()), "General");
    QStringList titles;
    for (int i = 0; i < pages->count(); ++i) titles << pages->tabText(i);
    EXPECT_EQ(titles, (QStringList{"General", "Mail", "Action", "Auto Process", "History"}));
    // Each page is brought to the front before its controls are used, since a control on a hidden
    // page cannot take the focus or a real click.
    pages->setCurrentIndex(2);
    Click(Find<QCheckBox>(dialog, "chkSpamAutoBounce"));
    pages->setCurrentIndex(1);
    TypeInto(Find<TKXSpinEdit>(dialog, "seMailCheckMailInterval"), "45", Qt::Key_Tab);
    pages->setCurrentIndex(4);
    // 2000 is above the upper limit, so 1000 is what must reach both the settings and the file.
    TypeInto(Find<TKXSpinEdit>(dialog, "seHistoryLogDuration"), "2000");  // Return: OK
  });
  pk->ShowOptions();
  EXPECT_TRUE(modalFlag);
  EXPECT_FALSE(pk->ModalDialogOpen);
  EXPECT_TRUE(AppSettings->SpamAutoBounce);
  EXPECT_EQ(AppSettings->MailCheckMailInterval, 45);
  EXPECT_EQ(AppSettings->HistoryLogDuration, 1000);
  // Only the low byte is compared, so higher bits in the number stored for a ticked option do not
  // matter.
  EXPECT_EQ(StoredOption(folder.File("Options.xml"), "SpamAutoBounce") & 0xFF, 1);
  EXPECT_EQ(StoredOption(folder.File("Options.xml"), "HistoryLogDuration"), 1000);
  EXPECT_EQ(StoredOption(folder.File("Options.xml"), "MailCheckMailInterval"), 45);
}

TEST_F(OptionsDialogs, CancelAndEscLeaveTheSettingsAndTheFileAsTheyWere) {
  // Writes the current settings first, so that any later difference in the file can only come from
  // the dialog.
  AppSettings->Save();
  const std::string before = OptionsFile();
  // A copy by value, which keeps the old numbers whatever happens to AppSettings afterwards.
  const TKXPKOptionValues values = *AppSettings;
  // Both ways out are tried. The second round may reuse `before` and `values` because the checks
  // of the first have shown that nothing moved.
  for (bool esc : {false, true}) {
    OnModal([esc](QWidget* dialog) {
      // A click flips the box whatever its state, so the dialog differs from the settings for
      // either starting value.
      Click(Find<QCheckBox>(dialog, "chkGeneralMinimizeToTray"));
      TypeInto(Find<TKXSpinEdit>(dialog, "seMailCheckMailInterval"), "3", Qt::Key_Tab);
      if (esc)
        QTest::keyClick(dialog, Qt::Key_Escape);
      else
        Click(Find<QPushButton>(dialog, "btnCancel"));
    });
    pk->ShowOptions();
    EXPECT_EQ(OptionsFile(), before);
    EXPECT_EQ(AppSettings->GeneralMinimizeToTray, values.GeneralMinimizeToTray);
    EXPECT_EQ(AppSettings->MailCheckMailInterval, values.MailCheckMailInterval);
  }
}

// The dialog alone, shown on given values.
class OptionsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    // These lie inside the ranges of their fields, so a number changes only where a test types
    // one. The index -1 stands for no mail program chosen.
    values.MailCheckMailInterval = 10;
    values.HistoryHistoryDuration = 30;
    values.HistoryLogDuration = 30;
    values.GeneralMailClientIndex = -1;
    dialog = std::make_unique<TfrmPKBaseDlgOptions>();
  }
  void Show(const TKXMailClients* clients = nullptr) {
    // The fields are filled from `values` on each call, so a test alters `values` first and can
    // call Show again to start over. A null `clients` leaves the list of mail programs empty.
    dialog->SetValues(values, false, clients);
    dialog->show();
    // The dialog is shown without a modal loop, so the test carries on at once. It has to be the
    // active window for setFocus and the typed keys to reach its fields.
    QApplication::setActiveWindow(dialog.get());
    QApplication::processEvents();
  }
  template <class T>
  T* W(const char* name) {
    return Find<T>(dialog.get(), name);
  }

  TKXPKOptionValues values;
  std::unique_ptr<TfrmPKBaseDlgOptions> dialog;
};

TEST_F(OptionsDialog, TypedNumbersAreHeldToTheirRangeNeverRefused) {
  struct Case {
    const char* field;
    QString typed;
    int taken;
  };
  // The interval runs from 1 to 1440 and both durations from 1 to 1000. An empty field counts as
  // the lowest value. 99999999999 does not fit in a 32-bit int and must still end at 1440, and the
  // in-range 1440 and 250 must come through untouched.
  const Case cases[] = {
      {"seMailCheckMailInterval", "0", 1},        {"seMailCheckMailInterval", "5000", 1440},
      {"seMailCheckMailInterval", "", 1},         {"seMailCheckMailInterval", "1440", 1440},
      {"seMailCheckMailInterval", "99999999999", 1440},
      {"seHistoryHistoryDuration", "0", 1},       {"seHistoryHistoryDuration", "1001", 1000},
      {"seHistoryLogDuration", "", 1},            {"seHistoryLogDuration", "250", 250},
  };
  // Without this the log duration field would be disabled and its two cases could not be typed.
  values.HistoryEnableLog = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- '" + c.typed.toStdString() + "'");
    // The case before ended with OK, so the dialog is filled and shown afresh for each one.
    Show();
    auto* spin = Find<TKXSpinEdit>(dialog.get(), c.field);
    TypeInto(spin, c.typed);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // The field itself must show the corrected number, not just hand it out through GetValues.
    EXPECT_EQ(spin->text(), QString::number(c.taken));
    TKXPKOptionValues out;
    bool start = false;
    dialog->GetValues(out, start);
    // Any field name not matched here falls through to the log duration, so a case for a new field
    // needs its own branch.
    const int stored = std::string(c.field) == "seMailCheckMailInterval"    ? out.MailCheckMailInterval
                       : std::string(c.field) == "seHistoryHistoryDuration" ? out.HistoryHistoryDuration
                                                                            : out.HistoryLogDuration;
    EXPECT_EQ(stored, c.taken);
  }
}

TEST_F(OptionsDialog, AutoProcessGreysTheOptionsBelowItButKeepsTheirTicks) {
  // ProcessBLEmail is left at its default on purpose: the last check shows that greying does not
  // tick a box either.
  values.AutoProcess = true;
  values.ProcessSpam = true;
  values.ProcessTrustedRBL = true;
  values.ProcessBLFilter = true;
  values.ProcessTrustedFilter = true;
  Show();
  EXPECT_TRUE(W<QCheckBox>("chkProcessTrustedRBL")->isEnabled());
  EXPECT_TRUE(W<QCheckBox>("chkProcessTrustedFilter")->isEnabled());
  Click(W<QCheckBox>("chkProcessSpam"));  // unticked: its trusted option greys
  EXPECT_FALSE(W<QCheckBox>("chkProcessTrustedRBL")->isEnabled());
  EXPECT_TRUE(W<QCheckBox>("chkProcessTrustedFilter")->isEnabled());
  // Ticked again, so that the greying checked next comes from Auto Process alone.
  Click(W<QCheckBox>("chkProcessSpam"));
  Click(W<QCheckBox>("chkAutoProcess"));
  for (QCheckBox* box : {W<QCheckBox>("chkProcessSpam"), W<QCheckBox>("chkProcessTrustedRBL"), W<QCheckBox>("chkProcessBLEmail"),
                         W<QCheckBox>("chkProcessBLDomain"), W<QCheckBox>("chkProcessBLFilter"), W<QCheckBox>("chkProcessTrustedFilter")})
    EXPECT_FALSE(box->isEnabled()) << box->objectName().toStdString();
  Click(W<QPushButton>("btnOK"));
  // The greyed boxes still report their ticks, so switching Auto Process back on later restores
  // the earlier choice. Only AutoProcess itself comes out false.
  TKXPKOptionValues out;
  bool start = false;
  dialog->GetValues(out, start);
  EXPECT_FALSE(out.AutoProcess);
  EXPECT_TRUE(out.ProcessSpam);
  EXPECT_TRUE(out.ProcessTrustedRBL);
  EXPECT_TRUE(out.ProcessBLFilter);
  EXPECT_TRUE(out.ProcessTrustedFilter);
  EXPECT_FALSE(out.ProcessBLEmail);
}

TEST_F(OptionsDialog, TheLogDurationFollowsEnableMailLog) {
  values.HistoryEnableLog = false;
  Show();
  EXPECT_FALSE(W<TKXSpinEdit>("seHistoryLogDuration")->isEnabled());
  EXPECT_FALSE(W<QLabel>("lblLogDuration")->isEnabled());
  EXPECT_TRUE(W<TKXSpinEdit>("seHistoryHistoryDuration")->isEnabled());
  // The click must take effect at once, without OK or a new Show.
  Click(W<QCheckBox>("chkHistoryEnableLog"));
  EXPECT_TRUE(W<TKXSpinEdit>("seHistoryLogDuration")->isEnabled());
  EXPECT_TRUE(W<QLabel>("lblLogDuration")->isEnabled());
}

TEST_F(OptionsDialog, WithoutMailProgramsTestIsDisabledAndTheIndexStoredIsMinusOne) {
  values.GeneralUseSystemMailClients = false;
  Show();
  EXPECT_EQ(W<QComboBox>("cbMailClients")->count(), 0);
  EXPECT_TRUE(W<QRadioButton>("rbOtherApplication")->isChecked());
  EXPECT_FALSE(W<QPushButton>("btnTest")->isEnabled());
  EXPECT_TRUE(W<QLineEdit>("edCustomApp")->isEnabled());
  EXPECT_TRUE(W<QToolButton>("btnBrowse")->isEnabled());
  Click(W<QPushButton>("btnOK"));
  TKXPKOptionValues out;
  // Starts true so that the final check proves GetValues writes the flag instead of leaving it
  // alone.
  bool start = true;
  dialog->GetValues(out, start);
  EXPECT_EQ(out.GeneralMailClientIndex, -1);
  EXPECT_FALSE(start);
}

TEST_F(OptionsDialog, TestStartsTheOtherApplicationAndNamesAMissingFile) {
  TempDir home{"letterbell-mailers"};
  MakeDirectory(home.File("applications"));
  // The MimeType line is what makes the entry a mail program: it declares a handler for mailto
  // links. /bin/true exits at once with success.
  WriteTextFile(home.File("applications/mailer.desktop"),
                "[Desktop Entry]\nType=Application\nName=Test Mailer\nExec=/bin/true %u\n"
                "MimeType=x-scheme-handler/mailto;\n");
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  // The variable is changed only while TKXMailClients is constructed and put back straight after,
  // so the rest of the process keeps its own data folder.
  qputenv("XDG_DATA_HOME", home.Path().c_str());
  TKXMailClients clients;
  qputenv("XDG_DATA_HOME", saved);
  // Entries may also come from the machine's own application folders, so the test asks for at
  // least one and later compares with Entries()[0] rather than a fixed name.
  ASSERT_GE(clients.Entries().size(), 1u);
  values.GeneralUseSystemMailClients = true;
  values.GeneralMailClientIndex = 0;
  Show(&clients);
  EXPECT_TRUE(W<QPushButton>("btnTest")->isEnabled());
  EXPECT_EQ(W<QComboBox>("cbMailClients")->currentText().toStdString(), clients.Entries()[0].Name);

  // The chosen program starts: no box.
  Click(W<QPushButton>("btnTest"));
  EXPECT_TRUE(TKXMessageBox::Shown().empty());

  // The other application names a file that does not exist.
  Click(W<QRadioButton>("rbOtherApplication"));
  EXPECT_TRUE(W<QPushButton>("btnTest")->isEnabled());  // the list still has a selection
  W<QLineEdit>("edCustomApp")->setFocus();
  // The path is typed with blanks on both sides, and the answer must still be the plain not-found
  // message.
  QTest::keyClicks(W<QLineEdit>("edCustomApp"), QString::fromStdString("  " + home.File("no-such-program") + "  "));
  Click(W<QPushButton>("btnTest"));
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "The specified file was not found.");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Caption, "Tolvane Letterbell");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);

  // A file that cannot be run.
  WriteTextFile(home.File("plain.txt"), "not a program", 0644);
  W<QLineEdit>("edCustomApp")->setText(QString::fromStdString(home.File("plain.txt")));
  Click(W<QPushButton>("btnTest"));
  ASSERT_EQ(TKXMessageBox::Shown().size(), 2u);
  EXPECT_EQ(TKXMessageBox::Shown()[1].Text, "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).");
}

TEST_F(OptionsDialog, BrowseFillsThePathWithTheChosenFile) {
  Show();
  TKXFileDialog::ClearAsked();
  // The queued answer stands in for the user's choice and is used up by the first click. The
  // second click finds none queued, which counts as a cancelled dialog.
  TKXFileDialog::QueueAnswer("/usr/bin/mailer");
  Click(W<QToolButton>("btnBrowse"));
  EXPECT_EQ(W<QLineEdit>("edCustomApp")->text(), "/usr/bin/mailer");
  ASSERT_EQ(TKXFileDialog::Asked().size(), 1u);
  EXPECT_FALSE(TKXFileDialog::Asked()[0].Save);
  // Cancelled: the path stays.
  Click(W<QToolButton>("btnBrowse"));
  EXPECT_EQ(W<QLineEdit>("edCustomApp")->text(), "/usr/bin/mailer");
}

TEST_F(OptionsDialogs, RunWhenILogOnIsTheDesktopAutostartEntry) {
  const std::string exe = paths->ExeName;
  OnModal([](QWidget* dialog) {
    auto* box = Find<QCheckBox>(dialog, "chkRunAtLogOn");
    EXPECT_FALSE(box->isChecked());
    Click(box);
    Click(Find<QPushButton>(dialog, "btnOK"));
  });
  pk->ShowOptions();
  EXPECT_TRUE(AppSettings->StartsWithSession(exe));
  // The second dialog must come up ticked, which shows that the box is filled from the current
  // state. Unticking it must then take the entry away again.
  OnModal([](QWidget* dialog) {
    auto* box = Find<QCheckBox>(dialog, "chkRunAtLogOn");
    EXPECT_TRUE(box->isChecked());
    Click(box);
    Click(Find<QPushButton>(dialog, "btnOK"));
  });
  pk->ShowOptions();
  EXPECT_FALSE(AppSettings->StartsWithSession(exe));
}

// ---- HashCash ------------------------------------------------------------------------------

using HashCashDialog = OptionsDialogs;

TEST_F(HashCashDialog, TypedNumbersAreHeldToTheirRanges) {
  struct Case {
    const char* field;
    QString typed;
    int taken;
  };
  // Valid bits run from 20 to 60, so 10 and an empty field give 20 and 75 gives 60. The valid
  // period is held to 1 to 100, and an empty grace period becomes 1.
  const Case cases[] = {
      {"seValidBits", "10", 20},   {"seValidBits", "75", 60},    {"seValidBits", "", 20},
      {"seValidBits", "33", 33},   {"seValidPeriod", "0", 1},    {"seValidPeriod", "101", 100},
      {"seGracePeriod", "", 1},    {"seGracePeriod", "7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- '" + c.typed.toStdString() + "'");
    OnModal([&c](QWidget* dialog) {
      auto* spin = Find<TKXSpinEdit>(dialog, c.field);
      TypeInto(spin, c.typed);  // Return: OK
      // Return has already accepted the dialog here, but the field still exists because the modal
      // call has not returned yet.
      EXPECT_EQ(spin->text(), QString::number(c.taken));
    });
    // Returns only after the dialog has closed, so the settings and the file can be read right
    // away.
    ASSERT_TRUE(KXShowRegisteredWindow("hashcash"));
    const int stored = std::string(c.field) == "seValidBits"     ? AppSettings->HashCashValidBits
                       : std::string(c.field) == "seValidPeriod" ? AppSettings->HashCashValidPeriod
                                                                 : AppSettings->HashCashGracePeriod;
    EXPECT_EQ(stored, c.taken);
    const std::string name = std::string(c.field) == "seValidBits"     ? "HashCashValidBits"
                             : std::string(c.field) == "seValidPeriod" ? "HashCashValidPeriod"
                                                                       : "HashCashGracePeriod";
    EXPECT_EQ(StoredOption(folder.File("Options.xml"), name), c.taken);
  }
}

TEST_F(HashCashDialog, UntickingUseGreysTheOthersAndKeepsTheirValuesWhichAreStored) {
  // Use starts ticked so that one click unticks it. Bounce and delete get opposite values, so
  // mixing them up would show.
  AppSettings->SetHashCashUseHashCash(true);
  AppSettings->SetHashCashValidBits(24);
  AppSettings->SetHashCashInvalidAutoBounce(true);
  AppSettings->SetHashCashInvalidAutoDelete(false);
  OnModal([](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "HashCash Options");
    auto* use = Find<QCheckBox>(dialog, "chkUseHashCash");
    Click(use);
    for (const char* name : {"seValidBits", "seValidPeriod", "seGracePeriod", "chkInvalidAutoBounce",
                             "chkInvalidAutoDelete"})
      EXPECT_FALSE(Find<QWidget>(dialog, name)->isEnabled()) << name;
    EXPECT_TRUE(use->isEnabled());
    EXPECT_EQ(Find<TKXSpinEdit>(dialog, "seValidBits")->value(), 24);
    Click(Find<QPushButton>(dialog, "btnOK"));
  });
  ASSERT_TRUE(KXShowRegisteredWindow("hashcash"));
  EXPECT_FALSE(AppSettings->HashCashUseHashCash);
  EXPECT_EQ(AppSettings->HashCashValidBits, 24);
  EXPECT_TRUE(AppSettings->HashCashInvalidAutoBounce);
  EXPECT_FALSE(AppSettings->HashCashInvalidAutoDelete);
  // What the next start reads.
  AppSettings->LoadHashCashSettings();
  EXPECT_FALSE(AppSettings->HashCashUseHashCash);
  EXPECT_EQ(AppSettings->HashCashValidBits, 24);
}

TEST_F(HashCashDialog, CancelChangesNothing) {
  AppSettings->Save();
  const std::string before = OptionsFile();
  const TKXPKOptionValues values = *AppSettings;
  OnModal([](QWidget* dialog) {
    Click(Find<QCheckBox>(dialog, "chkInvalidAutoBounce"));
    TypeInto(Find<TKXSpinEdit>(dialog, "seValidPeriod"), "50", Qt::Key_Tab);
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  // The result is true although the dialog was cancelled: it does not tell OK from Cancel, so the
  // checks below have to.
  ASSERT_TRUE(KXShowRegisteredWindow("hashcash"));
  EXPECT_EQ(OptionsFile(), before);
  EXPECT_EQ(AppSettings->HashCashInvalidAutoBounce, values.HashCashInvalidAutoBounce);
  EXPECT_EQ(AppSettings->HashCashValidPeriod, values.HashCashValidPeriod);
}

}  // namespace
