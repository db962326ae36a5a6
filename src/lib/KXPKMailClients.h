#pragma once
// The user's mail programs: the desktop's applications that handle "mailto:" links (their
// desktop entries in $XDG_DATA_HOME/applications and $XDG_DATA_DIRS/applications), the
// default one from the "mimeapps.list" files, and the start of the chosen one, or of a
// command line of the user's own, when a processing run ends or on request.

#include <functional>
#include <string>
#include <vector>

#include "lib/KXLibRegEdit.h"
#include "platform/KXLaunch.h"

// One installed mail program.
struct TKXMailClient {
  std::string Id;                    // desktop file id, e.g. "mailer.desktop"
  std::string Name;                  // its name as the desktop shows it (the id when it has none)
  std::vector<std::string> Command;  // program and arguments, field codes removed; empty: cannot start
};

class TKXMailClients : public TKXLibRegEdit {
 public:
  // Reads the installed mail programs.
  TKXMailClients();

  // One line per program, in the order of `Entries`: its name, or "name=command" when it
  // has a start command.
  std::vector<std::string> Clients;
  // Position of the desktop's default mail program in Clients, -1 when none.
  int DefaultIndex = -1;

  const std::vector<TKXMailClient>& Entries() const { return entries_; }

  void SetClientIndex(int index) { clientIndex_ = index; }
  void SetUseSystemClient(bool flag) { useSystemClient_ = flag; }
  void SetCustomApp(std::string commandLine) { customApp_ = std::move(commandLine); }
  int ClientIndex() const { return clientIndex_; }
  bool UseSystemClient() const { return useSystemClient_; }
  const std::string& CustomApp() const { return customApp_; }

  // The program chosen at start-up from the stored "GeneralMailClientIndex": that index
  // when it is 0 or more, else the default program when it is past the first, else the
  // first program; -1 when there is none.
  int InitialClientIndex(int generalMailClientIndex) const;

  // Starts the chosen program, or the custom command line. A registered program that
  // cannot start is silent; a custom command line that cannot start reports one of the
  // error lines below through OnError.
  void Launch();
  std::function<void(const std::string& errorLine)> OnError;

  // The error line for a failed start ("" for a start, or a failure of no known kind).
  static std::string LaunchErrorText(TKXLaunchResult result);

 private:
  std::vector<TKXMailClient> entries_;
  int clientIndex_ = -1;
  bool useSystemClient_ = true;
  std::string customApp_;
};
