#pragma once
// The message-content window: one per View Mail, opened by the engine (OpenMailContent)
// with what the header buffer knows, then filled with the message its fetch downloads.
//
// Mail is a stranger's text, so the window trusts none of it:
// - the message view is a QTextBrowser that loads nothing at all (no picture, style sheet
//   or page, neither from the network nor from the disk) and runs no script; every
//   refused load is recorded;
// - a click on a link never navigates the view: http, https and mailto links go to the
//   desktop, an in-page anchor scrolls, anything else is refused and recorded;
// - a text/plain part is shown as text (escaped, line breaks kept), never as markup;
// - body text is converted to UTF-8 from its part's charset;
// - an attachment is opened only after the user agrees, under a name that is one plain
//   file name inside the private temporary folder, and never when it is a program, a
//   script or a desktop entry, which the desktop's opener would run.
//
// The attachment files belong to the window: they are removed when it closes (under
// their stored names or the names they were opened under).

#include <QTextBrowser>
#include <QUrl>

#include <string>
#include <vector>

#include "Objects/KXPKMailContent.h"
#include "platform/KXTempFiles.h"
#include "ui/KXForm.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QTabWidget;
class QWidget;

// The message view: HTML or preformatted text, nothing loaded, links reported.
class TKXMailContentView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit TKXMailContentView(QWidget* parent = nullptr);

  // The loading page; its one picture is served from the program's own bytes.
  void ShowLoadingPage(const QString& html, const QByteArray& picture);
  // The message text: `html` as markup, or `text` shown as it is.
  void ShowMessageHtml(const QString& html);
  void ShowMessageText(const QString& text);

  bool ShowsHtml() const { return showsHtml_; }
  bool ShowsLoadingPage() const { return loading_; }
  // Every resource the document asked for and got nothing, and every link not followed.
  const std::vector<std::string>& RefusedLoads() const { return refusedLoads_; }
  const std::vector<std::string>& RefusedLinks() const { return refusedLinks_; }

  // Whether a link goes to the desktop: http and https with a host, mailto with an address.
  static bool IsOpenableLink(const QUrl& url);

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  void LinkClicked(const QUrl& link);

  bool loading_ = false;
  bool showsHtml_ = false;
  QByteArray loadingPicture_;
  std::vector<std::string> refusedLoads_;
  std::vector<std::string> refusedLinks_;
};

class TfrmPKBaseMailContent : public TKXTaskForm, public TKXMailContentViewer {
  Q_OBJECT
 public:
  explicit TfrmPKBaseMailContent(QWidget* proposedOwner = nullptr);
  ~TfrmPKBaseMailContent() override;

  // The opener has filled the fields: caption, header strip and header page, then show.
  void Show() override;
  // WM_PK_CONTENT.
  void ShowContent(TMlMessage& message) override;

  // Opens the selected attachment (double-click or Enter on the list).
  void OpenSelectedAttachment();

  // What the window shows, for tests and the probe.
  TKXMailContentView* View() const { return hvMail_; }
  QString ShownText() const;
  bool ShowsHtml() const;
  std::vector<std::string> AttachmentLines() const;

  // The viewer factory: every View Mail opens one of these windows.
  static void Install();

 private:
  struct Attachment {
    std::string FileName;    // as the message names it (never a path)
    std::string StoredPath;  // where the decoder put it
    std::string OpenedPath;  // where it was renamed to for opening ("" until then)
  };

  void AddAttachment(const std::string& fileName, const std::string& storedPath);
  void OpenAttachment(Attachment& attachment);
  void ContentArrived();

  QTabWidget* pcMain_ = nullptr;
  QLineEdit* edFrom_ = nullptr;
  QLineEdit* edDate_ = nullptr;
  QLineEdit* edTo_ = nullptr;
  QLineEdit* edSubject_ = nullptr;
  QWidget* pnlAttach_ = nullptr;
  QListWidget* lvAttach_ = nullptr;
  TKXMailContentView* hvMail_ = nullptr;
  QPlainTextEdit* mmHeader_ = nullptr;
  std::vector<Attachment> attachments_;
  // Attachments renamed for opening: removed with the window, as the stored ones are.
  TKXOwnedFiles openedFiles_;
};

// The one form the program creates.
using TfrmPKUIMailContent = TfrmPKBaseMailContent;

// "%s (%n KB)": the name and the size in kilobytes with thousands separators and two
// decimals ("report.bin (12.35 KB)" for 12,646 bytes).
std::string KXAttachmentCaption(const std::string& fileName, long long bytes);
// The name an attachment is opened under: the last path component of the message's name,
// made a usable file name; "" (open nothing) for "", "." and "..".
std::string KXAttachmentOpenName(const std::string& fileName);
// Whether opening the file would run something: a program, a script or a desktop entry,
// judged by its name and by its first bytes. `path` is read, `name` is the name it opens
// under.
bool KXIsRunnableAttachment(const std::string& path, const std::string& name);
// Body text as UTF-8: from `charset` (a name iconv does not know counts as ISO-8859-1);
// without a charset, text that is valid UTF-8 stays, anything else is read as ISO-8859-1.
std::string KXBodyTextToUtf8(const std::string& text, const std::string& charset);
// The charset parameter of a content type ("" when none).
std::string KXCharsetOf(const std::string& contentType);
// Plain text as markup that shows it unchanged: escaped, line breaks and runs of blanks
// kept, long lines wrapped.
QString KXPlainTextAsHtml(const QString& text);
