#pragma once
// Window kinds of `letterbell-probe ui`. A window file registers its kind once:
//
//   static ProbeWindowKind kind("history", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIHistory; });
//
// and `letterbell-probe ui --window history` builds it offscreen and prints it. A kind may
// take an argument (`--window viewer:12` hands "12" to the builder as Argument) and may add
// members of its own to the printed object (`describe` answers them, each with a leading
// comma).

#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

class TKXPostkeeper;

struct ProbeUiContext {
  TKXPostkeeper* Controller = nullptr;
  std::string DataFolder;
  std::string Argument;
};

struct ProbeWindowKind {
  using Builder = std::function<QWidget*(const ProbeUiContext&)>;
  using Describer = std::function<std::string(QWidget&)>;
  ProbeWindowKind(const char* name, Builder build, Describer describe = {});
};

// Turns the event loop until `done` holds; false when `timeout` passed first.
bool ProbeRunUntil(const std::function<bool()>& done, std::chrono::seconds timeout);
