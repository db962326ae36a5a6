#include "platform/desktop/KXSound.h"

#include <canberra.h>

#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<TKXPlayedSound> played;
  ca_context* context = nullptr;
  bool contextTried = false;
  uint32_t nextId = 1;
};

State& St() {
  static State* state = new State;  // sounds may still be asked for while the process ends
  return *state;
}

// The sound service's context, made at the first sound; nullptr when there is none. Called
// with the state's mutex held.
ca_context* Context(State& st) {
  if (!st.contextTried) {
    st.contextTried = true;
    ca_context* context = nullptr;
    if (ca_context_create(&context) == CA_SUCCESS) {
      ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Tolvane Letterbell", nullptr);
      st.context = context;
    }
  }
  return st.context;
}

void Play(TKXPlayedSound::Kind kind, const std::string& name) {
  State& st = St();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.played.push_back(TKXPlayedSound{kind, name});
  if (kx::desktop::TestMode() || name.empty()) return;
  ca_context* context = Context(st);
  if (!context) return;
  // ca_context_play hands the sound to the service and returns; errors mean silence.
  if (kind == TKXPlayedSound::Kind::File) {
    ca_context_play(context, st.nextId++, CA_PROP_MEDIA_FILENAME, name.c_str(), nullptr);
  } else {
    ca_context_play(context, st.nextId++, CA_PROP_EVENT_ID, name.c_str(), nullptr);
  }
}

}  // namespace

void TKXSound::PlayFile(const std::string& path) { Play(TKXPlayedSound::Kind::File, path); }

void TKXSound::PlayTheme(const std::string& eventName) { Play(TKXPlayedSound::Kind::Theme, eventName); }

std::vector<TKXPlayedSound> TKXSound::Played() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().played;
}

void TKXSound::ClearPlayed() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().played.clear();
}
