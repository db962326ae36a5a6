/*
 * Keeps a grid's layout in an INI file or the registry and writes the grid's data as a workbook,
 * HTML, XML or text. On creation the designed layout is copied first, then the stored one is laid
 * over it; on destruction the present layout is stored, so the helper must go before the grid. An
 * export collects the cells once into a Sheet of plain texts, which the writers format. The grid
 * is held through a QPointer, so the view commands do nothing once it is gone, while ExportGrid
 * throws.
 */
#include "ui/KXLibUIcxGrid.h"

#include <QAction>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXIniFile.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXBusyCursor.h"
#include "ui/KXDataGrid.h"

namespace {

const char* const kLayoutValue = "Layout";

// An empty answer stands for a missing key, a missing value or one that is not binary. LoadLayout
// then leaves the grid as it is, and RestoreDefault falls back to the copy in memory.
std::string ReadRegistryLayout(const std::string& key) {
  TKXRegistry registry(HKEY_CURRENT_USER);
  if (!registry.OpenKeyReadOnly(key) || !registry.ValueExists(kLayoutValue)) return {};
  if (registry.GetDataType(kLayoutValue) != TKXRegDataType::rdBinary) return {};
  return registry.ReadBinaryData(kLayoutValue);
}

void WriteRegistryLayout(const std::string& key, const std::string& layout) {
  TKXRegistry registry(HKEY_CURRENT_USER);
  if (!registry.OpenKey(key, true)) throw ERegistryException("Cannot open the key " + key + ".");
  registry.WriteBinaryData(kLayoutValue, layout);
}

// ---- Export texts -----------------------------------------------------------------------------

// Every code point XML 1.0 allows; the others go (a control character becomes a blank, so
// words stay apart).
QString XmlSafe(const QString& text) {
  QString out;
  out.reserve(text.size());
  // toUcs4 joins surrogate pairs, so a character beyond U+FFFF is tested as one code point. Tested
  // as halves, both would fall into the gap between 0xD7FF and 0xE000 and be lost.
  for (char32_t c : text.toUcs4()) {
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                   (c >= 0x10000 && c <= 0x10FFFF);
    if (allowed)
      out += QString::fromUcs4(&c, 1);
    else if (c < 0x20)
      out += QLatin1Char(' ');
  }
  return out;
}

// Goes through the text once, so the ampersand of an inserted entity is not escaped again. Quotes
// are covered too because Xml puts captions inside attributes.
QString Escaped(const QString& text) {
  QString out;
  out.reserve(text.size() + 8);
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One line of a cell: line breaks and other control characters become blanks.
QString OneLine(const QString& text) {
  // XmlSafe lets tab, line feed, carriage return and 0x7f through, so they are replaced here, one
  // for one: a carriage return with line feed gives two blanks.
  QString out = XmlSafe(text);
  for (QChar& c : out)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  return out;
}

// The texts of one export. Entry i of columns, of captions and of each row belong together, and
// the writers index them without a check, so all must keep the same length.
struct Sheet {
  std::vector<int> columns;
  QStringList captions;
  std::vector<std::vector<QString>> rows;
};

Sheet Collect(const TKXDataGrid& grid) {
  Sheet sheet;
  // Grouped columns lead (their values head the groups on screen), then the shown ones.
  for (int c : grid.GroupColumns()) sheet.columns.push_back(c);
  for (int c : grid.ColumnOrder())
    if (grid.ColumnVisible(c)) sheet.columns.push_back(c);
  for (int c : sheet.columns) sheet.captions << grid.ColumnCaption(c);
  for (TKXRowId id : grid.DisplayRowIds()) {
    std::vector<QString> row;
    row.reserve(sheet.columns.size());
    for (int c : sheet.columns) row.push_back(grid.DisplayText(id, c));
    sheet.rows.push_back(std::move(row));
  }
  return sheet;
}

void WriteText(const std::string& fileName, const QByteArray& bytes) {
  // QSaveFile writes to a temporary file and puts it in place only at commit, so a failed open or
  // write leaves an existing file of that name as it was.
  QSaveFile file(QString::fromStdString(fileName));
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw EOSError("Cannot write the file " + fileName + ": " + file.errorString().toStdString());
}

QByteArray Html(const Sheet& sheet) {
  QString out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title></title>\n</head>\n<body>\n"
                "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\n<thead>\n<tr>";
  for (const QString& caption : sheet.captions) out += "<th>" + Escaped(OneLine(caption)) + "</th>";
  out += "</tr>\n</thead>\n<tbody>\n";
  for (const auto& row : sheet.rows) {
    out += "<tr>";
    for (const QString& cell : row) out += "<td>" + Escaped(OneLine(cell)) + "</td>";
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out.toUtf8();
}

// Cleans cells with XmlSafe and not OneLine, so their line breaks and tabs are kept, unlike in
// Html and PlainText. Each cell repeats its column's caption, so a row can be read without
// counting cells.
QByteArray Xml(const Sheet& sheet) {
  QString out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<grid>\n<columns>\n";
  for (const QString& caption : sheet.captions) out += "<column>" + Escaped(XmlSafe(caption)) + "</column>\n";
  out += "</columns>\n<rows>\n";
  for (const auto& row : sheet.rows) {
    out += "<row>";
    for (size_t i = 0; i < row.size(); ++i)
      out += "<cell column=\"" + Escaped(XmlSafe(sheet.captions[static_cast<qsizetype>(i)])) + "\">" +
             Escaped(XmlSafe(row[i])) + "</cell>";
    out += "</row>\n";
  }
  out += "</rows>\n</grid>\n";
  return out.toUtf8();
}

// Columns lined up with blanks, as wide as their widest text.
QByteArray PlainText(const Sheet& sheet) {
  const size_t n = sheet.columns.size();
  std::vector<qsizetype> widths(n, 0);
  std::vector<std::vector<QString>> lines;
  lines.reserve(sheet.rows.size() + 1);
  lines.emplace_back();
  for (const QString& caption : sheet.captions) lines.back().push_back(OneLine(caption));
  for (const auto& row : sheet.rows) {
    lines.emplace_back();
    for (const QString& cell : row) lines.back().push_back(OneLine(cell));
  }
  for (const auto& line : lines)
    for (size_t i = 0; i < n; ++i) widths[i] = std::max(widths[i], line[i].size());
  QString out;
  for (const auto& line : lines) {
    QString text;
    for (size_t i = 0; i < n; ++i) {
      text += line[i];
      // Pads to the column width plus two blanks: where the widest text has 10 characters, a text
      // of 4 gets 10 - 4 + 2 = 8. The last column gets none, and the loop below strips what empty
      // last cells leave behind.
      if (i + 1 < n) text += QString(widths[i] - line[i].size() + 2, QLatin1Char(' '));
    }
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    out += text + "\n";
  }
  return out.toUtf8();
}

void Workbook(const std::string& fileName, const Sheet& sheet, const TKXDataGrid& grid) {
  // libxlsxwriter builds the file when the workbook is closed, so a path that cannot be written
  // shows up at workbook_close and not here.
  lxw_workbook* workbook = workbook_new(fileName.c_str());
  if (!workbook) throw EOSError("Cannot create the file " + fileName + ".");
  lxw_worksheet* worksheet = workbook_add_worksheet(workbook, nullptr);
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  auto cellText = [](const QString& text) {
    // A cell holds at most 32767 characters.
    return OneLine(text).left(32767).toStdString();
  };
  lxw_error error = LXW_NO_ERROR;
  for (size_t i = 0; i < sheet.columns.size() && error == LXW_NO_ERROR; ++i)
    error = worksheet_write_string(worksheet, 0, static_cast<lxw_col_t>(i), cellText(sheet.captions[static_cast<qsizetype>(i)]).c_str(), bold);
  // Captions take row 0, so data row r goes to sheet row r + 1. The first failed write ends both
  // loops, for instance when a row lies beyond the 1048576 a sheet can hold.
  for (size_t r = 0; r < sheet.rows.size() && error == LXW_NO_ERROR; ++r) {
    for (size_t i = 0; i < sheet.columns.size() && error == LXW_NO_ERROR; ++i) {
      const QString& text = sheet.rows[r][i];
      const auto row = static_cast<lxw_row_t>(r + 1);
      const auto col = static_cast<lxw_col_t>(i);
      if (text.isEmpty()) continue;
      // Plain numbers go in as numbers, so the sheet can sum them.
      bool number = false;
      double value = 0;
      // Only columns with the number editor are tried. Commas go first, so "1,234" is written as
      // the number 1234; a text that still does not parse, such as "12 KB", goes in as a string.
      if (grid.Column(sheet.columns[i]).editor == TKXGridEditor::Number) {
        QString bare = text;
        bare.remove(',');
        value = bare.toDouble(&number);
      }
      if (number)
        error = worksheet_write_number(worksheet, row, col, value, nullptr);
      else
        error = worksheet_write_string(worksheet, row, col, cellText(text).c_str(), nullptr);
    }
  }
  // Runs after a failed cell too, because closing is what frees the workbook. An earlier cell
  // error is the one reported; the result of the close counts only if the cells went well.
  lxw_error closed = workbook_close(workbook);
  if (error == LXW_NO_ERROR) error = closed;
  if (error != LXW_NO_ERROR)
    throw EOSError("Cannot write the file " + fileName + ": " + lxw_strerror(error));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TKXLibUIcxGrid::TKXLibUIcxGrid(TKXDataGrid* grid, int storageKind, bool recreate, std::string storageName,
                               std::string defaultKey, QAction* fieldChooserAction)
    : grid_(grid),
      storageKind_(storageKind),
      recreate_(recreate),
      storageName_(std::move(storageName)),
      defaultKey_(std::move(defaultKey)),
      fieldChooserAction_(fieldChooserAction) {
  if (!grid_) return;
  // The grid as designed right now is what "Restore to Default" returns to, whatever an
  // earlier version of the program left under the key.
  designedLayout_ = grid_->LayoutText();
  if (!defaultKey_.empty()) {
    try {
      WriteRegistryLayout(defaultKey_, designedLayout_);
    } catch (const std::exception&) {
      // The copy in memory serves.
    }
  }
  // Comes after the copy above, since otherwise the user's layout would be taken for the design.
  // The signal is connected only afterwards, so changes made by this load do not reach the field
  // chooser action.
  LoadLayout();
  connect(grid_, &TKXDataGrid::customizationChanged, this, &TKXLibUIcxGrid::ViewCustomizationChanged);
}

TKXLibUIcxGrid::~TKXLibUIcxGrid() {
  if (!grid_) return;
  // Disconnected first, so that closing the chooser does not change its action while the window is
  // torn down. The chooser is closed before StoreLayout reads the layout text.
  disconnect(grid_, nullptr, this, nullptr);
  grid_->SetFieldChooserVisible(false);
  try {
    StoreLayout();
  } catch (const std::exception&) {
    // The window is going; a layout that cannot be written keeps its last stored form.
  }
}

void TKXLibUIcxGrid::LoadLayout() {
  if (!grid_) return;
  // Stays empty with skNone, with an empty storage name or when the INI file does not exist yet;
  // the grid then keeps its present layout.
  std::string text;
  try {
    if (storageKind_ == skIniFile && !storageName_.empty()) {
      if (std::filesystem::exists(storageName_)) text = TKXIniFile(storageName_).Text();
    } else if (storageKind_ == skRegistry && !storageName_.empty()) {
      text = ReadRegistryLayout(storageName_);
    }
  } catch (const std::exception&) {
    text.clear();  // an unreadable layout leaves the designed one
  }
  if (!text.empty()) grid_->SetLayoutText(text);
}

void TKXLibUIcxGrid::StoreLayout() {
  if (!grid_) return;
  std::string text = grid_->LayoutText();
  if (storageKind_ == skIniFile && !storageName_.empty()) {
    TKXIniFile out(storageName_);
    out.SetText(text);
    out.UpdateFile();
  } else if (storageKind_ == skRegistry && !storageName_.empty()) {
    WriteRegistryLayout(storageName_, text);
  }
}

void TKXLibUIcxGrid::SetAutoFilter(bool on) {
  if (grid_) grid_->SetAutoFilter(on);
}

void TKXLibUIcxGrid::SetAutoWidth(bool on) {
  if (grid_) grid_->SetAutoWidth(on);
}

void TKXLibUIcxGrid::ClearSorting() {
  if (grid_) grid_->ClearSorting();
}

void TKXLibUIcxGrid::SetFieldChooser(bool on) {
  if (grid_) grid_->SetFieldChooserVisible(on);
}

void TKXLibUIcxGrid::SetExpanded(bool expand) {
  if (!grid_) return;
  TKXBusyCursor busy;
  if (expand)
    grid_->ExpandAll();
  else
    grid_->CollapseAll();
}

void TKXLibUIcxGrid::SetGroupByBox(bool on) {
  if (grid_) grid_->SetGroupByBoxVisible(on);
}

void TKXLibUIcxGrid::SetViewOption(int option, bool on) {
  if (!grid_) return;
  switch (option) {
    case voBandHeaders: grid_->SetBandHeadersVisible(on); break;
    case voColumnHeaders: grid_->SetColumnHeadersVisible(on); break;
    case voGridLines: grid_->SetGridLines(on); break;
    default: break;
  }
}

// The registry copy comes first; the one in memory serves when the key is empty, missing or
// unreadable. Only the grid changes here, and the stored user layout follows at the next
// StoreLayout.
void TKXLibUIcxGrid::RestoreDefault() {
  if (!grid_) return;
  std::string text;
  if (!defaultKey_.empty()) {
    try {
      text = ReadRegistryLayout(defaultKey_);
    } catch (const std::exception&) {
      text.clear();
    }
  }
  if (text.empty()) text = designedLayout_;
  grid_->SetLayoutText(text);
}

const char* TKXLibUIcxGrid::ExportFilter(int kind) {
  switch (kind) {
    case ekExcel: return "Excel files (*.xlsx)";
    case ekHTML: return "HTML files (*.html *.htm)";
    case ekXML: return "XML files (*.xml)";
    case ekText: return "ASCII files (*.txt)";
    default: return "";
  }
}

const char* TKXLibUIcxGrid::ExportExtension(int kind) {
  switch (kind) {
    case ekExcel: return "xlsx";
    case ekHTML: return "html";
    case ekXML: return "xml";
    case ekText: return "txt";
    default: return "";
  }
}

std::string TKXLibUIcxGrid::ExportGrid(int kind, const std::string& fileName, bool allRows) {
  (void)allRows;  // every row that passes the filter is written; the callers all ask for that
  if (!grid_) throw Exception("No grid to export.");
  // The switch below has no default, so unknown kinds must stop here. The test relies on ekExcel
  // being the lowest kind and ekText the highest.
  if (kind < ekExcel || kind > ekText) throw Exception("Unknown export kind.");
  QFileInfo info(QString::fromStdString(fileName));
  QString suffix = info.suffix().toLower();
  QString wanted = ExportExtension(kind);
  std::string target = fileName;
  // For ekExcel, "out/mail.xls" becomes "out/mail.xlsx" and "out/mail" gets the suffix added; for
  // ekHTML, "mail.HTM" stays, because the suffix was lowered before the test. Only the last suffix
  // is replaced: "a.b.xls" keeps "a.b". The answer can therefore differ from the name passed in.
  if (suffix != wanted && !(kind == ekHTML && suffix == "htm")) {
    QString base = info.suffix().isEmpty() ? info.filePath() : info.path() + "/" + info.completeBaseName();
    target = (base + "." + wanted).toStdString();
  }
  Sheet sheet = Collect(*grid_);
  switch (kind) {
    case ekExcel: Workbook(target, sheet, *grid_); break;
    case ekHTML: WriteText(target, Html(sheet)); break;
    case ekXML: WriteText(target, Xml(sheet)); break;
    case ekText: WriteText(target, PlainText(sheet)); break;
  }
  return target;
}

// setChecked emits toggled only on a real change, so an action whose toggled signal drives
// SetFieldChooser does not loop with this.
void TKXLibUIcxGrid::ViewCustomizationChanged() {
  if (grid_ && fieldChooserAction_) fieldChooserAction_->setChecked(grid_->FieldChooserVisible());
}
