#pragma once
// Files the program makes for a while and must not leave behind: a set of paths owned by
// one object, removed when that object goes; and the clean-up at start of what an earlier
// run could not remove (it was killed, or the machine went down).
//
// The clean-up only ever touches names of our own making: the temporary folder's files
// with a given prefix and mkstemp's six-character tail, and the "NAME.XXXXXX" files that a
// crash-safe save (kx::WriteFileAtomic) leaves beside NAME when it dies before its rename.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Owns files: removes every one of them when destroyed (or on RemoveAll). Moving hands the
// files over; the moved-from set owns nothing.
class TKXOwnedFiles {
 public:
  TKXOwnedFiles() = default;
  ~TKXOwnedFiles() { RemoveAll(); }
  TKXOwnedFiles(TKXOwnedFiles&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
  TKXOwnedFiles& operator=(TKXOwnedFiles&& other) noexcept;
  TKXOwnedFiles(const TKXOwnedFiles&) = delete;
  TKXOwnedFiles& operator=(const TKXOwnedFiles&) = delete;

  // Takes a file over (an empty path is ignored).
  void Add(std::string path);
  // Takes over every file of `other`, which owns nothing afterwards.
  void Adopt(TKXOwnedFiles&& other);
  // Removes every file now; one that is already gone is no error.
  void RemoveAll() noexcept;

  const std::vector<std::string>& Paths() const { return paths_; }
  std::size_t Count() const { return paths_.size(); }

 private:
  std::vector<std::string> paths_;
};

namespace kx {

// The name prefix of the files that hold a fetched message's attachments.
inline constexpr std::string_view kAttachmentFilePrefix = "Att";

// Whether `name` is `prefix` followed by exactly six of mkstemp's characters (A-Z, a-z,
// 0-9) and then `suffix`.
bool IsTempFileName(std::string_view name, std::string_view prefix, std::string_view suffix = {});

// Removes the regular files of `folder` whose names IsTempFileName takes with `prefix`;
// answers how many went. Nothing else in the folder is touched; a folder that cannot be
// read removes nothing.
std::size_t RemoveTempFiles(const std::string& folder, std::string_view prefix);

// Removes the regular files of `folder` named "NAME.XXXXXX" (six of mkstemp's characters)
// for a NAME of `fileNames`, or for any NAME ending with `extension` when that is not
// empty (e.g. ".ini"); answers how many went.
std::size_t RemoveSaveTemporaries(const std::string& folder, const std::vector<std::string>& fileNames,
                                  std::string_view extension = {});

}  // namespace kx
