#pragma once
// Opening files and links with the user's desktop ("Open" verb): attachments, exported
// files, the header text file, web pages and mailto links. Every request is recorded
// (`Opened`); in test mode nothing is started and the result is the scripted one.
// Safe to call from any thread (the link threads open from their own).

#include <string>
#include <vector>

#include "platform/KXLaunch.h"

class TKXShellOpen {
 public:
  // Opens `target` (a path or a link). Answers how starting the desktop's opener went.
  static TKXLaunchResult Open(const std::string& target);

  static std::vector<std::string> Opened();
  static void ClearOpened();

  // Test mode: the result every request answers (lrStarted unless set).
  static void SetTestResult(TKXLaunchResult result);
};
