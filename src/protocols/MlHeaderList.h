#pragma once
// The raw header lines of a message or of a message part. Values are looked up by name
// ignoring case, with continuation lines joined on read and long values folded on write.

#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"

class TMlHeaderList {
 public:
  static constexpr std::string_view NameValueSeparator = ": ";
  bool CaseSensitive = false;
  bool UnfoldLines = true;
  bool FoldLines = true;
  int FoldLength = 78;

  // Plain list access.
  size_t Count() const { return lines_.size(); }
  const std::string& operator[](size_t index) const { return lines_[CheckedIndex(index, lines_.size())]; }
  std::string& operator[](size_t index) { return lines_[CheckedIndex(index, lines_.size())]; }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Insert(size_t index, std::string line);
  void Delete(size_t index);
  void Clear() { lines_.clear(); }
  bool Empty() const { return lines_.empty(); }
  const std::vector<std::string>& Lines() const { return lines_; }
  void SetLines(std::vector<std::string> lines) { lines_ = std::move(lines); }
  // Every line followed by CR LF.
  std::string Text() const;

  // The value of the first line with that name (continuation lines joined), "" if none.
  std::string Values(std::string_view name) const;
  // Replaces, appends or (for an empty value) deletes the first line of that name.
  void SetValues(std::string_view name, std::string_view value);

  int IndexOfName(std::string_view name) const;
  // IndexOfName for several names in one pass over the lines: indexes[k] for names[k].
  void IndexesOfNames(const std::string_view* names, size_t count, int* indexes) const;
  std::string GetNameFromLine(size_t index) const;
  std::string GetValueFromLine(size_t index) const;
  // The same into `out`, keeping its buffer ("" for an index outside the list).
  void GetValueFromLine(size_t index, std::string& out) const;
  // Appends the value of every line with that name, in order.
  void Extract(std::string_view name, std::vector<std::string>* destination) const;

  std::vector<std::string> FoldLine(std::string_view text) const;
  void FoldAndInsert(std::string_view text, size_t index);
  void DeleteFoldedLines(size_t index);

 private:
  bool LineHasName(const std::string& line, std::string_view name) const;
  std::vector<std::string> lines_;
};

// The wrap used for folding: breaks after a blank, a TAB or a comma outside double
// quotes once a line passes `maxColumn`, inserting `breakString`.
std::string FoldWrapText(std::string_view text, std::string_view breakString, std::string_view breakChars,
                         int maxColumn);
