// letterbell-probe instance NAME [SECONDS]: runs the single-instance guard under NAME as
// the program does. The first instance prints "first", then "activated" for every later
// start that asks it to come forward, and ends after SECONDS (default 30) or when its
// standard input closes. A later instance ends at once with status 0 and prints nothing.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "ProbeCommand.h"
#include "lib/KXLibSys.h"

namespace {

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "instance: NAME missing\n");
    return 1;
  }
  int argc = 1;
  char name[] = "letterbell-probe";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TKXLibSys guard(args[0]);
  std::printf("first\n");
  std::fflush(stdout);
  guard.SetOnActivate([] {
    std::printf("activated\n");
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
  });
  QTimer::singleShot((args.size() > 1 ? std::stoi(args[1]) : 30) * 1000, &app, &QCoreApplication::quit);
  return app.exec();
}

ProbeCommand command("instance", "NAME [SECONDS]", &Run);

}  // namespace
