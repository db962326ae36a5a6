// letterbell-probe internet: prints the network state as a check would see it:
// "level L state S online O" (state and online: 0 online, 1 offline, 2 unknown).
#include <QCoreApplication>
#include <cstdio>

#include "ProbeCommand.h"
#include "lib/KXLibInternet.h"

namespace {

int Run(const std::vector<std::string>&) {
  int argc = 1;
  char name[] = "letterbell-probe";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::printf("level %d state %d online %d\n", TKXLibInternet::GetInternetLevel(),
              TKXLibInternet::GetConnectedState(), TKXLibInternet::EnsureOnline());
  return 0;
}

ProbeCommand command("internet", "", &Run);

}  // namespace
