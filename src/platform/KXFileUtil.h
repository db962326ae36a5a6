#pragma once
// Whole-file reads and crash-safe writes. A write goes to a temporary file in the same
// folder, is flushed to disk and renamed over the old file, so a crash leaves either the
// old or the new content, never a half-written file.

#include <sys/types.h>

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

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Creates the folder and its missing parents (mode 0700 for the ones it creates).
void ForceDirectories(const std::string& path, mode_t mode = 0700);

}  // namespace kx
