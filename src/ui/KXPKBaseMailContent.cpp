/*
 * Shows one mail message in its own window: the address lines, the attachments, the body and the
 * raw header lines. The constructor puts up a loading page, Show fills the address lines from text
 * set beforehand, and ShowContent later replaces the page with the parsed message. An activated
 * attachment passes a check for runnable files, then a question, then a rename to its real name
 * before the desktop gets it. Message HTML loads nothing from outside, and its links go through
 * the view's own handler. A static registration at the end makes this window the program's content
 * viewer.
 */
#include "ui/KXPKBaseMailContent.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKResource.h"
#include "lib/KXLibSys.h"
#include "platform/KXCharset.h"
#include "protocols/MlMessage.h"
#include "platform/desktop/KXShellOpen.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// Changes bytes in place, so the result has the same length as the input; KXCharsetOf relies on
// that when it uses positions from the lowered copy in the original text. The cast to unsigned
// char is needed because tolower is undefined for the negative values a signed char gives to bytes
// above 127.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Puts the line break between lines only, with none at the end. No lines, or a single empty line,
// give an empty text, which ShowContent takes as "no body".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// A search rather than a comparison, since the value usually carries parameters: "Text/HTML;
// charset=utf-8" counts as HTML.
bool IsHtmlType(const std::string& contentType) { return Lower(contentType).find("text/html") != std::string::npos; }

// The first bytes of a file (at most `limit`); nothing when it cannot be read.
std::string Head(const std::string& path, size_t limit) {
  std::string data;
  // O_NOFOLLOW makes the open fail on a symbolic link, O_NONBLOCK keeps it from waiting for a
  // writer on a named pipe, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return data;
  data.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    // A short read goes round again; end of file or an error stops here and keeps the bytes got so
    // far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the buffer back to what was read, so no filler zeros reach the content tests.
  data.resize(got);
  return data;
}

// Name endings that the desktop's opener (or a file manager behind it) may run.
const char* const kRunnableExtensions[] = {
    "desktop", "kdesktop", "directory", "sh",   "bash", "zsh",   "csh",  "tcsh",  "ksh",      "fish",  "command",
    "run",     "bin",      "out",       "elf",  "so",   "ko",    "appimage", "flatpakref", "flatpak", "snap", "deb",
    "rpm",     "py",       "pyw",       "pyc",  "pl",   "pm",    "rb",   "php",   "tcl",      "lua",   "awk",
    "js",      "jse",      "mjs",       "vbs",  "vbe",  "wsf",   "wsh",  "ws",    "ps1",      "psm1",  "bat",
    "cmd",     "com",      "exe",       "msi",  "msp",  "scr",   "pif",  "cpl",   "hta",      "reg",   "lnk",
    "jar",     "jnlp",     "apk",       "app",  "dll",  "url",   "inf",  "gadget"};

// Types whose files run rather than open (their sub-types included).
const char* const kRunnableTypes[] = {
    "application/x-executable", "application/x-sharedlib",  "application/x-pie-executable",
    "application/x-shellscript", "application/x-desktop",   "application/x-msdownload",
    "application/x-ms-dos-executable", "application/x-ms-shortcut", "application/x-java-archive",
    "application/x-java-jnlp-file", "application/x-perl",   "text/x-python",
    "text/x-python3",           "application/x-ruby",       "application/x-php",
    "application/javascript",   "text/javascript",          "application/x-appimage",
    "application/x-msi",        "application/vnd.microsoft.portable-executable",
    "application/x-executable-script", "application/x-csh", "text/x-tcl"};

// Renames `from` to `to` unless `to` exists already.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Test and rename are one step in the kernel, so no other process can create the target between
  // them.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the no-replace flag is not supported. Anything else, an
  // existing target included, is the final answer and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------------

std::string KXAttachmentCaption(const std::string& fileName, long long bytes) {
  // Works in whole hundredths of a KB so that rounding happens once. 1234567 bytes give 120563
  // hundredths, shown as "1,205.63 KB".
  const long long hundredths = std::llround(static_cast<double>(bytes) * 100.0 / 1024.0);
  std::string whole = std::to_string(hundredths / 100);
  // Goes from right to left, so an inserted comma does not shift the places still to come: "1205"
  // gets its only comma at position 1.
  for (int pos = static_cast<int>(whole.size()) - 3; pos > 0; pos -= 3) whole.insert(static_cast<size_t>(pos), ",");
  char decimals[8];
  std::snprintf(decimals, sizeof decimals, ".%02lld", hundredths % 100);
  return fileName + " (" + whole + decimals + " KB)";
}

