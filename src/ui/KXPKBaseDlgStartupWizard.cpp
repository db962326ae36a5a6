/*
 * Walks the user through three instruction pages with Back, Next and Close. The pages come from a
 * text table and sit in a tab widget with hidden tabs, whose current index is the only record of
 * the page shown. The constructor creates the actions, builds the widgets that mirror them, then
 * shows page 0. ShowPage also renews the step number and the enabled state of Back and Next, which
 * reaches the buttons through the actions' changed signal. The account and email list dialogs are
 * opened through gPostkeeper.
 */
#include "ui/KXPKBaseDlgStartupWizard.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Objects/KXPKPostkeeper.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// A push button that shows and runs an action (text, enabled state and trigger).
QPushButton* ActionButton(QAction* action, const char* name, QWidget* parent) {
  // The button takes text and enabled state once here and again at each changed signal, so
  // UpdateActions only has to touch the actions. The button is the context of that connection, so
  // the lambda is dropped together with it.
  auto* button = new QPushButton(action->text(), parent);
  button->setObjectName(name);
  button->setEnabled(action->isEnabled());
  QObject::connect(action, &QAction::changed, button, [button, action] {
    button->setText(action->text());
    button->setEnabled(action->isEnabled());
  });
  QObject::connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
  return button;
}

QFont BoldFont(const QFont& base, int pointSizeDelta = 0) {
  QFont font = base;  // the window's font name, bold
  font.setBold(true);
  // pointSize is -1 for a font sized in pixels, and the size is then left alone. With a 10 point
  // base and a delta of 2 the result is 12 points.
  if (pointSizeDelta && font.pointSize() > 0) font.setPointSize(font.pointSize() + pointSizeDelta);
  return font;
}

QLabel* WrappedLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The text of one page; its place in kPages matters. BuildForm reads three entries of three lines,
// gives pages 0 and 1 a button and page 2 the pictures. The name becomes the page's object name,
// and the heading serves as title and tab text.
struct PageText {
  const char* name;
  const char* heading;
  const char* lines[3];
};

// The imports named here are the ones this program has: accounts from the Mozilla-family
// mail programs and Evolution, addresses from vCard files and plain address lists.
const PageText kPages[] = {
    {"tsAccount",
     "Account Setup",
     {"1. Click on the Accounts... button to access Account Setup Dialog.",
      "2. Set up your email accounts manually or use the Import... function inside Account Setup Dialog to import "
      "the accounts of your Linux mail programs (Thunderbird and other Mozilla mail programs, Evolution).",
      "3. Once complete, proceed to the next step to manually add or import email Friend List and Blacklist from "
      "vCard files. However, you may also close this Startup Wizard and start to experience Tolvane Postkeeper "
      "now!"}},
    {"tsEmailList",
     "Email List Setup (Optional)",
     {"1. Click on the Email List... button to access Email List Setup Dialog.",
      "2. Add the friendly or blacklisted email addresses manually, or use the Import function to import from "
      "vCard files or from a plain list of addresses.",
      "3. Once complete, proceed to the next step for simple instructions on How to Use Tolvane Postkeeper to see "
      "immediate result."}},
    {"tsUsing",
     "Using Tolvane Postkeeper",
     {"1. Click on the Check Mail toolbar button.",
      "2. After all email accounts are checked, click on the Process Mail toolbar button to bounce and delete "
      "identified junk mails!",
      "3. Don't forget to check the Time Bank regularly to see how much time you've deposited into the time savings "
      "account using Tolvane Postkeeper :)"}},
};

}  // namespace

