#pragma once
// Reading a message off a line source as a server sends it: the header lines up to the
// blank line, then the body up to the end line, split into MIME parts and decoded. The
// mail clients run these after their own fetch commands; tests and probes feed texts.

#include <string>
#include <string_view>

#include "protocols/MlMessage.h"
#include "protocols/MlStream.h"

// Reads header lines into `message.Headers` and calls ProcessHeaders. With an empty
// terminator a line "." or an empty line ends the header; otherwise only that line does
// (empty lines are skipped). Returns the line that ended the header.
std::string MlReceiveHeader(TMlLineSource& source, TMlMessage& message, std::string_view terminator = {});

// Reads the body up to `delimiter` into `message.Body` and its parts. Text parts are kept
// in memory, attachments go to new files named "Att..." in the program's private temporary
// folder (named by the program, never by the message).
void MlReceiveBody(TMlLineSource& source, TMlMessage& message, std::string_view delimiter = ".");

// A whole message file (as stored on disk) in the form a server sends it: lines that
// begin with "." get another one, and the end line "." follows.
std::string MlDotStuffed(std::string_view fileText);
