#pragma once
// The update description: what one page set holds, kept in the work folder as
// "update.ini" (section "App") and sent by the update server in the same form. One record
// holds one description in memory, plus where it came from and where its files live.
//
// Lists are file names joined by "|"; readers split on "|" and skip empty pieces, so
// "a|b", "a|b|" and "|b|a|" read alike. "Page" and the lists are lower-cased when read.

#include <string>
#include <vector>

class TKXTdwlFileManager {
 public:
  // The description file's name in the work folder, and the work folder's parent name.
  static constexpr const char* kDescriptionFile = "update.ini";
  static constexpr const char* kDefaultFolderName = "Tolvane Updates/";

  std::string ApplicationCode;
  double Date = 0;  // day of the last complete update; 0: never updated from the server
  int PageVer = 0;
  int PageMinVer = 0;
  std::string Page;  // main page, relative to the work folder
  int PageInterval = 0;
  int DownLoadNum = 0;
  std::string DownLoadName;
  std::string DownLoadSuccess;
  std::string DownLoadFail;
  int OverAll = 0;  // 1: the set is complete in the work folder
  bool Critical = false;
  std::string DescriptionAddress;  // from the index file, for ApplicationCode
  std::string FolderName = kDefaultFolderName;  // below the temporary folder
  std::string WorkFolder;  // full path, ending with "/"

  // Reads every key. Missing keys: "Date" today (also when unreadable), "Page" the
  // record's own Page, numbers 0, lists empty, "Critical" false. A file that exists but
  // cannot be read raises EOSError.
  void ReadDescription(const std::string& file);
  // Writes the record's keys (see the .cpp for which and how); keys that are not written
  // keep their values. The file is replaced atomically, mode 0600; failures raise EOSError.
  void WriteDescription(const std::string& file, int defaultPageVersion, int mode) const;
  // Writes only "Date".
  static void WriteDescriptionDate(const std::string& file, double date);
  // Creates the description of an empty work folder: "Date" 0, everything empty or 0, no "Page".
  static void CreateEmptyDescription(const std::string& file);
  // DescriptionAddress = the value of `record`'s ApplicationCode in the index file's
  // section "App" ("" when missing).
  void ReadIndexEntry(const std::string& indexFile, const TKXTdwlFileManager& record);
  // Deletes every file directly in the folder last written before `date`, except
  // "update.ini" (any letter case); what cannot be deleted stays.
  static void PurgeOldFiles(const std::string& folder, double date);
  // Writes the program's resource for `fileName` (resource "UPDATE" of type "HTM" for
  // "update.htm") into WorkFolder + "KXEmbedded/", under the name with its extension in
  // lower case. A missing resource raises "Can't load resource: " + the resource name.
  void ExtractProgramResource(const std::string& fileName) const;
  // Stores the folder name without a leading "/" or "\", ending with exactly one "/".
  void SetFolderName(const std::string& name);

  // The pieces of a "|" list.
  static std::vector<std::string> SplitList(const std::string& list);
};
