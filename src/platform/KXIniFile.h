#pragma once
// INI files held in memory: window placement, toolbar and grid layouts, update
// descriptions. Sections and keys are compared without regard to ASCII case (as the
// platform the files come from does) and keep the case they were written with; the
// order of sections and keys is kept. Values are trimmed of surrounding blanks when read.
//
// Changes stay in memory until `UpdateFile`, which replaces the file atomically
// (mode 0600). Files may be UTF-8 (a BOM is skipped) or, when they are not valid UTF-8,
// the legacy Windows-1252 code page; either way the text comes back as UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/KXException.h"

KX_DECLARE_EXCEPTION(EIniFileException, Exception)

class TKXIniFile {
 public:
  // Reads the file when it exists; a missing file gives an empty INI. A file that exists
  // but cannot be read raises EOSError.
  explicit TKXIniFile(std::string fileName);

  const std::string& FileName() const noexcept { return fileName_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // Decimal, or hexadecimal with "0x" or "$"; anything else gives the default.
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;
  // An integer: 0 false, anything else true; an unreadable value gives the default.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
  // A decimal number with "." or "," as separator; anything else gives the default.
  double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;

  // Section names, keys and values that would break the file's lines (line breaks; "]" in
  // a section name; "=" or a leading "[" or ";" in a key; an empty key) raise
  // EIniFileException, so no text from outside can add lines of its own.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"
  void WriteFloat(std::string_view section, std::string_view key, double value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> ReadSections() const;
  // Key names of a section.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Key/value pairs of a section.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;

  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);
  void Clear();

  // Writes the content to the file (atomic replace, 0600). Raises EOSError on failure.
  void UpdateFile() const;
  // The file's text as `UpdateFile` would write it.
  std::string Text() const;
  // Replaces the content by parsing `text` (as read from a file).
  void SetText(std::string_view text);

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  const Section* Find(std::string_view section) const;
  Section* Find(std::string_view section);

  std::string fileName_;
  std::vector<Section> sections_;
};
