#pragma once
// Notice sounds, played without waiting: a sound file by its name, or one of the desktop
// theme's event sounds by its name ("message-new-email", "dialog-information"). Every
// request is recorded (`Played`); in test mode nothing is played.
//
// Playing goes through the desktop's sound service (libcanberra), which mixes, caches and
// follows the user's sound theme and mute settings. A machine without a sound service, or a
// file that cannot be played, stays silent: a notice sound never stops the engine.

#include <string>
#include <vector>

struct TKXPlayedSound {
  enum class Kind { File, Theme };
  Kind Source = Kind::File;
  std::string Name;  // the file's path or the theme sound's name
};

class TKXSound {
 public:
  // Any thread. Returns at once.
  static void PlayFile(const std::string& path);
  static void PlayTheme(const std::string& eventName);

  // What was asked to play, oldest first.
  static std::vector<TKXPlayedSound> Played();
  static void ClearPlayed();
};
