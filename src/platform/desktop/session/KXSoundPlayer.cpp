// Sounds through the desktop's sound service (libcanberra), which mixes, caches and follows
// the user's sound theme and mute settings. No service, or a file that cannot be played,
// means silence.

#include <canberra.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/desktop/KXDesktop.h"

namespace {

struct Player {
  std::mutex mutex;
  ca_context* context = nullptr;
  bool contextTried = false;
  uint32_t nextId = 1;
};

Player& ThePlayer() {
  static Player* player = new Player;  // sounds may still be asked for while the process ends
  return *player;
}

// The sound service's context, made at the first sound; nullptr when there is none. Called
// with the player's mutex held.
ca_context* Context(Player& player) {
  if (!player.contextTried) {
    player.contextTried = true;
    ca_context* context = nullptr;
    if (ca_context_create(&context) == CA_SUCCESS) {
      ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Tolvane Letterbell", nullptr);
      player.context = context;
    }
  }
  return player.context;
}

void Play(bool isFile, const std::string& name) {
  Player& player = ThePlayer();
  std::lock_guard<std::mutex> lock(player.mutex);
  ca_context* context = Context(player);
  if (!context) return;
  // ca_context_play hands the sound to the service and returns; errors mean silence.
  ca_context_play(context, player.nextId++, isFile ? CA_PROP_MEDIA_FILENAME : CA_PROP_EVENT_ID, name.c_str(),
                  nullptr);
}

[[maybe_unused]] const bool installed = [] {
  kx::desktop::TheSession().PlaySound = &Play;
  return true;
}();

}  // namespace
