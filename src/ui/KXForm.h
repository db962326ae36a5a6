#pragma once
// Window bases shared by every window and dialog.
//
// Qt has no single base for main windows and dialogs, so `TKXForm` is a small mixin that
// every window and dialog inherits beside its Qt class:
//
//   class TfrmPKDlgAccount : public QDialog, public TKXForm {
//    public:
//     explicit TfrmPKDlgAccount(QWidget* parent) : QDialog(parent), TKXForm(this) {}
//   };
//   ...
//   if (name.empty()) ShowInfoMessage("Please enter the account name.");
//
// It gives the window the desktop font and the five message boxes, all captioned
// "Tolvane Letterbell" and answered through KXMessageBox (so tests queue the answers).
//
// `TKXTaskForm` is the free-standing task window (History, Mail Log, Statistics, Log,
// message content and the main window): a QMainWindow with a taskbar entry of its own,
// destroyed when closed, closed by Esc, with `acClose` ("&Close"). Its placement lives in
// Form/<file> and its bar layout in Toolbar/<file>:
//
//   TfrmPKBaseMailLog::TfrmPKBaseMailLog() {
//     ...build menus, toolbars (each with an object name), the grid...
//     SetFormFiles("MailLog.ini", "TfrmPKUIMailLog");   // loads the bar layout at once
//   }
//   // in the shower:  auto* w = new TfrmPKUIMailLog; w->ShowPlaced();
//
// The placement and bar layout are written when the window is destroyed. The window
// manager owns the Alt+Space window menu; the window adds no task menu of its own.

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <string>

#include "platform/desktop/KXMessageBox.h"

class QAction;
class QWidget;

class TKXForm {
 public:
  // `self` is the window that inherits this mixin; it gets the desktop font.
  explicit TKXForm(QWidget* self);
  virtual ~TKXForm() = default;
  TKXForm(const TKXForm&) = delete;
  TKXForm& operator=(const TKXForm&) = delete;

  QWidget* FormWidget() const { return self_; }

  void ShowErrorMessage(const std::string& text) const;
  void ShowInfoMessage(const std::string& text) const;
  // Yes / No with the question icon; answers mrYes or mrNo.
  TKXModalResult AskQuestion(const std::string& text) const;
  // Yes / No with the warning icon; answers mrYes or mrNo.
  TKXModalResult AskWarning(const std::string& text) const;
  void ShowWarningMessage(const std::string& text) const;

  // The caption of every box: "Tolvane Letterbell".
  static std::string MessageCaption();
  // The desktop's general font (the one the desktop uses for icon titles and widgets).
  static QFont DesktopFont();

 private:
  QWidget* self_;
};

// How "ShowCmd" of a placement file decides the first show state.
enum class TKXPlacementRule {
  // 2 (minimised) or missing opens normal and writes 1; 3 opens maximised.
  TaskWindow,
  // The main window: 2 or missing opens maximised and writes 3; 3 opens maximised.
  MainWindow,
};

// The placement file of one window: position, size and "ShowCmd" (1 normal,
// 2 minimised, 3 maximised) in `section` of the INI file `fileName` (full path).
// Position and size keys: "Left", "Top", "Width", "Height".
class TKXFormPlacement {
 public:
  TKXFormPlacement(std::string fileName, std::string section, TKXPlacementRule rule);

  // Reads the file, applies the position and size to `window` and the rule; writes the
  // file back when the rule changed "ShowCmd". Answers whether to show maximised.
  // An unreadable file counts as missing.
  bool Restore(QWidget* window);
  // Writes position, size (of the normal state) and "ShowCmd" of `window`.
  void Save(const QWidget* window) const;

  const std::string& FileName() const { return fileName_; }
  const std::string& Section() const { return section_; }

 private:
  std::string fileName_;
  std::string section_;
  TKXPlacementRule rule_;
};

// The bar layout of a main window (which toolbars and dock widgets show and where they
// dock) in the INI file `fileName` (full path), section "Bars". Bars need object names.
// A missing or unreadable file leaves the designed layout.
void KXLoadBarLayout(QMainWindow* window, const std::string& fileName);
void KXSaveBarLayout(const QMainWindow* window, const std::string& fileName);

class TKXTaskForm : public QMainWindow, public TKXForm {
  Q_OBJECT
 public:
  // `proposedOwner` is kept (ProposedOwner) but the window is a top-level window of its
  // own, with its own taskbar entry.
  explicit TKXTaskForm(QWidget* proposedOwner = nullptr);
  ~TKXTaskForm() override;

  // "&Close": closes (and so destroys) the window.
  QAction* acClose = nullptr;

  QWidget* ProposedOwner() const { return proposedOwner_; }

  // Names the window's files: Form/<fileName> with `placementSection` and
  // Toolbar/<fileName>. Loads the bar layout at once (call after the bars are built).
  // Folders come from the application paths (AppPath) unless set by SetFormFolders.
  void SetFormFiles(const std::string& fileName, const std::string& placementSection,
                    TKXPlacementRule rule = TKXPlacementRule::TaskWindow);
  // Folders in place of AppPath's (each ending with "/"); call before SetFormFiles.
  void SetFormFolders(const std::string& formFolder, const std::string& toolbarFolder);

  // Applies the placement and shows the window (maximised when the rule says so).
  void ShowPlaced();
  // Answers whether the placement asked for a maximised window (valid after ShowPlaced
  // or RestorePlacement).
  bool RestorePlacement();

  std::string PlacementFile() const;
  std::string BarLayoutFile() const;

  // Writes placement and bar layout now (also done when the window is destroyed).
  void SaveFormFiles();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPointer<QWidget> proposedOwner_;
  std::string fileName_;
  std::string section_;
  std::string formFolder_;
  std::string toolbarFolder_;
  TKXPlacementRule rule_ = TKXPlacementRule::TaskWindow;
  bool maximised_ = false;
  bool saved_ = false;
};
