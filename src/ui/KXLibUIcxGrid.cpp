#include "ui/KXLibUIcxGrid.h"

#include <QAction>

#include "ui/KXDataGrid.h"

// First cut: the commands reach the grid; storage and exports follow.
TKXLibUIcxGrid::TKXLibUIcxGrid(TKXDataGrid* grid, int storageKind, bool recreate, std::string storageName,
                               std::string defaultKey, QAction* fieldChooserAction)
    : grid_(grid),
      storageKind_(storageKind),
      recreate_(recreate),
      storageName_(std::move(storageName)),
      defaultKey_(std::move(defaultKey)),
      fieldChooserAction_(fieldChooserAction) {}
TKXLibUIcxGrid::~TKXLibUIcxGrid() = default;
void TKXLibUIcxGrid::SetAutoFilter(bool on) { if (grid_) grid_->SetAutoFilter(on); }
void TKXLibUIcxGrid::SetAutoWidth(bool on) { if (grid_) grid_->SetAutoWidth(on); }
void TKXLibUIcxGrid::ClearSorting() { if (grid_) grid_->ClearSorting(); }
void TKXLibUIcxGrid::SetFieldChooser(bool on) { if (grid_) grid_->SetFieldChooserVisible(on); }
void TKXLibUIcxGrid::SetExpanded(bool expand) {
  if (!grid_) return;
  if (expand) grid_->ExpandAll(); else grid_->CollapseAll();
}
void TKXLibUIcxGrid::SetGroupByBox(bool on) { if (grid_) grid_->SetGroupByBoxVisible(on); }
void TKXLibUIcxGrid::SetViewOption(int, bool) {}
void TKXLibUIcxGrid::RestoreDefault() {}
std::string TKXLibUIcxGrid::ExportGrid(int, const std::string& fileName, bool) { return fileName; }
void TKXLibUIcxGrid::StoreLayout() {}
void TKXLibUIcxGrid::LoadLayout() {}
const char* TKXLibUIcxGrid::ExportFilter(int) { return ""; }
const char* TKXLibUIcxGrid::ExportExtension(int) { return ""; }
void TKXLibUIcxGrid::ViewCustomizationChanged() {}
