#pragma once
// Small helpers of the update service: splitting lists, the work folder's file chores, and
// the checks that keep names from the update server inside the work folder.

#include <string>
#include <string_view>
#include <vector>

class TKXStringAttr {
 public:
  // Appends every maximal run of characters that holds none of `delimiters` to `list`, in
  // order; runs of delimiters (also at the start and the end) yield nothing.
  void SplitTokens(std::string_view text, std::string_view delimiters, std::vector<std::string>& list) const;
};

// The process's one string helper.
class TKXStringManager {
 public:
  static TKXStringAttr& StringAttr();
};

class TKXFileAttr {
 public:
  // Removes the folder with everything below it, quietly; one trailing "/" or "\" is
  // dropped first. Symbolic links are removed, never followed. False on any failure.
  bool DeleteFolderTree(std::string path) const;
  // Deletes the file even when it is read-only; failures are ignored.
  void DeleteFileForced(const std::string& path) const;
  // The program's private temporary folder, ending with "/".
  std::string GetTempFolder() const;
  // Creates every missing folder of the absolute path, upper ones first (mode 0700).
  // True when every folder exists at the end.
  bool ForceFolderPath(const std::string& path) const;
  // Sets the file's last-write time to now; failures are ignored.
  void TouchFile(const std::string& path) const;
};

namespace kx::update {

// A name from the update server is used only when it is one plain file name: letters,
// digits, ".", "_" and "-", starting with a letter or a digit, without "..", at most 100
// characters, and none of the names the work folder keeps for itself ("update.ini",
// "new.ini", the "KXEmbedded" and "KXDefault" folders), compared without letter case.
bool IsSafePageName(std::string_view name);

// The entry of `folder` (ending with "/") named `name`, compared without ASCII letter case
// when no entry has exactly that name: the full path of an existing regular file, or ""
// when there is none. Names that are not one plain path component give "".
std::string FindFileNoCase(const std::string& folder, std::string_view name);

// The description address from the server's index: an https address (or one without a
// scheme, fetched over https) on the update host itself (`host` as "name[:port]", compared
// without letter case), with at least one folder and only plain path pieces. Gives the
// address to fetch and the base address of the page files: every piece but the last two,
// each followed by "/" ("https://h/KXUpdates/KXPK1000EN/update.ini" has the base
// "https://h/KXUpdates/"). False for anything else.
bool CheckDescriptionAddress(std::string_view address, std::string_view host, std::string& fetch, std::string& base);

}  // namespace kx::update
