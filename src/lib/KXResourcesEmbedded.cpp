/*
 * Holds named files as bytes in memory, loads them from disk or from Qt resources, and writes them
 * back out as files or in a length-prefixed form. An item gets its bytes through SetResourcePath
 * or ReadEmbeddedData, and SaveToFile later puts them on disk. The list classes only own the items
 * and check indexes.
 */
#include "lib/KXResourcesEmbedded.h"

#include <QFile>
#include <limits>

#include "platform/KXFileUtil.h"

void TKXResourceItem::SetResourcePath(const std::string& value) {
  if (value.empty()) {
    path_.clear();
    data_.clear();
    return;
  }
  size_t separator = value.find_last_of("/\\");
  if (separator == std::string::npos) {
    path_ = value;
    return;
  }
  // Read through Qt so that files built into the program (":/...") load the same way.
  QFile file(QString::fromStdString(value));
  // Both failure checks come before any field is assigned, which is what keeps the old name and
  // data when an exception is thrown.
  if (!file.open(QIODevice::ReadOnly))
    throw EOSError("Cannot open file \"" + value + "\": " + file.errorString().toStdString());
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw EOSError("Cannot read file \"" + value + "\": " + file.errorString().toStdString());
  data_.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  path_ = value.substr(separator + 1);
}

std::int64_t TKXResourceItem::SizeKB() const {
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  std::int64_t whole = size / 1024, rest = size % 1024;
  // 1536 bytes give whole 1 and rest 512, and the odd 1 goes up to 2; 2560 bytes give whole 2 and
  // rest 512, and stay at 2.
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return whole;
}

void TKXResourceItem::SaveToFile(const std::string& path) const {
  // Extracted again at every start: a file that already holds the data stays as it is.
  if (!kx::FileHolds(path, data_)) kx::WriteFileAtomic(path, data_);
}

void TKXResourceItem::WriteEmbeddedData(std::string& out) const {
  // The reader takes the length as signed, so a larger size would come back negative.
  if (data_.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max()))
    throw EReadError("Resource too large to store");
  std::uint32_t size = static_cast<std::uint32_t>(data_.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += data_;
}

size_t TKXResourceItem::ReadEmbeddedData(std::string_view in) {
  if (in.size() < 4) throw EReadError("Stream read error");
  std::uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  std::int32_t size = static_cast<std::int32_t>(raw);
  // Subtracting 4 cannot wrap because shorter input was rejected above. A length of 3 followed by
  // three bytes returns 7.
  if (size < 0 || static_cast<size_t>(size) > in.size() - 4) throw EReadError("Stream read error");
  data_.assign(in.substr(4, static_cast<size_t>(size)));
  return 4 + static_cast<size_t>(size);
}

TKXResourceItem& TKXResourceItems::GetItem(int index) {
  // Negative values must be caught before the cast, which would turn them into huge positions.
  if (index < 0) ThrowListIndexError(index);
  return items_[CheckedIndex(static_cast<size_t>(index), items_.size())];
}

const TKXResourceItem& TKXResourceItems::GetItem(int index) const {
  return const_cast<TKXResourceItems*>(this)->GetItem(index);
}

// Growing the vector may move the items, so references obtained earlier must not be used after
// this call.
TKXResourceItem& TKXResourceItems::Add() { return items_.emplace_back(); }
