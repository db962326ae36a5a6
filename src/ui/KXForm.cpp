/*
 * Gives windows their message boxes, a remembered placement and a remembered tool bar layout, the
 * last two kept in INI files. A task window gets its folders first and its file names next; naming
 * the files loads the bar layout at once, while the placement waits until ShowPlaced or
 * RestorePlacement. SaveFormFiles writes both back, by a direct call or, if none came, from the
 * destructor. An empty path switches its file off.
 */
#include "ui/KXForm.h"

#include <QAction>
#include <QByteArray>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QToolBar>
#include <QWindow>

#include "data/KXAppPath.h"
#include "data/KXPKDataFile.h"
#include "platform/KXException.h"
#include "platform/KXIniFile.h"

// ---------------------------------------------------------------------------------------------
// TKXForm

TKXForm::TKXForm(QWidget* self) : self_(self) {
  if (self_) self_->setFont(DesktopFont());
}

std::string TKXForm::MessageCaption() { return kx::kAppTitle; }

QFont TKXForm::DesktopFont() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); }

void TKXForm::ShowErrorMessage(const std::string& text) const {
  TKXMessageBox::Show(MessageCaption(), text, TKXMsgIcon::Error, mbOK);
}

void TKXForm::ShowInfoMessage(const std::string& text) const {
  TKXMessageBox::Show(MessageCaption(), text, TKXMsgIcon::Information, mbOK);
}

TKXModalResult TKXForm::AskQuestion(const std::string& text) const {
  return TKXMessageBox::Show(MessageCaption(), text, TKXMsgIcon::Question, mbYesNo);
}

TKXModalResult TKXForm::AskWarning(const std::string& text) const {
  return TKXMessageBox::Show(MessageCaption(), text, TKXMsgIcon::Warning, mbYesNo);
}

void TKXForm::ShowWarningMessage(const std::string& text) const {
  TKXMessageBox::Show(MessageCaption(), text, TKXMsgIcon::Warning, mbOK);
}

// ---------------------------------------------------------------------------------------------
// Placement

namespace {
constexpr int kShowNormal = 1;
constexpr int kShowMinimised = 2;
constexpr int kShowMaximised = 3;
const char* const kShowCmd = "ShowCmd";
}  // namespace

TKXFormPlacement::TKXFormPlacement(std::string fileName, std::string section, TKXPlacementRule rule)
    : fileName_(std::move(fileName)), section_(std::move(section)), rule_(rule) {}

// Applies the stored size and position and answers whether the caller should show the window
// maximised; it does not show it. A null window skips only the geometry.
bool TKXFormPlacement::Restore(QWidget* window) {
  std::unique_ptr<TKXIniFile> ini;
  try {
    ini = std::make_unique<TKXIniFile>(fileName_);
  } catch (const std::exception&) {
    // An unreadable placement is a missing one: the designed placement stays.
    ini = std::make_unique<TKXIniFile>(std::string());
  }
  // Width and Height must both be stored; a missing Left or Top falls back to the window's present
  // position.
  if (window && ini->ValueExists(section_, "Width") && ini->ValueExists(section_, "Height")) {
    int left = ini->ReadInteger(section_, "Left", window->x());
    int top = ini->ReadInteger(section_, "Top", window->y());
    int width = ini->ReadInteger(section_, "Width", window->width());
    int height = ini->ReadInteger(section_, "Height", window->height());
    if (width > 0 && height > 0) {
      // Keep a window that was left on a screen that is gone reachable.
      QRect wanted(left, top, width, height);
      // Any overlap with one screen is enough. Left 3000 and Width 800 on a single screen spanning
      // 0 to 1919 overlap nothing, so the size is applied but the window is not moved.
      bool onScreen = false;
      for (QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(wanted)) onScreen = true;
      window->resize(width, height);
      if (onScreen) window->move(left, top);
    }
  }
  // A missing ShowCmd reads as minimised, so both cases take the rule's default and no window
  // comes back minimised. A main window stored as 2 gets 3 written and opens maximised; others get
  // 1.
  int showCmd = ini->ReadInteger(section_, kShowCmd, kShowMinimised);
  bool maximised = showCmd == kShowMaximised;
  if (showCmd == kShowMinimised || !ini->ValueExists(section_, kShowCmd)) {
    int written = rule_ == TKXPlacementRule::MainWindow ? kShowMaximised : kShowNormal;
    maximised = written == kShowMaximised;
    if (!fileName_.empty()) {
      try {
        ini->WriteInteger(section_, kShowCmd, written);
        // After a failed read ini has no file name, so the file is opened afresh here; if that
        // throws, the write is dropped.
        TKXIniFile out(fileName_);
        out.WriteInteger(section_, kShowCmd, written);
        out.UpdateFile();
      } catch (const std::exception&) {
        // A placement that cannot be written is only a lost convenience.
      }
    }
  }
  return maximised;
}

void TKXFormPlacement::Save(const QWidget* window) const {
  if (!window || fileName_.empty()) return;
  TKXIniFile ini(fileName_);
  // For a maximised window this is the size it returns to, not the full screen, so the user's own
  // size survives.
  QRect normal = window->normalGeometry();
  if (!normal.isValid()) normal = window->geometry();
  ini.WriteInteger(section_, "Left", normal.x());
  ini.WriteInteger(section_, "Top", normal.y());
  ini.WriteInteger(section_, "Width", normal.width());
  ini.WriteInteger(section_, "Height", normal.height());
  int showCmd = kShowNormal;
  // Minimised is tested first because a window can be both; it is then stored as 2, which Restore
  // replaces with the rule's default.
  if (window->isMinimized())
    showCmd = kShowMinimised;
  else if (window->isMaximized())
    showCmd = kShowMaximised;
  ini.WriteInteger(section_, kShowCmd, showCmd);
  ini.UpdateFile();
}

