#pragma once
// The layout helper bound to one TKXDataGrid: the view commands that the main window and
// the Mail Log window share (auto filter, auto width, group-by box, field chooser, expand
// and collapse, sorting, grid lines, band headers), the exports, and the user's layout
// kept in Grid/<name>.ini with the designed layout to return to.
//
//   // In the window's constructor, after the grid is designed:
//   grid_ = std::make_unique<TKXLibUIcxGrid>(cxgMail, TKXLibUIcxGrid::skIniFile, true,
//       AppPath->GridFolder + "Mail.ini",
//       "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\Mail\\Grid\\Default", acFieldChooser);
//   acGroupBy->setChecked(cxgMail->Options().groupByBox);
//   connect(acAutoFilter, &QAction::toggled, this, [this](bool on) { grid_->SetAutoFilter(on); });
//   ...
//   // In the window's destructor body (before the grid widget goes): stores the layout.
//   grid_.reset();
//
// Creating the helper writes the grid's present (designed) layout under the default key
// of the registry store, then reads the user's layout; "Restore to Default" reads the
// default key back, so it always returns to the designed layout of the running version.

#include <QObject>
#include <QPointer>

#include <string>

class QAction;
class TKXDataGrid;

class TKXLibUIcxGrid : public QObject {
  Q_OBJECT
 public:
  // Where the user's layout lives.
  enum StorageKind { skNone = 0, skIniFile = 1, skRegistry = 2 };
  enum ViewOption { voBandHeaders = 0, voColumnHeaders = 1, voGridLines = 2 };
  enum ExportKind { ekExcel = 0, ekHTML = 1, ekXML = 2, ekText = 3 };

  // `storageName`: the INI file (skIniFile) or registry key (skRegistry). `defaultKey`:
  // the registry key of the designed layout ("" keeps it only in memory).
  // `fieldChooserAction` may be null.
  TKXLibUIcxGrid(TKXDataGrid* grid, int storageKind, bool recreate, std::string storageName,
                 std::string defaultKey, QAction* fieldChooserAction);
  // Closes the field chooser and stores the user's layout.
  ~TKXLibUIcxGrid() override;

  TKXDataGrid* Grid() const { return grid_; }

  void SetAutoFilter(bool on);
  void SetAutoWidth(bool on);
  void ClearSorting();
  void SetFieldChooser(bool on);
  // Expands or collapses every group row, with the hourglass cursor meanwhile.
  void SetExpanded(bool expand);
  void SetGroupByBox(bool on);
  void SetViewOption(int option, bool on);
  void RestoreDefault();
  // Writes the grid's visible columns under their captions and every row that passes the
  // filter, in display order (collapsed groups included). The extension is set by kind
  // ("xlsx", "html", "xml", "txt"); answers the file name written. Failures throw.
  std::string ExportGrid(int kind, const std::string& fileName, bool allRows = true);

  // The layout as stored: writes it now / reads it again.
  void StoreLayout();
  void LoadLayout();

  // File-dialog filters and default suffixes of the exports, by kind.
  static const char* ExportFilter(int kind);
  static const char* ExportExtension(int kind);

 private:
  void ViewCustomizationChanged();

  QPointer<TKXDataGrid> grid_;
  int storageKind_;
  bool recreate_;
  std::string storageName_;
  std::string defaultKey_;
  QPointer<QAction> fieldChooserAction_;
  std::string designedLayout_;
};
