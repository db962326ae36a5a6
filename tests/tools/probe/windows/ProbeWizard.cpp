// `letterbell-probe ui --window wizard[:PAGE]|about|splash`: the start-up wizard (on page
// PAGE, 1 to 3, reached by pressing Next), the about box and the splash window, built
// offscreen. The wizard adds "step" (the step label) and "pageIndex"; the about box
// "product" and "version"; the splash "readyToClose" and "interval".

#include <QAction>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "platform/KXException.h"
#include "ui/KXPKBaseDlgAbout.h"
#include "ui/KXPKBaseDlgStartupWizard.h"
#include "ui/KXPKBaseSplash.h"

namespace {

QWidget* BuildWizard(const ProbeUiContext& context) {
  int page = 1;
  if (!context.Argument.empty()) {
    char* end = nullptr;
    page = static_cast<int>(std::strtol(context.Argument.c_str(), &end, 10));
    if (*end != '\0' || page < 1 || page > 3) throw Exception("wizard pages are 1 to 3 (--window wizard:PAGE)");
  }
  auto* wizard = new TfrmPKUIDlgStartupWizard(nullptr);
  for (int p = 1; p < page; ++p) wizard->acNext->trigger();
  return wizard;
}

std::string DescribeWizard(QWidget& window) {
  auto* wizard = qobject_cast<TfrmPKBaseDlgStartupWizard*>(&window);
  if (!wizard) return {};
  return ",\"step\":" + JsonString(wizard->StepText().toStdString()) +
         ",\"pageIndex\":" + std::to_string(wizard->CurrentPage());
}

std::string DescribeAbout(QWidget& window) {
  auto* about = qobject_cast<TfrmPKBaseDlgAbout*>(&window);
  if (!about) return {};
  return ",\"product\":" + JsonString(about->ProductText().toStdString()) +
         ",\"version\":" + JsonString(about->VersionText().toStdString());
}

QWidget* BuildSplash(const ProbeUiContext&) {
  auto* splash = new TfrmPKUISplash;
  // The probe prints the window as created: it must not close itself meanwhile.
  splash->Timer()->stop();
  return splash;
}

std::string DescribeSplash(QWidget& window) {
  auto* splash = qobject_cast<TfrmPKBaseSpalsh*>(&window);
  if (!splash) return {};
  return std::string(",\"readyToClose\":") + (splash->ReadyToClose() ? "true" : "false") +
         ",\"interval\":" + std::to_string(splash->Timer()->interval());
}

ProbeWindowKind wizardKind(
    "wizard", &BuildWizard, &DescribeWizard);
ProbeWindowKind aboutKind(
    "about", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIDlgAbout(nullptr); }, &DescribeAbout);
ProbeWindowKind splashKind("splash", &BuildSplash, &DescribeSplash);

}  // namespace