// Turns the name given by the sender into a plain file name without folders. An empty result means
// no usable name: AddAttachment then keeps the generic icon and OpenAttachment does nothing.
std::string KXAttachmentOpenName(const std::string& fileName) {
  // Only the last component counts, whichever separator the sender's system used.
  const size_t cut = fileName.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
  // A name that ends in a separator leaves an empty last part, and the dot names stand for
  // folders, not files.
  if (last.empty() || last == "." || last == "..") return {};
  std::string safe = TKXLibSys::SafeFileName(last, 255);
  // Tested again because the cleaning may have changed the name.
  if (safe.empty() || safe == "." || safe == "..") return {};
  return safe;
}

// Judges by the name's ending, then by the first bytes, then by the MIME type; one hit is enough.
// Path and name are separate because the stored file may not carry the attachment's own name yet.
bool KXIsRunnableAttachment(const std::string& path, const std::string& name) {
  const std::string lowerName = Lower(name);
  const size_t dot = lowerName.rfind('.');
  if (dot != std::string::npos) {
    // Only the last ending counts: "invoice.pdf.exe" is judged as "exe". A name ending in a dot
    // gives an empty ending, which matches no entry.
    const std::string extension = lowerName.substr(dot + 1);
    for (const char* runnable : kRunnableExtensions)
      if (extension == runnable) return true;
  }
  // The comparisons below start at position 0, which is valid even for an empty or very short
  // head; such a head simply does not match.
  const std::string head = Head(path, 4096);
  // Interpreter line, ELF program, DOS/Windows program.
  if (head.compare(0, 2, "#!") == 0 || head.compare(0, 4, "\x7f" "ELF") == 0 || head.compare(0, 2, "MZ") == 0)
    return true;
  // Searched through the whole head, since comments or blank lines may stand before the group
  // line.
  if (head.find("[Desktop Entry]") != std::string::npos) return true;
  QMimeDatabase types;
  // Name and content both go in, so a telling content can count where the ending says little.
  const QMimeType type = types.mimeTypeForFileNameAndData(QString::fromStdString(name), QByteArray::fromStdString(head));
  for (const char* runnable : kRunnableTypes)
    if (type.inherits(QString::fromLatin1(runnable))) return true;
  return false;
}

// Returns the charset parameter of a content type in its original spelling, or an empty text when
// there is none. KXBodyTextToUtf8 takes the empty text as "not stated".
std::string KXCharsetOf(const std::string& contentType) {
  const std::string lower = Lower(contentType);
  size_t p = lower.find("charset=");
  // Skips hits inside a longer parameter name. In "text/plain; x-charset=a; charset=utf-8" the
  // first hit follows a hyphen and is passed over; the second follows a blank and gives "utf-8".
  while (p != std::string::npos && p > 0 && (std::isalnum(static_cast<unsigned char>(lower[p - 1])) || lower[p - 1] == '-'))
    p = lower.find("charset=", p + 1);
  if (p == std::string::npos) return {};
  // 8 is the length of "charset=". The value is cut from the original text at the position found
  // in the lowered copy.
  std::string_view rest = std::string_view(contentType).substr(p + 8);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    // Without a closing quote find gives npos, and the whole rest is the value.
    return std::string(rest.substr(0, rest.find('"')));
  }
  // An unquoted value ends at the next semicolon or white space: "charset=utf-8; format=flowed"
  // gives "utf-8".
  std::string value(rest.substr(0, rest.find_first_of("; \t\r\n")));
  return value;
}

std::string KXBodyTextToUtf8(const std::string& text, const std::string& charset) {
  // With no charset stated, valid UTF-8 (plain ASCII included) is kept as it is. Other text is
  // read as ISO-8859-1, which has a character for each byte value.
  if (charset.empty()) return kx::IsValidUtf8(text) ? text : kx::ToUtf8(text, "ISO-8859-1");
  return kx::ToUtf8(text, charset);
}

QString KXPlainTextAsHtml(const QString& text) {
  // Escaping turns tags in a plain message into visible text instead of markup. The pre-wrap style
  // keeps the line breaks and still wraps long lines to the window.
  return "<pre style=\"white-space: pre-wrap\">" + text.toHtmlEscaped() + "</pre>";
}

// ---- Message view ---------------------------------------------------------------------------------------

