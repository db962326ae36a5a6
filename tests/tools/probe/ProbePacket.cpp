// letterbell-probe packet roundtrip IN OUT: loads a data-packet file into a table built
// from the file's own fields and writes it back (with the UTF-8 declaration) to OUT.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ProbeCommand.h"
#include "platform/KXDataPacket.h"
#include "platform/KXException.h"

namespace {

int Run(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "roundtrip") {
    std::fprintf(stderr, "usage: letterbell-probe packet roundtrip IN OUT\n");
    return 2;
  }
  try {
    TKXDataSet table("packet");
    kx::DefineFieldsFromDataPacket(table, args[1]);
    table.LoadFromFile(args[1]);
    table.SaveToFile(args[2], TKXPacketFormat::Explicit);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ExceptionLine(e).c_str());
    return 1;
  }
  return 0;
}

ProbeCommand command("packet", "roundtrip IN OUT   load a data-packet file and write it back", &Run);

}  // namespace
