#pragma once
// Whole-file reads and crash-safe writes. A write goes to a temporary file in the same
// folder, is flushed to disk and renamed over the old file, so a crash leaves either the
// old or the new content, never a half-written file.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// Reads the whole file; throws EOSError naming the file when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Replaces `path` with `data` atomically, with the given permission bits.
// Throws EOSError naming the file on failure; the old file is then untouched.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// True when `path` is a regular file with exactly the permission bits `mode` that already
// holds `data` byte for byte: writing it again would change nothing.
bool FileHolds(const std::string& path, std::string_view data, mode_t mode = 0600);

// The same question for a text handed over in pieces, so a big one is never held whole:
// Next compares the next piece with the file's next bytes, End tells whether all of the
// file matched and nothing follows. Once a piece differs the answer stays no.
class TKXFileComparer {
 public:
  TKXFileComparer(const std::string& path, mode_t mode = 0600);
  ~TKXFileComparer();
  TKXFileComparer(const TKXFileComparer&) = delete;
  TKXFileComparer& operator=(const TKXFileComparer&) = delete;
  bool Next(std::string_view piece);
  bool End();

 private:
  int fd_ = -1;      // -1: not the file asked for, or a piece differed
  uint64_t left_ = 0;  // bytes of the file not compared yet
};

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Creates the folder and its missing parents (mode 0700 for the ones it creates).
void ForceDirectories(const std::string& path, mode_t mode = 0700);

}  // namespace kx
