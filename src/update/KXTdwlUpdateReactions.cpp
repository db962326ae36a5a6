/*
 * Turns the update viewer's events into message boxes and hands the user's answer back through the
 * response argument. The caption is copied into each handler that shows a box, because the
 * handlers outlive this call.
 */
#include "update/KXTdwlUpdateReactions.h"

#include <cstdio>

#include "platform/desktop/KXMessageBox.h"
#include "update/KXTdwlUpdateViewer.h"

void TKXTdwlUpdateReactions::Install(TKXTdwlUpdateViewer& viewer, std::string caption,
                                     std::function<void()> showUpdatePage) {
  viewer.OnKXUpdateFailed = [caption](bool directUpdate) {
    if (directUpdate) TKXMessageBox::Show(caption, kUpdateFailed, TKXMsgIcon::Information, mbOK);
  };
  viewer.OnKXNoInternetConnection = [caption](bool& response) {
    TKXMessageBox::Show(caption, kNoInternetConnection, TKXMsgIcon::Error, mbOK);
    // False makes the run give up; a Yes in the next handler lets it test the connection again.
    response = false;
  };
  viewer.OnKXAppUpdateDaysExpires = [caption](int days, bool& response) {
    char text[512];
    std::snprintf(text, sizeof text, kContentTooOld, days);
    response = TKXMessageBox::Show(caption, text, TKXMsgIcon::Question, mbYesNo) == TKXModalResult::mrYes;
  };
  viewer.OnKXCriticalUpdate = [showUpdatePage = std::move(showUpdatePage)](bool, bool updateViewed) {
    if (!updateViewed && showUpdatePage) showUpdatePage();
  };
}