TKXMailContentView::TKXMailContentView(QWidget* parent) : QTextBrowser(parent) {
  setObjectName("hvMail");
  // A click never navigates the view; the handler decides what a link may do.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  // With no search paths, the browser has no folders in which to look up relative names.
  setSearchPaths({});
  setUndoRedoEnabled(false);
  setTextInteractionFlags(Qt::TextBrowserInteraction);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) { LinkClicked(link); });
}

void TKXMailContentView::ShowLoadingPage(const QString& html, const QByteArray& picture) {
  // Flag and picture are set before setHtml because the document may ask loadResource for the
  // picture as soon as it has the page.
  loading_ = true;
  showsHtml_ = true;
  loadingPicture_ = picture;
  setHtml(html);
}

void TKXMailContentView::ShowMessageHtml(const QString& html) {
  // Ends the loading state before the new page goes in, so a message that names "KXMail.gif"
  // itself does not get the program's picture.
  loading_ = false;
  showsHtml_ = true;
  loadingPicture_.clear();
  clearHistory();
  setHtml(html);
}

void TKXMailContentView::ShowMessageText(const QString& text) {
  loading_ = false;
  // Records the kind of message, not the way it is drawn: the text goes through setHtml too, but
  // ShowsHtml must report plain text.
  showsHtml_ = false;
  loadingPicture_.clear();
  clearHistory();
  setHtml(KXPlainTextAsHtml(text));
}

QVariant TKXMailContentView::loadResource(int type, const QUrl& name) {
  // The loading page is the program's own; its picture comes from memory, never a file.
  if (loading_ && type == QTextDocument::ImageResource && name.isRelative() && name.path() == "KXMail.gif" &&
      !loadingPicture_.isEmpty())
    return QVariant(loadingPicture_);
  // Everything but the loading picture ends here, pictures and style sheets of a message included:
  // the name is noted and nothing is fetched.
  refusedLoads_.push_back(name.toString(QUrl::FullyEncoded).toStdString());
  // Never null: a null answer would let the document fetch the name by itself.
  return QVariant(QByteArray());
}

bool TKXMailContentView::IsOpenableLink(const QUrl& url) {
  // Works as a list of what is allowed: mailto with an address, http and https with a host. Other
  // schemes, such as file, are refused.
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == "mailto") return !url.path().isEmpty();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

void TKXMailContentView::LinkClicked(const QUrl& link) {
  // A bare fragment such as "#part2" points into the message itself, so it scrolls the view and
  // never reaches the desktop.
  if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
    scrollToAnchor(link.fragment());
    return;
  }
  if (!IsOpenableLink(link)) {
    refusedLinks_.push_back(link.toString(QUrl::FullyEncoded).toStdString());
    return;
  }
  // A desktop that cannot open it says nothing here either.
  TKXShellOpen::Open(link.toString(QUrl::FullyEncoded).toStdString());
}

// ---- Window -------------------------------------------------------------------------------------------------

