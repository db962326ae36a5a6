/*
 * Loads and stores the description of a page set as an ini file and does the file work around it:
 * removing old files, unpacking built-in pages and shaping folder names. An update run finds the
 * description's address with ReadIndexEntry, loads the description with ReadDescription, and saves
 * the outcome with WriteDescription after PurgeOldFiles. Callers change the record's fields freely
 * between these calls. ExtractProgramResource builds its target from WorkFolder, which must be set
 * before.
 */
#include "update/KXTdwlFileManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/KXIniFile.h"
#include "protocols/MlUtils.h"
#include "update/KXTdwlLib.h"

KX_DECLARE_EXCEPTION(EResNotFound, Exception)

// Outside any namespace: the resource initialiser is declared where it is called.
static bool InitUpdateResourcesOnce() {
  Q_INIT_RESOURCE(KXTdwlUpdate);
  return true;
}

static void InitUpdateResources() {
  // The local static makes the registration run once, at first use. Resources linked in from a
  // static library are not registered by themselves, and QFile would then not find them.
  static const bool done = InitUpdateResourcesOnce();
  (void)done;
}

namespace {

constexpr const char* kSection = "App";

}  // namespace

std::vector<std::string> TKXTdwlFileManager::SplitList(const std::string& list) {
  std::vector<std::string> pieces;
  TKXStringManager::StringAttr().SplitTokens(list, "|", pieces);
  return pieces;
}

void TKXTdwlFileManager::ReadDescription(const std::string& file) {
  TKXIniFile ini(file);
  Date = ini.ReadFloat(kSection, "Date", kx::Today());
  PageVer = ini.ReadInteger(kSection, "PageVer", 0);
  PageMinVer = ini.ReadInteger(kSection, "PageMinVer", 0);
  // The record's own Page is the default, so a file without the key keeps the page a caller chose
  // beforehand.
  Page = ml::LowerCase(ini.ReadString(kSection, "Page", Page));
  PageInterval = ini.ReadInteger(kSection, "PageInterval", 0);
  DownLoadNum = ini.ReadInteger(kSection, "DownLoadNum", 0);
  DownLoadName = ml::LowerCase(ini.ReadString(kSection, "DownLoadName", ""));
  DownLoadSuccess = ml::LowerCase(ini.ReadString(kSection, "DownLoadSuccess", ""));
  DownLoadFail = ml::LowerCase(ini.ReadString(kSection, "DownLoadFail", ""));
  OverAll = ini.ReadInteger(kSection, "OverAll", 0);
  Critical = ini.ReadBool(kSection, "Critical", false);
}

void TKXTdwlFileManager::WriteDescription(const std::string& file, int defaultPageVersion, int mode) const {
  TKXIniFile ini(file);
  // A complete set (or a record that never had a date) is dated today.
  ini.WriteFloat(kSection, "Date", (Date == 0 || OverAll == 1) ? kx::Today() : Date);
  // A version of 0 counts as unset and gives way to the caller's default.
  ini.WriteInteger(kSection, "PageVer", PageVer != 0 ? PageVer : defaultPageVersion);
  ini.WriteInteger(kSection, "PageMinVer", PageMinVer);
  ini.WriteInteger(kSection, "PageInterval", PageInterval);
  // An empty Page of an unfinished set is left out, so a value already in the file stays. OverAll
  // other than 0, or mode 2, writes it even when empty.
  if (OverAll != 0 || mode == 2 || !Page.empty()) ini.WriteString(kSection, "Page", Page);
  ini.WriteInteger(kSection, "DownLoadNum", DownLoadNum);
  ini.WriteString(kSection, "DownLoadName", DownLoadName);
  ini.WriteString(kSection, "DownLoadSuccess", DownLoadSuccess);
  ini.WriteString(kSection, "DownLoadFail", DownLoadFail);
  ini.WriteInteger(kSection, "OverAll", OverAll);
  ini.WriteBool(kSection, "Critical", Critical);
  ini.UpdateFile();
}

void TKXTdwlFileManager::WriteDescriptionDate(const std::string& file, double date) {
  TKXIniFile ini(file);
  ini.WriteFloat(kSection, "Date", date);
  ini.UpdateFile();
}

void TKXTdwlFileManager::CreateEmptyDescription(const std::string& file) {
  TKXTdwlFileManager empty;
  empty.WriteDescription(file, 0, 0);
  // WriteDescription turns a Date of 0 into today, so the 0 that marks a never-updated folder
  // needs this second step.
  WriteDescriptionDate(file, 0);
}

void TKXTdwlFileManager::ReadIndexEntry(const std::string& indexFile, const TKXTdwlFileManager& record) {
  TKXIniFile ini(indexFile);
  DescriptionAddress = record.ApplicationCode.empty() ? std::string()
                                                      : ini.ReadString(kSection, record.ApplicationCode, "");
}

void TKXTdwlFileManager::PurgeOldFiles(const std::string& folder, double date) {
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::int64_t limit = kx::ToUnixTime(date, true);
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return;
  // Paths are collected first and deleted after the scan, because removing entries while readdir
  // walks the folder can change what it returns.
  std::vector<std::string> old;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (ml::SameText(name, kDescriptionFile)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so symbolic links stay, as do folders such as KXEmbedded.
    if (::lstat((base + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::int64_t>(st.st_mtime) < limit) old.push_back(base + name);
  }
  ::closedir(dir);
  for (const auto& path : old) ::unlink(path.c_str());
}

void TKXTdwlFileManager::ExtractProgramResource(const std::string& fileName) const {
  InitUpdateResources();
  // The last dot parts stem and extension: "updateI.gif" looks up "UPDATEI.GIF" and is written as
  // "updateI.gif", since only the extension is lower-cased.
  size_t dot = fileName.rfind('.');
  std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
  std::string resourceName = ml::UpperCase(stem);
  QFile resource(QString::fromStdString(":/letterbell/update/" + resourceName + "." + ml::UpperCase(extension)));
  if (!resource.open(QIODevice::ReadOnly)) throw EResNotFound("Can't load resource: " + resourceName);
  QByteArray data = resource.readAll();
  std::string target = WorkFolder + "KXEmbedded/" + stem + (extension.empty() ? "" : "." + ml::LowerCase(extension));
  kx::WriteFileAtomic(target, std::string_view(data.constData(), static_cast<size_t>(data.size())));
}

void TKXTdwlFileManager::SetFolderName(const std::string& name) {
  std::string folder = name;
  for (char& c : folder)
    if (c == '\\') c = '/';
  // Backslashes are slashes by now, so "\Pages\Set\" becomes "Pages/Set/". An empty name gives
  // "/".
  if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  FolderName = folder + "/";
}
