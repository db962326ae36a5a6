#pragma once
// Window kinds of `letterbell-probe ui`. A window file registers its kind once:
//
//   static ProbeWindowKind kind("history", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIHistory; });
//
// and `letterbell-probe ui --window history` builds it offscreen and prints it.

#include <QWidget>

#include <functional>
#include <string>

class TKXPostkeeper;

struct ProbeUiContext {
  TKXPostkeeper* Controller = nullptr;
  std::string DataFolder;
};

struct ProbeWindowKind {
  using Builder = std::function<QWidget*(const ProbeUiContext&)>;
  ProbeWindowKind(const char* name, Builder build);
};