TfrmPKBaseMailContent::TfrmPKBaseMailContent(QWidget* proposedOwner) : TKXTaskForm(proposedOwner) {
  setObjectName("frmPKUIMailContent");
  setWindowTitle(tr("Mail Content"));
  resize(442, 480);

  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->setObjectName("miFile");
  file->addAction(acClose);
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->setObjectName("miHelp");
  auto* acAbout = new QAction(tr("&About"), this);
  acAbout->setObjectName("acAbout");
  connect(acAbout, &QAction::triggered, this, [] {
    // Read at the time of the click, not stored when the window is built; without a controller the
    // entry does nothing.
    if (gPostkeeper) gPostkeeper->ShowAbout();
  });
  help->addAction(acAbout);
  auto* status = new QLabel(statusBar());
  status->setObjectName("stbPanel0");
  statusBar()->addWidget(status, 1);

  pcMain_ = new QTabWidget(this);
  pcMain_->setObjectName("pcMain");
  setCentralWidget(pcMain_);

  auto* tsContent = new QWidget(pcMain_);
  tsContent->setObjectName("tsContent");
  auto* content = new QVBoxLayout(tsContent);
  content->setContentsMargins(4, 4, 4, 4);
  content->setSpacing(2);

  QFont bold = font();
  bold.setBold(true);
  auto* strip = new QGridLayout;
  strip->setHorizontalSpacing(6);
  strip->setVerticalSpacing(1);
  // Adds one caption and its read-only line to the strip and returns the line for Show to fill.
  // The line has no frame, so it looks like a label while its text can still be selected and
  // copied.
  auto field = [&](int row, const char* caption, const char* name) {
    auto* label = new QLabel(tr(caption), tsContent);
    label->setFont(bold);
    auto* edit = new QLineEdit(tsContent);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setFrame(false);
    label->setBuddy(edit);
    strip->addWidget(label, row, 0);
    strip->addWidget(edit, row, 1);
    return edit;
  };
  edFrom_ = field(0, "From:", "edFrom");
  edDate_ = field(1, "Date:", "edDate");
  edTo_ = field(2, "To:", "edTo");
  edSubject_ = field(3, "Subject:", "edSubject");
  content->addLayout(strip);

  pnlAttach_ = new QWidget(tsContent);
  pnlAttach_->setObjectName("pnlAttach");
  auto* attach = new QHBoxLayout(pnlAttach_);
  attach->setContentsMargins(0, 0, 0, 0);
  auto* attachLabel = new QLabel(tr("Attach:"), pnlAttach_);
  attachLabel->setFont(bold);
  attachLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lvAttach_ = new QListWidget(pnlAttach_);
  lvAttach_->setObjectName("lvAttach");
  lvAttach_->setViewMode(QListView::ListMode);
  lvAttach_->setFlow(QListView::LeftToRight);
  lvAttach_->setWrapping(true);
  lvAttach_->setResizeMode(QListView::Adjust);
  lvAttach_->setIconSize(QSize(16, 16));
  lvAttach_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Room for about two rows of text: with a font height of 16 that is 2 * 16 + 14 = 46 pixels.
  // Further rows scroll.
  lvAttach_->setMaximumHeight(2 * fontMetrics().height() + 14);
  attach->addWidget(attachLabel);
  attach->addWidget(lvAttach_, 1);
  // Hidden until AddAttachment adds the first entry, so a message without attachments shows no
  // empty strip.
  pnlAttach_->setVisible(false);
  content->addWidget(pnlAttach_);
  content->addSpacing(3);

  hvMail_ = new TKXMailContentView(tsContent);
  QFont viewFont(font().family(), 10);
  hvMail_->document()->setDefaultFont(viewFont);
  // Gives plain messages, which are shown in a pre element, the window's font instead of a
  // fixed-width one. It must be set before the first setHtml, since a default style sheet works
  // only on HTML set after it.
  hvMail_->document()->setDefaultStyleSheet("pre { font-family: \"" + font().family() + "\"; }");
  content->addWidget(hvMail_, 1);
  pcMain_->addTab(tsContent, tr("Content"));

  auto* tsHeader = new QWidget(pcMain_);
  tsHeader->setObjectName("tsHeader");
  auto* header = new QVBoxLayout(tsHeader);
  header->setContentsMargins(4, 4, 4, 4);
  mmHeader_ = new QPlainTextEdit(tsHeader);
  mmHeader_->setObjectName("mmHeader");
  mmHeader_->setReadOnly(true);
  mmHeader_->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmHeader_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  header->addWidget(mmHeader_);
  pcMain_->addTab(tsHeader, tr("Header"));
  pcMain_->setCurrentIndex(0);

  // Double-click or Enter opens; activation needs no selection beyond the item itself.
  connect(lvAttach_, &QListWidget::itemActivated, this, [this](QListWidgetItem*) { OpenSelectedAttachment(); });

  // Until the message arrives the views say so.
  hvMail_->viewport()->setCursor(Qt::WaitCursor);
  // Set on the viewport, the child widget that lies under the pointer; ContentArrived removes both
  // cursors.
  mmHeader_->viewport()->setCursor(Qt::WaitCursor);

  SetFormFiles("MailContent.ini", "TfrmPKUIMailContent");

  // The loading page, written to the temporary folder as the program always has, and
  // shown from the program's own bytes.
  QString loadingHtml = "<p align=\"center\">" + tr("Fetching the message from the server...") + "</p>";
  QByteArray picture;
  // Item 0 must be the page and item 1 its picture. With fewer items, or without the resource
  // module, the simple text set above is shown without a picture.
  if (dmResource && dmResource->kxrcembAni.Resources().Count() >= 2) {
    const TKXResourceItem& page = dmResource->kxrcembAni.Resources().GetItem(0);
    const TKXResourceItem& gif = dmResource->kxrcembAni.Resources().GetItem(1);
    const std::string folder = TKXLibSys::GetTempFolder();
    try {
      page.SaveToFile(folder + "KXMail.htm");
      gif.SaveToFile(folder + "KXMail.gif");
    } catch (const std::exception&) {
      // The page is shown from memory all the same.
    }
    loadingHtml = QString::fromStdString(page.EmbeddedData());
    picture = QByteArray::fromStdString(gif.EmbeddedData());
  }
  hvMail_->ShowLoadingPage(loadingHtml, picture);
}

