#pragma once
// Subcommand registry of letterbell-probe. A subcommand file defines
//   static ProbeCommand command("name", "usage text", &Run);
// where Run gets the arguments after the subcommand name and returns the exit status.

#include <string>
#include <vector>

using ProbeRun = int (*)(const std::vector<std::string>& args);

struct ProbeCommand {
  ProbeCommand(const char* name, const char* usage, ProbeRun run);
};

// Small helpers shared by the subcommands.
std::string JsonString(const std::string& text);  // a JSON string literal, quotes included
