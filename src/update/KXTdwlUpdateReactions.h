#pragma once
// The main window's answers to the update viewer's events: a failed update asked for by the
// user, an unreachable host, content older than the update days, and a critical update.
// The boxes are captioned with the application title. The answers to the unreachable host
// and the old content run on the update thread and only show a box and answer.

#include <functional>
#include <string>

class TKXTdwlUpdateViewer;

class TKXTdwlUpdateReactions {
 public:
  static constexpr const char* kUpdateFailed =
      "Some problems encountered when trying to update the Tolvane Update content. Please try again later.";
  static constexpr const char* kNoInternetConnection = "Internet connection not available.";
  static constexpr const char* kContentTooOld =
      "The Tolvane Update content is apparently more than %d days old. You may try to establish the Internet "
      "connection first, then the content will be updated automatically. Have you established the connection and "
      "got ready to update the content now?";

  // Binds the four events. `showUpdatePage` makes "Tolvane Update" the active page and
  // brings the main window forward (a critical update not yet viewed).
  static void Install(TKXTdwlUpdateViewer& viewer, std::string caption, std::function<void()> showUpdatePage);
};
