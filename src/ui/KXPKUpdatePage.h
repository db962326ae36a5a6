#pragma once
// The main window's "Tolvane Update" page: the update viewer on the page, the update
// service behind it (one application code for both and for the built-in pages), and the
// window's answers to their events. The window creates it with its other parts and starts
// it last; the viewer belongs to the page, the service to this object.

#include <QPointer>

#include <memory>

#include "data/KXPKResourceWeb.h"

class TfrmPKBaseMail;
class TKXTdwlUpdateService;
class TKXTdwlUpdateViewer;

class TKXPKUpdatePage {
 public:
  static constexpr const char* kApplicationCode = TdmResourceWeb::kApplicationCode;
  static constexpr int kPageVersion = 27;

  // Puts the viewer on the window's update page and sets both components up; the
  // window's "&Tolvane Update" action asks the service for a direct update.
  explicit TKXPKUpdatePage(TfrmPKBaseMail& window);
  ~TKXPKUpdatePage();
  TKXPKUpdatePage(const TKXPKUpdatePage&) = delete;
  TKXPKUpdatePage& operator=(const TKXPKUpdatePage&) = delete;

  // Starts the viewer, then the service. Setting errors reach the caller.
  void Start();

  TKXTdwlUpdateViewer* Viewer() const;
  TKXTdwlUpdateService& Service() const { return *service_; }

 private:
  TfrmPKBaseMail& window_;
  QPointer<TKXTdwlUpdateViewer> viewer_;
  std::unique_ptr<TKXTdwlUpdateService> service_;
};
