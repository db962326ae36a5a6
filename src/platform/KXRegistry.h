#pragma once
// The program's key-value store, in place of the system registry of the platform the
// engine was designed for. It keeps registry-style key paths
// ("\Software\Tolvane\...") under a root (current user, local machine), typed values
// (text, integer, binary; a boolean is an integer 0 or 1) and a default (unnamed) value
// per key. Key and value names are compared without regard to ASCII case and keep the
// case they were created with.
//
// Everything lives in one file, "registry.txt" in the configuration folder:
//   $LETTERBELL_CONFIG_HOME when set (tests), else ${XDG_CONFIG_HOME:-~/.config}/TolvaneLetterbell.
// The file is read when first needed and again whenever it changed on disk; every change
// is written at once, atomically, mode 0600. All `TKXRegistry` objects of the process share
// the one store, so it is safe to use from several threads (each object by one thread).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"

KX_DECLARE_EXCEPTION(ERegistryException, Exception)

enum KXRootKey : int {
  HKEY_CLASSES_ROOT = 0,
  HKEY_CURRENT_USER = 1,
  HKEY_LOCAL_MACHINE = 2,
  HKEY_USERS = 3,
  HKEY_CURRENT_CONFIG = 4,
};

enum class TKXRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

class TKXRegistry {
 public:
  explicit TKXRegistry(KXRootKey root = HKEY_CURRENT_USER) : root_(root) {}
  TKXRegistry(const TKXRegistry&) = delete;
  TKXRegistry& operator=(const TKXRegistry&) = delete;

  // Changing the root closes the open key.
  void SetRootKey(KXRootKey root);
  KXRootKey RootKey() const noexcept { return root_; }

  // Opens a key: a path starting with "\" from the root, otherwise below the open key.
  // canCreate: create it (and its parents) when missing. Answers whether it is open.
  bool OpenKey(std::string_view key, bool canCreate);
  // Opens an existing key for reading only; writes then raise ERegistryException.
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey() noexcept;
  // The open key's path without a leading "\" ("" for the root itself).
  const std::string& CurrentPath() const noexcept { return path_; }
  bool HasCurrentKey() const noexcept { return open_; }

  // Key operations; a relative path is taken below the open key.
  bool KeyExists(std::string_view key);
  bool CreateKey(std::string_view key);
  // Deletes the key with everything below it. Answers whether it existed.
  bool DeleteKey(std::string_view key);

  // Value operations on the open key (the root when none is open). The name "" is the
  // key's default value.
  bool ValueExists(std::string_view name);
  bool DeleteValue(std::string_view name);
  TKXRegDataType GetDataType(std::string_view name);

  // A missing value reads as "" (text); integer, boolean and binary reads of a missing
  // value or of a value of another type raise ERegistryException.
  std::string ReadString(std::string_view name);
  std::int32_t ReadInteger(std::string_view name);
  bool ReadBool(std::string_view name);
  std::string ReadBinaryData(std::string_view name);

  void WriteString(std::string_view name, std::string_view value);
  void WriteExpandString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, std::int32_t value);
  void WriteBool(std::string_view name, bool value);
  void WriteBinaryData(std::string_view name, std::string_view bytes);

  // Names of the open key's sub-keys and values (creation case, sorted without regard to case
  // for keys, in creation order for values). Empty when the key is gone.
  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetValueNames();
  bool HasSubKeys();

 private:
  std::string Resolve(std::string_view key) const;
  void CheckWritable() const;

  KXRootKey root_;
  std::string path_;
  bool open_ = false;
  bool readOnly_ = false;
};

namespace kx {

// The configuration folder, ending with "/".
std::string ConfigFolder();
// The store's file. `SetRegistryFile` points the process at another file (tests); an
// empty path returns to the default.
std::string RegistryFile();
void SetRegistryFile(const std::string& path);

// Serialised form of one store, exposed for the parser's fuzz target and the tests.
// Parses text into a store and writes it back; lines that cannot be read are skipped.
std::string NormaliseRegistryText(std::string_view text);

}  // namespace kx
