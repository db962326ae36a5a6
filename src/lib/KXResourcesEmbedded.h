#pragma once
// Whole files carried inside the program and written to disk when needed (the spam sound,
// the message viewer's loading page, the update viewer's built-in pages). A component
// holds a list of named files with their bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"

// A stored item that cannot be read back (cut short, or a length that makes no sense).
KX_DECLARE_EXCEPTION(EReadError, Exception)

class TKXResourcesEmbedded;

// One file: its name (no folder) and its bytes.
class TKXResourceItem {
 public:
  const std::string& ResourcePath() const { return path_; }
  // "" clears the name and the data. A value with a folder separator ("/" or "\") names a
  // file (or a ":/..." resource built into the program) whose whole content becomes the
  // data, and its last part the name; a bare name only renames the item. A file that
  // cannot be read raises EOSError and leaves the item as it was.
  void SetResourcePath(const std::string& value);

  // The size in kilobytes, rounded to the nearest whole number, halves to the even one.
  std::int64_t SizeKB() const;

  const std::string& EmbeddedData() const { return data_; }
  void SetEmbeddedData(std::string data) { data_ = std::move(data); }

  // Creates or replaces the file with the item's bytes (an empty item writes an empty file).
  void SaveToFile(const std::string& path) const;

  // The stored form of the data: a 32-bit little-endian signed length, then the bytes.
  // Only a non-empty item stores it.
  bool StoresEmbeddedData() const { return !data_.empty(); }
  void WriteEmbeddedData(std::string& out) const;
  // Replaces the data with the stored form at the start of `in`; answers the bytes read.
  // Raises EReadError when the form is damaged.
  size_t ReadEmbeddedData(std::string_view in);

 private:
  std::string path_;
  std::string data_;
};

// The component's list of files, addressed from 0.
class TKXResourceItems {
 public:
  explicit TKXResourceItems(TKXResourcesEmbedded* owner = nullptr) : owner_(owner) {}
  TKXResourceItems(const TKXResourceItems& other) : owner_(nullptr), items_(other.items_) {}
  // Assigning copies the items; each list keeps its own owner.
  TKXResourceItems& operator=(const TKXResourceItems& other) {
    items_ = other.items_;
    return *this;
  }

  TKXResourcesEmbedded* Owner() const { return owner_; }
  int Count() const { return static_cast<int>(items_.size()); }
  // An index outside the list raises ERangeError.
  TKXResourceItem& GetItem(int index);
  const TKXResourceItem& GetItem(int index) const;
  TKXResourceItem& Add();
  void Clear() { items_.clear(); }

 private:
  TKXResourcesEmbedded* owner_;
  std::vector<TKXResourceItem> items_;
};

class TKXResourcesEmbedded {
 public:
  TKXResourcesEmbedded() : resources_(this) {}
  TKXResourcesEmbedded(const TKXResourcesEmbedded&) = delete;
  TKXResourcesEmbedded& operator=(const TKXResourcesEmbedded&) = delete;

  TKXResourceItems& Resources() { return resources_; }
  const TKXResourceItems& Resources() const { return resources_; }
  void SetResources(const TKXResourceItems& items) { resources_ = items; }

 private:
  TKXResourceItems resources_;
};
