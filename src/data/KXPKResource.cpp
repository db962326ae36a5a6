/*
 * Fills the embedded-file lists with resource paths and copies the spam sound out to a real file.
 */
#include "data/KXPKResource.h"

#include <QtGlobal>

#include "lib/KXLibSys.h"

// The files are compiled into this library; a static library must register them itself.
static void InitResourceFiles() { Q_INIT_RESOURCE(KXPKResource); }

TdmResource* dmResource = nullptr;

TdmResource::TdmResource() {
  // Has to run before anything reads a ":/" path, or Qt would not find the files.
  InitResourceFiles();
  kxrcembSound.Resources().Add().SetResourcePath(":/letterbell/resource/Quiet.WAV");
  kxrcembAni.Resources().Add().SetResourcePath(":/letterbell/resource/KXMail.htm");
  kxrcembAni.Resources().Add().SetResourcePath(":/letterbell/resource/KXMail.gif");

  // Item 0 is Quiet.WAV, added just above.
  kxrcembSound.Resources().GetItem(0).SaveToFile(SpamSoundFile());
  sildMail.LangFile.clear();
  sildMail.ActiveLanguage = sildMail.Languages.front();
}

std::string TdmResource::SpamSoundFile() { return TKXLibSys::GetTempFolder() + "Spam.wav"; }