// ---------------------------------------------------------------------------------------------
// Bar layout

namespace {
const char* const kBarSection = "Bars";
}

void KXLoadBarLayout(QMainWindow* window, const std::string& fileName) {
  if (!window || fileName.empty()) return;
  try {
    TKXIniFile ini(fileName);
    std::string state = ini.ReadString(kBarSection, "State", "");
    // restoreState matches bars by object name, so they must exist and be named before this runs.
    if (!state.empty()) window->restoreState(QByteArray::fromBase64(QByteArray::fromStdString(state)));
    // The readable keys win over the state blob: they are what a user edits by hand.
    for (QToolBar* bar : window->findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly)) {
      std::string name = bar->objectName().toStdString();
      if (name.empty()) continue;
      if (ini.ValueExists(kBarSection, name + ".Visible"))
        bar->setVisible(ini.ReadBool(kBarSection, name + ".Visible", true));
    }
  } catch (const std::exception&) {
    // A damaged layout file leaves the designed bars.
  }
}

void KXSaveBarLayout(const QMainWindow* window, const std::string& fileName) {
  if (!window || fileName.empty()) return;
  TKXIniFile ini(fileName);
  // Clearing the section first drops the keys of bars the window no longer has.
  ini.EraseSection(kBarSection);
  ini.WriteString(kBarSection, "State", window->saveState().toBase64().toStdString());
  for (QToolBar* bar : window->findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly)) {
    std::string name = bar->objectName().toStdString();
    // These characters would break the key's line or read as a section or comment, so such a bar
    // gets no readable keys.
    if (name.empty() || name.find_first_of("=[;\r\n") != std::string::npos) continue;
    // isHidden, not the opposite of isVisible: once the window is closed its bars are not visible,
    // even those the user left on.
    ini.WriteBool(kBarSection, name + ".Visible", !bar->isHidden());
    ini.WriteInteger(kBarSection, name + ".Area", static_cast<int>(window->toolBarArea(const_cast<QToolBar*>(bar))));
  }
  ini.UpdateFile();
}

// ---------------------------------------------------------------------------------------------
// TKXTaskForm

TKXTaskForm::TKXTaskForm(QWidget* proposedOwner)
    : QMainWindow(nullptr), TKXForm(this), proposedOwner_(proposedOwner) {
  // A top-level window of its own (own taskbar entry), freed when closed.
  setAttribute(Qt::WA_DeleteOnClose);
  acClose = new QAction(tr("&Close"), this);
  acClose->setObjectName("acClose");
  connect(acClose, &QAction::triggered, this, &QWidget::close);
  addAction(acClose);
}

TKXTaskForm::~TKXTaskForm() {
  if (!saved_) {
    try {
      SaveFormFiles();
    } catch (const std::exception&) {
      // Nothing to tell anyone while the window goes: the files keep their last state.
    }
  }
}

void TKXTaskForm::SetFormFolders(const std::string& formFolder, const std::string& toolbarFolder) {
  formFolder_ = formFolder;
  toolbarFolder_ = toolbarFolder;
}

// Call after SetFormFolders and after the tool bars are created: AppPath fills only folders still
// empty, and the bar layout is applied before this returns.
void TKXTaskForm::SetFormFiles(const std::string& fileName, const std::string& placementSection,
                               TKXPlacementRule rule) {
  fileName_ = fileName;
  section_ = placementSection;
  rule_ = rule;
  if (formFolder_.empty() && AppPath) formFolder_ = AppPath->FormFolder;
  if (toolbarFolder_.empty() && AppPath) toolbarFolder_ = AppPath->ToolbarFolder;
  KXLoadBarLayout(this, BarLayoutFile());
}

// Folder and name are joined as they stand, so the folder must end in a separator. Empty when
// either is missing.
std::string TKXTaskForm::PlacementFile() const {
  return fileName_.empty() || formFolder_.empty() ? std::string() : formFolder_ + fileName_;
}

std::string TKXTaskForm::BarLayoutFile() const {
  return fileName_.empty() || toolbarFolder_.empty() ? std::string() : toolbarFolder_ + fileName_;
}

bool TKXTaskForm::RestorePlacement() {
  TKXFormPlacement placement(PlacementFile(), section_, rule_);
  maximised_ = placement.Restore(this);
  return maximised_;
}

void TKXTaskForm::ShowPlaced() {
  if (RestorePlacement())
    showMaximized();
  else
    show();
}

void TKXTaskForm::SaveFormFiles() {
  // Set before writing, so a save that throws is not tried again by the destructor.
  saved_ = true;
  if (!PlacementFile().empty()) TKXFormPlacement(PlacementFile(), section_, rule_).Save(this);
  if (!BarLayoutFile().empty()) KXSaveBarLayout(this, BarLayoutFile());
}

// Only a plain Esc counts; with Shift or another modifier the key goes on to QMainWindow.
void TKXTaskForm::keyPressEvent(QKeyEvent* event) {
  // Esc that no child wanted closes the window.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    close();
    return;
  }
  QMainWindow::keyPressEvent(event);
}
