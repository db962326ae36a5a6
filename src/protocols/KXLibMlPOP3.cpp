/*
 * Fetches a message's header and first body lines by handing the request straight to RetrieveTop.
 */
#include "protocols/KXLibMlPOP3.h"

bool TKXMlPOP3::RetrieveHeaderLines(int msgNum, int lines, TMlMessage& message) {
  return RetrieveTop(msgNum, lines, message);
}
