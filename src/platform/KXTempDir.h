#pragma once
// The program's private temporary folder. Every file that the program puts in "the
// temporary folder" goes here, never directly into a shared /tmp:
//   $LETTERBELL_TEMP_DIR when set (tests), else $XDG_RUNTIME_DIR/letterbell when that
//   folder is usable, else ${TMPDIR:-/tmp}/letterbell-<uid>.
// The folder is created with mode 0700 when missing and refused (EOSError) unless it is a
// real folder (not a symbolic link) owned by this user with mode 0700, so nobody else can
// read the files or plant links in it.

#include <string>
#include <string_view>

namespace kx {

// The checked folder, ending with "/". Checked (and created when missing) on every call.
std::string TempFolder();

// Creates a new, empty, uniquely named file (mode 0600) in the temporary folder and
// answers its full path: prefix + six random characters + suffix, e.g. "KXT" or "Att".
std::string MakeTempFile(std::string_view prefix = "KXT", std::string_view suffix = "");

// Points the process at another folder (tests); "" returns to the rules above.
void SetTempFolderOverride(const std::string& folder);

// Checks (creating when missing) that `folder` is a private folder as above. Raises EOSError.
void EnsurePrivateFolder(const std::string& folder);

}  // namespace kx
