#pragma once
// File dialogs. Every request is recorded (`Asked`) with the answer given; in test mode
// nothing is shown and the answers come from `QueueAnswer` (an empty queue answers "",
// the user's cancel).
//
//   std::string file = TKXFileDialog::GetSaveFileName("Export", "", "HTML files (*.html *.htm)", "html");
//   if (file.empty()) return;  // cancelled

#include <string>
#include <vector>

class QWidget;

struct TKXFileDialogRequest {
  bool Save = true;           // a save dialog (false: open)
  std::string Caption;
  std::string FileName;       // the proposed file name or folder
  std::string Filter;         // Qt filter text, ";;" between filters
  std::string DefaultSuffix;  // without the dot
  std::string Answer;         // the chosen file, "" when cancelled
};

class TKXFileDialog {
 public:
  // Answers the chosen file (the default suffix added when the name has none), or "".
  static std::string GetSaveFileName(const std::string& caption, const std::string& fileName,
                                     const std::string& filter, const std::string& defaultSuffix,
                                     QWidget* owner = nullptr);
  static std::string GetOpenFileName(const std::string& caption, const std::string& fileName,
                                     const std::string& filter, QWidget* owner = nullptr);

  static std::vector<TKXFileDialogRequest> Asked();
  static void ClearAsked();
  // Test mode: the next answer ("" cancels).
  static void QueueAnswer(const std::string& fileName);
  static void ClearAnswers();
};