TfrmPKBaseMailContent::~TfrmPKBaseMailContent() = default;

// Copies the public text members into the widgets, so they must be filled before the call; a later
// change to them shows only after another call.
void TfrmPKBaseMailContent::Show() {
  setWindowTitle(QString::fromStdString(Caption));
  edFrom_->setText(QString::fromStdString(FromText));
  edDate_->setText(QString::fromStdString(DateText));
  edTo_->setText(QString::fromStdString(ToText));
  edSubject_->setText(QString::fromStdString(SubjectText));
  // setText leaves the cursor at the end, which would scroll a long address list or subject to its
  // last part.
  for (QLineEdit* edit : {edFrom_, edDate_, edTo_, edSubject_}) edit->setCursorPosition(0);
  mmHeader_->setPlainText(QString::fromStdString(HeaderText));
  ShowPlaced();
}

// Replaces the loading page with the message. A body that is not multipart is shown directly and
// ends the work; otherwise the parts are walked, texts gathered for the view and attachments
// listed.
void TfrmPKBaseMailContent::ShowContent(TMlMessage& message) {
  // Whatever happens below, the window stops waiting.
  struct Arrived {
    TfrmPKBaseMailContent* self;
    // Runs on each way out, the early return and an exception included. ContentArrived must
    // therefore not throw: an exception leaving a destructor ends the program.
    ~Arrived() { self->ContentArrived(); }
  } arrived{this};

  std::string header;
  for (size_t i = 0; i < message.Headers.Count(); ++i) {
    if (i) header += '\n';
    header += message.Headers[i];
  }
  // Header lines are passed without a charset, so they are taken as UTF-8 when valid and as
  // ISO-8859-1 otherwise.
  mmHeader_->setPlainText(QString::fromStdString(KXBodyTextToUtf8(header, {})));

  const std::string body = JoinLines(message.Body);
  if (!body.empty() && Lower(message.ContentType).find("multipart") == std::string::npos) {
    const QString text = QString::fromStdString(KXBodyTextToUtf8(body, message.CharSet));
    // ForceHTML() overrides the stated type for a single body only; the parts below go by their
    // own types.
    if (ForceHTML() || IsHtmlType(message.ContentType))
      hvMail_->ShowMessageHtml(text);
    else
      hvMail_->ShowMessageText(text);
    return;
  }

  // Both forms are kept because it is known only after the last part whether one of them is HTML.
  // The first list holds ready HTML; the second holds raw text, since ShowMessageText escapes by
  // itself and would otherwise show the entities.
  QStringList texts, plainTexts;
  bool anyHtml = false;
  for (size_t i = 0; i < message.MessageParts.Count(); ++i) {
    const TMlMessagePart& part = message.MessageParts.Items(i);
    // A part that is neither text nor attachment matches no cast and is skipped.
    if (const auto* text = dynamic_cast<const TMlText*>(&part)) {
      const std::string contentType = text->ContentType();
      const QString utf8 = QString::fromStdString(KXBodyTextToUtf8(JoinLines(text->Body), KXCharsetOf(contentType)));
      const bool html = IsHtmlType(contentType);
      anyHtml = anyHtml || html;
      texts << (html ? utf8 : KXPlainTextAsHtml(utf8));
      plainTexts << utf8;
    } else if (const auto* attachment = dynamic_cast<const TMlAttachment*>(&part)) {
      AddAttachment(attachment->FileName, attachment->StoredPathName);
    }
  }
  // Text parts are shown one after the other; plain ones stay text among HTML ones too.
  if (anyHtml)
    hvMail_->ShowMessageHtml(texts.join("\n"));
  else if (!plainTexts.isEmpty())
    hvMail_->ShowMessageText(plainTexts.join("\n"));
}

void TfrmPKBaseMailContent::ContentArrived() {
  hvMail_->setFocusPolicy(Qt::StrongFocus);
  hvMail_->raise();
  hvMail_->viewport()->unsetCursor();
  mmHeader_->viewport()->unsetCursor();
}

