// `letterbell-probe ui --window viewer:MAILID`: the message-content window of one mail-list
// row, opened as View Mail opens it and shown once its fetch has ended.

#include <QPointer>

#include <cstdlib>
#include <string>

#include "Objects/KXPKPostkeeper.h"
#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "data/KXPKDataMail.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "ui/KXPKBaseMailContent.h"

namespace {

// Joins quoted items with commas. An empty vector gives "[]", so the member stays valid JSON when
// there is nothing to list.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
  return out + "]";
}

// ViewMail takes no MailID, so the row is made the current one with Locate before it is called.
QWidget* BuildViewer(const ProbeUiContext& context) {
  if (!context.Controller || !dmMail) throw Exception("no controller");
  char* end = nullptr;
  const long mailID = std::strtol(context.Argument.c_str(), &end, 10);
  // strtol leaves `end` at the first character it can't use: "12x" stops at the x and is refused.
  // An empty argument would end at the terminator with 0, hence its own test.
  if (context.Argument.empty() || *end != '\0') throw Exception("viewer needs a MailID (--window viewer:MAILID)");
  TKXDataSet& mail = dmMail->cdsMail;
  if (!mail.Active() || !mail.Locate("MailID", TKXValue(static_cast<int64_t>(mailID))))
    throw Exception("no mail-list row with MailID " + context.Argument);

  // Turns null if the window is deleted during the wait, so the condition below never calls into a
  // dead window.
  QPointer<TfrmPKBaseMailContent> viewer;
  TKXMailContentViewer::SetFactory([&viewer]() -> TKXMailContentViewer* {
    auto* window = new TfrmPKUIMailContent;
    viewer = window;
    return window;
  });
  context.Controller->ViewMail();
  const bool done = ProbeRunUntil([&viewer] { return viewer && viewer->FetchDone(); }, std::chrono::seconds(60));
  // The factory set above refers to the local `viewer`, so it is replaced before the timeout is
  // reported, not after.
  TfrmPKBaseMailContent::Install();
  if (!done) throw Exception("the message was not fetched in time");
  // The result is ignored: messages still pending after two seconds don't fail the call.
  ProbeRunUntil([] { return kx::PendingMessageCount() == 0; }, std::chrono::seconds(2));
  return viewer.data();
}

std::string DescribeViewer(QWidget& window) {
  auto* viewer = qobject_cast<TfrmPKBaseMailContent*>(&window);
  if (!viewer) return {};
  return ",\"text\":" + JsonString(viewer->ShownText().toStdString()) +
         ",\"html\":" + (viewer->ShowsHtml() ? "true" : "false") +
         ",\"attachments\":" + JsonList(viewer->AttachmentLines()) +
         ",\"refusedLoads\":" + JsonList(viewer->View()->RefusedLoads()) +
         ",\"refusedLinks\":" + JsonList(viewer->View()->RefusedLinks());
}

ProbeWindowKind viewerKind("viewer", &BuildViewer, &DescribeViewer);

}  // namespace
