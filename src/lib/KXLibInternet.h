#pragma once
// Whether the machine is online, from the system's network state (as the desktop's
// network service reports it). Answers: 0 online, 1 offline, 2 unknown. Only a machine
// known to be offline stops a check; when the system cannot tell, the check goes ahead.
// Nothing here dials a connection.

#include <cstdint>
#include <functional>

class TKXLibInternet {
 public:
  // 0 online (any network, local ones included), 1 offline, 2 unknown.
  static std::uint8_t GetConnectedState();
  // Dialling a connection is not something this system does: 1 (failed) where the network
  // state is known, 2 where it is not.
  static std::uint8_t TryAutodial();
  // The state, with one dial attempt when offline: 0, 1 or 2.
  static std::uint8_t EnsureOnline();
  // 5 when the system reports its network state, -1 when it cannot (the state is then unknown).
  static int GetInternetLevel();

  // Replaces the system's answer (0, 1 or 2) for tests; an empty function restores it.
  static void SetStateSource(std::function<std::uint8_t()> source);
};
