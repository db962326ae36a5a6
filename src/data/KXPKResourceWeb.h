#pragma once
// The built-in pages of the update viewer, written into its work folder when no newer
// pages have been fetched. The first file is the main page.

#include "lib/KXResourcesEmbedded.h"

class TdmResourceWeb {
 public:
  TdmResourceWeb();
  TdmResourceWeb(const TdmResourceWeb&) = delete;
  TdmResourceWeb& operator=(const TdmResourceWeb&) = delete;

  // "KXUpdate.htm" (the main page), "content.css", "KXPostkeeper.jpg".
  TKXResourcesEmbedded kxrcembContent;

  // The application code the built-in pages belong to: the same code as the update service
  // and its viewer, so that all three use one work folder.
  static constexpr const char* kApplicationCode = "KXPK1000EN";
};

extern TdmResourceWeb* dmResourceWeb;
