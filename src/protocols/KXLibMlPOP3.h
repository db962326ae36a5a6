#pragma once
// The POP3 client of the account worker: the plain client plus the header fetch that also
// takes the first body lines (for a message whose header gave no Message-ID).

#include "protocols/MlPOP3.h"

class TKXMlPOP3 : public TMlPOP3 {
 public:
  // TOP n m: the header and the first m body lines, all into message.Headers.
  bool RetrieveHeaderLines(int msgNum, int lines, TMlMessage& message);
};
