#pragma once
// Subcommand registry of letterbell-probe. A subcommand file defines
//   static ProbeCommand command("name", "usage text", &Run);
// where Run gets the arguments after the subcommand name and returns the exit status.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using ProbeRun = int (*)(const std::vector<std::string>& args);

struct ProbeCommand {
  ProbeCommand(const char* name, const char* usage, ProbeRun run);
};

// Small helpers shared by the subcommands.
std::string JsonString(const std::string& text);  // a JSON string literal, quotes included
void JsonAppend(std::string& out, std::string_view text);  // the same, added to the end of out
// Runs the main thread's loop until `done` holds; false when `end` passed first. The loop
// sleeps until something arrives, a timer waking it every `tick` to look at the clock.
bool ProbeLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end,
                    std::chrono::milliseconds tick);
