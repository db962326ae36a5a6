#pragma once
// The resource module: files and settings shared by the engine and every window. Its
// spam sound is written to the temporary folder as "Spam.wav" when the module is created,
// so that the sound can be played by file name at any time.

#include <string>
#include <vector>

#include "lib/KXResourcesEmbedded.h"

// Which interface language the windows show. The program carries one, "English"; the
// other is read from a language file only on the main window's language command.
struct TKXLanguageDispatcher {
  std::vector<std::string> Languages{"English", "Other"};
  std::string LangFile = "KXPKLanguage.sil";
  std::string ActiveLanguage;
};

class TdmResource {
 public:
  // Loads the built-in files and writes the spam sound; a failure to write it raises
  // (EOSError), which stops the start.
  TdmResource();
  TdmResource(const TdmResource&) = delete;
  TdmResource& operator=(const TdmResource&) = delete;

  // One item, "Quiet.WAV": the sound played for spam.
  TKXResourcesEmbedded kxrcembSound;
  // Two items, "KXMail.htm" and "KXMail.gif": the message viewer's loading page and picture.
  TKXResourcesEmbedded kxrcembAni;
  TKXLanguageDispatcher sildMail;

  // The temporary folder's "Spam.wav", which the spam sound plays.
  static std::string SpamSoundFile();
};

extern TdmResource* dmResource;