void TfrmPKBaseMailContent::AddAttachment(const std::string& fileName, const std::string& storedPath) {
  struct stat st {};
  // A file that cannot be examined is still listed, with a size of 0.
  const long long bytes = ::stat(storedPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  auto* item = new QListWidgetItem(QString::fromStdString(KXAttachmentCaption(fileName, bytes)), lvAttach_);
  QIcon icon = style()->standardIcon(QStyle::SP_FileIcon);
  const std::string name = KXAttachmentOpenName(fileName);
  if (!name.empty()) TKXLibSys::GetFileIcon(name, icon, true);
  item->setIcon(icon);
  // The entry carries its index in attachments_, taken before the push below: the first one gets
  // 0. Elements must not be removed or reordered while the list shows them.
  item->setData(Qt::UserRole, static_cast<int>(attachments_.size()));
  attachments_.push_back({fileName, storedPath, {}});
  pnlAttach_->setVisible(true);
}

void TfrmPKBaseMailContent::OpenSelectedAttachment() {
  QListWidgetItem* item = lvAttach_->currentItem();
  // An item can be current without being selected, for instance after Ctrl+click has deselected
  // it.
  if (!item || !item->isSelected()) return;
  const int index = item->data(Qt::UserRole).toInt();
  if (index < 0 || static_cast<size_t>(index) >= attachments_.size()) return;
  OpenAttachment(attachments_[static_cast<size_t>(index)]);
}

// Takes the entry by reference because it notes the new path in it for the next time. The order
// matters: the check for runnable files comes before the question, so the user is never asked
// about a file that will be refused.
void TfrmPKBaseMailContent::OpenAttachment(Attachment& attachment) {
  const std::string name = KXAttachmentOpenName(attachment.FileName);
  if (name.empty() || attachment.StoredPath.empty()) return;
  // After the first opening the file no longer lies under its stored name, so the check must read
  // it at its new place.
  const std::string current = attachment.OpenedPath.empty() ? attachment.StoredPath : attachment.OpenedPath;
  if (KXIsRunnableAttachment(current, name)) {
    ShowWarningMessage("The attachment \"" + name +
                       "\" is a program, a script or a desktop entry. It is not opened, since opening it would run "
                       "it.");
    return;
  }
  if (AskQuestion("Do you want to open the attachment \"" + name + "\"?") != TKXModalResult::mrYes) return;
  if (attachment.OpenedPath.empty()) {
    // Keeps the folder with its slash: "/tmp/a1.dat" and the name "report.pdf" give
    // "/tmp/report.pdf". Without a slash, npos + 1 wraps to 0 and the folder is empty.
    const std::string folder = attachment.StoredPath.substr(0, attachment.StoredPath.rfind('/') + 1);
    const std::string target = folder + name;
    if (target != attachment.StoredPath) {
      // Never over another file: a second attachment of the same name, or another viewer's.
      if (!RenameNoReplace(attachment.StoredPath, target)) return;
      // Noted only after the rename has succeeded, so the list does not take in a file that was
      // there before.
      openedFiles_.Add(target);
    }
    // Set once the file has its final name; later openings then skip the rename, whose source is
    // gone.
    attachment.OpenedPath = target;
  }
  TKXShellOpen::Open(attachment.OpenedPath);
}

QString TfrmPKBaseMailContent::ShownText() const { return hvMail_->toPlainText(); }

bool TfrmPKBaseMailContent::ShowsHtml() const { return hvMail_->ShowsHtml(); }

// Returns the captions as shown, name and size together, in list order.
std::vector<std::string> TfrmPKBaseMailContent::AttachmentLines() const {
  std::vector<std::string> lines;
  for (int i = 0; i < lvAttach_->count(); ++i) lines.push_back(lvAttach_->item(i)->text().toStdString());
  return lines;
}

void TfrmPKBaseMailContent::Install() {
  // Makes a new window on each call and hands it out as the general viewer type, so the caller
  // does not need to know this class.
  TKXMailContentViewer::SetFactory([]() -> TKXMailContentViewer* { return new TfrmPKUIMailContent; });
}

namespace {

// Registers the hook during the program's static initialisation. The controller passed to the hook
// is not needed, since the factory is not tied to one.
const TKXControllerHookRegistration installViewer([](TKXPostkeeper&) { TfrmPKBaseMailContent::Install(); });

}  // namespace
