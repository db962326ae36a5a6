// Data files can be damaged or planted: loading any bytes must never crash, and whatever
// loads must save and load again to the very same file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"

namespace {

// Every field type, a unique case-insensitive key, a calculated field and nested rows.
struct Table {
  TKXDataSet t{"fuzz"};
  TKXField& id = t.AddField("ID", TKXFieldType::AutoInc);
  TKXField& name = t.AddField("Name", TKXFieldType::String, 30);
  TKXField& small = t.AddField("Small", TKXFieldType::SmallInt);
  TKXField& big = t.AddField("Big", TKXFieldType::Integer);
  TKXField& flag = t.AddField("Flag", TKXFieldType::Boolean);
  TKXField& day = t.AddField("Day", TKXFieldType::Date);
  TKXField& when = t.AddField("When", TKXFieldType::DateTime);
  TKXField& money = t.AddField("Money", TKXFieldType::Currency);
  TKXField& memo = t.AddField("Memo", TKXFieldType::Memo);
  TKXField& dayNo = t.AddField("icDay", TKXFieldType::Integer, 0, TKXFieldKind::Calculated);
  TKXDataSet& child = t.AddNestedField("Kids");
  TKXField& word = child.AddField("Word", TKXFieldType::String, 100);
  TKXDataSet& grandchild = child.AddNestedField("Deep");
  TKXField& deep = grandchild.AddField("Value", TKXFieldType::SmallInt);
  Table() {
    (void)word;
    (void)deep;
    t.AddIndex("NameX", {"Name"}, kxixUnique | kxixCaseInsensitive);
    t.AddIndex("DayX", {"Day"});
    t.SetIndexName("DayX");
    t.AddAggregate("Total", "Money", "DayX", 1);
    t.OnCalcFields = [this](TKXDataSet&) { dayNo.SetAsInteger(kx::DayNumber(day.AsDateTime())); };
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Table table;
  try {
    kx::LoadDataPacketFromMemory(table.t, bytes, "fuzz.xml");
  } catch (const EDatabaseError&) {
    Check(!table.t.Active());  // a failed load leaves the table as it was
    table.t.CreateDataSet();
  }
  // Whatever loaded writes a file that loads back to the same rows.
  const std::string saved = kx::DataPacketToString(table.t, TKXPacketFormat::Close);
  Table again;
  kx::LoadDataPacketFromMemory(again.t, saved, "saved.xml");
  Check(kx::DataPacketToString(again.t, TKXPacketFormat::Close) == saved);
  for (table.t.First(); !table.t.Eof(); table.t.Next()) table.t.AggregateByName("Total").Value();

  // A table built from the file's own fields.
  TKXDataSet generic("generic");
  try {
    kx::DefineFieldsFromDataPacketMemory(generic, bytes, "fuzz.xml");
    kx::LoadDataPacketFromMemory(generic, bytes, "fuzz.xml");
    const std::string text = kx::DataPacketToString(generic, TKXPacketFormat::Explicit);
    TKXDataSet copy("copy");
    kx::DefineFieldsFromDataPacketMemory(copy, text, "copy.xml");
    kx::LoadDataPacketFromMemory(copy, text, "copy.xml");
    Check(kx::DataPacketToString(copy, TKXPacketFormat::Explicit) == text);
  } catch (const EDatabaseError&) {
  }
  return 0;
}
