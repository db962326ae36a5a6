// `letterbell-probe ui --window dialog:filters` (the filter list),
// `--window dialog:filter[:NAME]` (the editor of one filter, a new one without NAME) and
// `--window dialog:filter-value` (the word list of a condition, empty).

#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "data/KXPKDataAntiSpam.h"
#include "platform/KXException.h"
#include "ui/KXPKDlgFilter.h"
#include "ui/KXPKDlgFilterCondition.h"
#include "ui/KXPKDlgFilterValue.h"
#include "ui/KXSentenceList.h"

namespace {

// Registers the filter dialogs as window kinds, each built on the shared anti-spam store. A
// missing store or an unknown filter name ends the build with an exception instead of a null
// window. After a build, the matching describer casts the window back to its dialog class and
// reads the controls, so the output shows what the dialog displays and not what the table holds.
TdmAntiSpam& Store() {
  if (!dmAntiSpam) throw Exception("no anti-spam store");
  return *dmAntiSpam;
}

// Lists the rows in dialog order. A window of another class adds no members. Only a fully checked
// row counts as in use; a partly checked one prints false.
std::string DescribeFilters(QWidget& window) {
  auto* dialog = qobject_cast<TfrmPKDlgFilter*>(&window);
  if (!dialog) return {};
  std::string out = ",\"filters\":[";
  for (int row = 0; row < dialog->FilterRowCount(); ++row) {
    const QListWidgetItem* item = dialog->FilterRow(row);
    out += std::string(row ? "," : "") + "{\"name\":" + JsonString(item->text().toStdString()) +
           ",\"inUse\":" + (item->checkState() == Qt::Checked ? "true" : "false") + "}";
  }
  return out + "]";
}

// Reads the name, description, condition texts and two colours from the open editor. The colours
// are printed as plain numbers, without quotes.
std::string DescribeFilter(QWidget& window) {
  auto* dialog = qobject_cast<TfrmPKDlgFilterCondition*>(&window);
  if (!dialog) return {};
  std::string out = ",\"name\":" + JsonString(dialog->edName->text().toStdString()) +
                    ",\"description\":" + JsonString(dialog->edDesc->text().toStdString()) + ",\"conditions\":[";
  for (int row = 0; row < dialog->psclbCondition->RowCount(); ++row)
    out += std::string(row ? "," : "") + JsonString(dialog->psclbCondition->RowText(row).toStdString());
  return out + "],\"foreground\":" + std::to_string(dialog->Foreground()) +
         ",\"background\":" + std::to_string(dialog->Background()) + "";
}

ProbeWindowKind filtersKind(
    "dialog:filters", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIDlgFilter(Store()); },
    DescribeFilters);

ProbeWindowKind filterKind(
    "dialog:filter",
    [](const ProbeUiContext& context) -> QWidget* {
      TdmAntiSpam& store = Store();
      // The name is checked before the dialog is created, so a throw here leaves no dialog behind.
      // An empty argument skips the lookup and reaches Prepare as an empty name, which opens the
      // editor for a new filter.
      if (!context.Argument.empty() &&
          store.cdsFilter.Lookup("Name", TKXValue(context.Argument), TKXLocateOptions{true}) == kNoRow)
        throw Exception("no filter named " + context.Argument);
      auto* dialog = new TfrmPKUIDlgFilterCondition(store);
      dialog->Prepare(context.Argument);
      return dialog;
    },
    DescribeFilter);

// The describer returns an empty text, so this kind prints just the members common to every
// window.
ProbeWindowKind filterValueKind(
    "dialog:filter-value", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKDlgFilterValue(Store()); },
    [](QWidget&) { return std::string(); });

}  // namespace
