#pragma once
// XML data-packet files, the form every data file of the program is kept in:
//
//   <?xml version="1.0" encoding="UTF-8" standalone="yes"?>
//   <DATAPACKET Version="2.0"><METADATA><FIELDS>
//     <FIELD attrname="Account" fieldtype="string" WIDTH="100"/> ...
//   </FIELDS><PARAMS/></METADATA><ROWDATA><ROW Account="Work" .../></ROWDATA></DATAPACKET>
//
// Field types: "string" (WIDTH), "i4", "i2", "boolean" (TRUE/FALSE), "date" (YYYYMMDD),
// "dateTime" (YYYYMMDDTHH:MM:SSmmm with seconds*1000+ms in five digits, a midnight value
// written as the date alone), "r8" SUBTYPE "Money" (currency, decimal with a point),
// "i4" SUBTYPE "Autoinc", "bin.hex" SUBTYPE "Text" (memo) and "nested": a FIELD that holds
// its own FIELDS and PARAMS, whose rows sit inside each ROW as a child element named after
// the field holding ROW elements. A null value is a missing attribute.
//
// Every value a table can hold comes back byte for byte, hostile bytes included: a byte
// that XML cannot carry (control characters, NUL, bytes outside well-formed UTF-8,
// U+FFFE/U+FFFF) is written as the private-use character U+10FF00 + byte, and a real
// character of that reserved range is written byte by byte the same way; reading maps the
// range back. Every file written is well-formed XML 1.0.
//
// Reading matches the file's fields to the table's stored fields by name (ASCII case
// folded): a stored field that the file lacks fails the load with an error naming it
// ("Field "POPSSL" not found"); file fields the table lacks, values for internal fields
// and unknown PARAMS attributes are ignored; a string field takes the file's WIDTH. In a
// file without an encoding declaration each value is taken as UTF-8 when it is well-formed
// UTF-8 and as an old 8-bit (Windows-1252) value otherwise, so one stray byte changes no
// other value. Every numeric character reference is read, also those to characters XML
// does not allow ("&#1;", "&#27;"): the value holds that character. Elements nested more
// than 256 levels deep are refused. Any failure (unreadable, truncated, not XML, another
// root element, a missing field, a value that does not parse, a duplicate unique key)
// throws EDatabaseError naming the file and the problem, and leaves the table as it was.
// The rows of a big file are parsed on a few threads of the loader's own; the table, its
// callbacks included, is only touched on the calling thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/KXDataSet.h"

namespace kx {

void LoadDataPacket(TKXDataSet& table, const std::string& path);
// The same from bytes in memory; `sourceName` stands for the file name in errors.
void LoadDataPacketFromMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName);

// What a load asked of the XML parser, for tests and benchmarks.
struct TKXPacketLoadStats {
  uint64_t parsed = 0;    // bytes handed to the parser
  uint64_t reparsed = 0;  // bytes it was handed again because the token they belong to (a
                          // long attribute value, say) was not finished yet
};
void LoadDataPacketFromMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName,
                              TKXPacketLoadStats& stats);

// Writes every row (whatever the filter) in the active order, through WriteFileAtomic
// (mode 0600); a file that already holds exactly that text is left alone. Write failures
// throw EOSError naming the file.
void SaveDataPacket(const TKXDataSet& table, const std::string& path, TKXPacketFormat format);
std::string DataPacketToString(const TKXDataSet& table, TKXPacketFormat format);

// Gives an inactive table without fields the fields of the file's METADATA (nested ones
// included), for tools that read any data file. Unknown field types throw EDatabaseError.
void DefineFieldsFromDataPacket(TKXDataSet& table, const std::string& path);
void DefineFieldsFromDataPacketMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName);

// Value texts of the date fields.
std::string FormatPacketDate(double value);      // "YYYYMMDD"
std::string FormatPacketDateTime(double value);  // date alone at midnight, else with the time
// Reads both forms; false for anything else or an impossible date.
bool TryParsePacketDateTime(std::string_view text, double& out);

// The attribute-value form of a text (escapes and reserved-range mapping), and back.
std::string EscapePacketText(std::string_view text);
void AppendPacketText(std::string& out, std::string_view text);  // the same, added to the end of out
std::string UnescapeReservedBytes(std::string_view decoded);

}  // namespace kx