TfrmPKBaseDlgStartupWizard::TfrmPKBaseDlgStartupWizard(QWidget* parent) : QDialog(parent), TKXForm(this) {
  setObjectName("frmPKUIDlgStartupWizard");
  setWindowTitle("Startup Wizard");
  acAccount = new QAction("&Accounts...", this);
  acAccount->setObjectName("acAccount");
  acEmaillist = new QAction("&Email List...", this);
  acEmaillist->setObjectName("acEmaillist");
  acBack = new QAction("&Back", this);
  acBack->setObjectName("acBack");
  acNext = new QAction("&Next", this);
  acNext->setObjectName("acNext");
  acClose = new QAction("&Close", this);
  acClose->setObjectName("acClose");

  // With gPostkeeper null, this action and the next have no effect.
  connect(acAccount, &QAction::triggered, this, [] {
    if (gPostkeeper) gPostkeeper->ShowAccounts();
  });
  connect(acEmaillist, &QAction::triggered, this, [] {
    if (gPostkeeper) gPostkeeper->ShowEmailList();
  });
  connect(acNext, &QAction::triggered, this, [this] {
    if (CurrentPage() < PageCount() - 1) ShowPage(CurrentPage() + 1);
  });
  connect(acBack, &QAction::triggered, this, [this] {
    if (CurrentPage() > 0) ShowPage(CurrentPage() - 1);
  });
  // Calls the base version by name: this class's own reject triggers acClose, so calling that here
  // would never end.
  connect(acClose, &QAction::triggered, this, [this] { QDialog::reject(); });

  // Needs the actions above, because ActionButton reads them at once. ShowPage in turn needs the
  // tab widget and the step label made here.
  BuildForm();
  ShowPage(0);
}

void TfrmPKBaseDlgStartupWizard::BuildForm() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // The white header: title, line, icon and the step number.
  auto* header = new QFrame(this);
  header->setObjectName("pnlHeader");
  // Without this the frame would not paint the white background of its palette.
  header->setAutoFillBackground(true);
  QPalette white = header->palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  header->setPalette(white);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(12, 10, 12, 10);
  auto* icon = new QLabel(header);
  icon->setObjectName("imgIcon");
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  headerLayout->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  auto* title = new QLabel("Tolvane Postkeeper Startup Wizard", header);
  title->setObjectName("lblTitle");
  title->setFont(BoldFont(font(), 2));
  titles->addWidget(title);
  auto* subtitle = new QLabel("Please follow 3 simple steps below to set up Tolvane Postkeeper", header);
  subtitle->setObjectName("lblSubTitle");
  titles->addWidget(subtitle);
  headerLayout->addLayout(titles, 1);
  lblStep_ = new QLabel("1", header);
  lblStep_->setObjectName("lblStep");
  QFont stepFont = BoldFont(font());
  stepFont.setItalic(true);
  // Three times the window font but at least 24: 9 points give 27, 7 points give 24, and a font
  // sized in pixels, with its pointSize of -1, gives 24 as well.
  stepFont.setPointSize(std::max(24, font().pointSize() * 3));
  lblStep_->setFont(stepFont);
  headerLayout->addWidget(lblStep_, 0, Qt::AlignVCenter);
  layout->addWidget(header);

  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  layout->addWidget(rule);

  // The pages, their tabs hidden.
  cxpcWiz_ = new QTabWidget(this);
  cxpcWiz_->setObjectName("cxpcWiz");
  cxpcWiz_->tabBar()->hide();
  cxpcWiz_->setDocumentMode(true);
  // One picture for each of the first two lines of the last page, taken by line index, so the test
  // for l < 2 below must match the number of pictures.
  const QStyle::StandardPixmap pictures[] = {QStyle::SP_BrowserReload, QStyle::SP_DialogApplyButton};
  for (int p = 0; p < 3; ++p) {
    const PageText& text = kPages[p];
    auto* page = new QWidget(cxpcWiz_);
    page->setObjectName(text.name);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(16, 12, 16, 12);
    auto* heading = new QLabel(text.heading, page);
    heading->setObjectName(QString("lblHeading%1").arg(p + 1));
    heading->setFont(BoldFont(font(), 1));
    pageLayout->addWidget(heading);
    for (int l = 0; l < 3; ++l) {
      QLabel* line = WrappedLine(text.lines[l], page);
      line->setObjectName(QString("lblStep%1Line%2").arg(p + 1).arg(l + 1));
      if (p == 2 && l < 2) {
        // The check-mail and process-mail pictures beside their lines.
        auto* row = new QHBoxLayout;
        auto* picture = new QLabel(page);
        picture->setPixmap(style()->standardIcon(pictures[l]).pixmap(32, 32));
        row->addWidget(picture, 0, Qt::AlignTop);
        row->addWidget(line, 1);
        pageLayout->addLayout(row);
      } else {
        if (p == 2) line->setFont(BoldFont(font()));
        pageLayout->addWidget(line);
      }
    }
    pageLayout->addStretch(1);
    if (p < 2) {
      auto* buttonRow = new QHBoxLayout;
      buttonRow->addStretch(1);
      buttonRow->addWidget(p == 0 ? ActionButton(acAccount, "btnAccount", page)
                                  : ActionButton(acEmaillist, "btnEmaillist", page));
      pageLayout->addLayout(buttonRow);
    }
    cxpcWiz_->addTab(page, text.heading);
  }
  // The pages share this one size, so the fixed-size window does not jump when the page changes.
  cxpcWiz_->setFixedSize(520, 260);
  layout->addWidget(cxpcWiz_);

  auto* rule2 = new QFrame(this);
  rule2->setFrameShape(QFrame::HLine);
  rule2->setFrameShadow(QFrame::Sunken);
  layout->addWidget(rule2);

  // The bottom bar.
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(12, 8, 12, 8);
  bar->addStretch(1);
  auto* btnBack = ActionButton(acBack, "btnBack", this);
  auto* btnNext = ActionButton(acNext, "btnNext", this);
  auto* btnClose = ActionButton(acClose, "btnClose", this);
  // Push buttons in a dialog are auto-default unless told otherwise. With that off, Back and Close
  // do not take over the role of default button from Next when they get the focus.
  btnBack->setAutoDefault(false);
  btnClose->setAutoDefault(false);
  btnNext->setDefault(true);
  bar->addWidget(btnBack);
  bar->addWidget(btnNext);
  bar->addSpacing(12);
  bar->addWidget(btnClose);
  // The zero-width button of the Esc key (Esc itself reaches reject, which runs Close).
  auto* btnEsc = new QPushButton(this);
  btnEsc->setObjectName("btnEsc");
  btnEsc->setFixedSize(0, 0);
  btnEsc->setFocusPolicy(Qt::NoFocus);
  btnEsc->setAutoDefault(false);
  connect(btnEsc, &QPushButton::clicked, acClose, &QAction::trigger);
  bar->addWidget(btnEsc);
  layout->addLayout(bar);
}

