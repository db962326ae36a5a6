/*
 * Logs each requested sound, then passes it to the session's PlaySound hook unless test mode is
 * on. File and theme sounds take the same path and differ only in their kind.
 */
#include "platform/desktop/KXSound.h"

#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<TKXPlayedSound> played;
};

State& St() {
  static State* state = new State;  // sounds may still be asked for while the process ends
  return *state;
}

void Play(TKXPlayedSound::Kind kind, const std::string& name) {
  {
    State& st = St();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.played.push_back(TKXPlayedSound{kind, name});
  }
  // An empty name is logged but not played. The log's lock is already released here, so playing
  // does not hold up readers of the log.
  if (kx::desktop::TestMode() || name.empty()) return;
  if (auto play = kx::desktop::TheSession().PlaySound) play(kind == TKXPlayedSound::Kind::File, name);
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
