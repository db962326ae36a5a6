/*
 * Ties the update service and its viewer to the main window: the constructor configures both,
 * Start sets them running, and the destructor takes the service down. The window reaches the
 * service through OnDirectUpdate, and the reactions reach the window through the lambda given to
 * Install; both lambdas hold this object.
 */
#include "ui/KXPKUpdatePage.h"

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKResourceWeb.h"
#include "ui/KXPKBaseMail.h"
#include "update/KXTdwlUpdateReactions.h"
#include "update/KXTdwlUpdateService.h"
#include "update/KXTdwlUpdateViewer.h"

TKXPKUpdatePage::TKXPKUpdatePage(TfrmPKBaseMail& window)
    : window_(window), service_(std::make_unique<TKXTdwlUpdateService>()) {
  auto* viewer = new TKXTdwlUpdateViewer;
  // The page may delete the viewer first; the QPointer then turns null and Start skips it.
  viewer_ = viewer;
  window_.SetUpdateViewer(viewer);
  service_->SetKXTdwlUpdateViewerRef(viewer);

  service_->ApplicationCode = kApplicationCode;
  service_->ApplicationName = "Tolvane Postkeeper";
  service_->DefaultContentDirectory = "Tolvane Postkeeper";
  service_->ApplicationPageVersion = kPageVersion;
  service_->ApplicationNormalInterval = 1;
  service_->ApplicationTimerInterval = 1;
  service_->ApplicationUpdateDays = 30;
  service_->Host = TKXTdwlUpdateService::ReadHostSetting(kApplicationCode);

  // Read once, here: the resource module must already exist for the viewer to get its built-in
  // content.
  viewer->KXMainPageResEmb = dmResourceWeb ? &dmResourceWeb->kxrcembContent : nullptr;
  viewer->KXMainPageResEmbAppCode = kApplicationCode;
  TKXTdwlUpdateReactions::Install(*viewer, kx::kAppTitle, [this] {
    window_.SetActivePage(TfrmPKBaseMail::pgUpdate);
    if (gPostkeeper)
      gPostkeeper->ShowMainWindow();
    else
      window_.RestoreFromTray();
  });
  window_.OnDirectUpdate = [this] { service_->DirectUpdate(); };
}

TKXPKUpdatePage::~TKXPKUpdatePage() {
  // The callback uses service_, so it has to go before the service does.
  window_.OnDirectUpdate = nullptr;
  // The service goes first: it ends a run still going and cleans up with its viewer.
  service_.reset();
}

TKXTdwlUpdateViewer* TKXPKUpdatePage::Viewer() const { return viewer_; }

void TKXPKUpdatePage::Start() {
  if (viewer_) viewer_->StartViewer();
  service_->StartService();
}