int TfrmPKBaseDlgStartupWizard::CurrentPage() const { return cxpcWiz_->currentIndex(); }
int TfrmPKBaseDlgStartupWizard::PageCount() const { return cxpcWiz_->count(); }
QString TfrmPKBaseDlgStartupWizard::StepText() const { return lblStep_->text(); }

// Pages count from 0 and the label from 1, so page 1 shows "2". The number is read back from the
// tab widget, which ignores an index out of range, so label and page agree even then.
// UpdateActions comes last because it looks at the new index.
void TfrmPKBaseDlgStartupWizard::ShowPage(int page) {
  cxpcWiz_->setCurrentIndex(page);
  lblStep_->setText(QString::number(CurrentPage() + 1));
  UpdateActions();
}

// With three pages, page 0 has Back off and Next on, page 1 has both on, and page 2 has Back on
// and Next off.
void TfrmPKBaseDlgStartupWizard::UpdateActions() {
  acBack->setEnabled(CurrentPage() > 0);
  acNext->setEnabled(CurrentPage() < PageCount() - 1);
}

// QDialog calls this for Esc and when the window manager closes the visible window, so both take
// the same way as the Close button; the handler of acClose then runs QDialog::reject.
void TfrmPKBaseDlgStartupWizard::reject() { acClose->trigger(); }

TfrmPKUIDlgStartupWizard::TfrmPKUIDlgStartupWizard(QWidget* parent) : TfrmPKBaseDlgStartupWizard(parent) {}

namespace {

// Set up at program start under the name "wizard". Each call builds a new wizard, so it opens on
// the first page again.
TKXWindowRegistration registration("wizard", [] {
  // Owned by the application: no parent, centred on the screen, freed after its showing.
  TfrmPKUIDlgStartupWizard wizard(nullptr);
  wizard.exec();
});

}  // namespace
