#pragma once
// Where the program's files live. Every folder text ends with "/".
//
// The data folder is the per-user one, $XDG_DATA_HOME (default ~/.local/share) +
// "/Tolvane/Kalmora/Postkeeper/", unless a file "Portable.kxsw" lies beside the program:
// then everything is kept in a "Data/" folder beside it (a copy on a stick carries its
// data along). The marker's content is never read.

#include <string>

class TKXAppPath {
 public:
  // Paths of the running program; creates the data folder and its sub-folders.
  TKXAppPath();
  // Paths for the given program file. A non-empty `dataFolder` is used as the data
  // folder in place of the computed one (probes and tests point the program elsewhere).
  explicit TKXAppPath(const std::string& exeName, const std::string& dataFolder = "");

  std::string ExeName;        // full file name of the running program
  std::string AppFolder;      // folder of the program file
  std::string HelpFolder;     // AppFolder + "Help/"
  std::string UserGuideFile;  // HelpFolder + "Postkeeper_UserGuide.pdf"
  std::string DataFolder;
  std::string GridFolder;     // DataFolder + "Grid/"     (grid layouts)
  std::string ToolbarFolder;  // DataFolder + "Toolbar/"  (toolbar layouts)
  std::string FormFolder;     // DataFolder + "Form/"     (window placements)

  // The per-user application-data folder, ending with "/".
  static std::string UserDataHome();
  // The running program's full file name.
  static std::string RunningExeName();
};

// The application paths of this process; set once by the controller at start-up.
extern TKXAppPath* AppPath;
