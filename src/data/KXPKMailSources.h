#pragma once
// Accounts of other mail programs on this machine, for the account import.
//
// Two sources are read, both plain files in the user's home:
//  - the Mozilla-family mail programs: "profiles.ini" lists the profiles, each profile's
//    "prefs.js" holds user_pref("name", value); lines; the accounts are
//    mail.accountmanager.accounts, mail.account.*, mail.server.*, mail.identity.* and
//    mail.smtpserver.*;
//  - Evolution: one key file per source in ~/.config/evolution/sources/ ("<uid>.source"),
//    a mail account source naming its identity source, which names its transport source.
//
// Every account found is handed on as the values an account import reads by name
// ("Account Name", "SMTP Display Name", "SMTP Email Address", "POP3 Server" or
// "IMAP Server", "POP3 User Name" or "IMAP User Name", "IMAP Root Folder",
// "IMAP Poll All Folders", "SMTP Server", "SMTP User Name", "SMTP Use Sicily").
// Passwords are never read. Files are outside input: whatever they hold, a parser only
// answers fewer accounts, never fails.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/KXPKCurrentAccount.h"

struct TKXImportedAccount {
  std::map<std::string, std::string> Texts;
  std::map<std::string, bool> Flags;
  std::map<std::string, std::int64_t> Integers;
  int IncomingProtocol = ipPOP3;  // ipPOP3 or ipIMAP

  // Each answers whether the value exists and, when it does, sets `out`.
  bool ReadText(const std::string& name, std::string& out) const;
  bool ReadFlag(const std::string& name, bool& out) const;
  bool ReadInteger(const std::string& name, std::int64_t& out) const;
  std::string Text(const std::string& name) const;
};

// ---- Mozilla-family profiles ------------------------------------------------------------
// The user_pref lines of a prefs.js text: name to value, strings unescaped, numbers and
// true/false as their text. Anything else on a line is passed over.
std::map<std::string, std::string> KXParseMozillaPrefs(std::string_view text);
// The POP3 and IMAP accounts of one profile's preferences, in the account manager's order.
std::vector<TKXImportedAccount> KXMozillaAccounts(const std::map<std::string, std::string>& prefs);
// The profile folders that a profiles.ini text in `baseFolder` names ("Path=", relative to
// the base unless "IsRelative=0"), in the file's order.
std::vector<std::string> KXMozillaProfileFolders(std::string_view profilesIni, const std::string& baseFolder);
// Every account of every profile under the program folders of the home (.thunderbird,
// .icedove, .mozilla-thunderbird, .mozilla/seamonkey, .var/app/org.mozilla.Thunderbird/.thunderbird,
// snap/thunderbird/common/.thunderbird).
std::vector<TKXImportedAccount> KXReadMozillaAccounts(const std::string& home);

// ---- Evolution --------------------------------------------------------------------------
// A key file: group to key to value (the untranslated keys; comments and lines outside a
// group are passed over; escapes \s \n \t \r \\ are undone).
using TKXKeyFile = std::map<std::string, std::map<std::string, std::string>>;
TKXKeyFile KXParseKeyFile(std::string_view text);
// The POP3 and IMAP accounts among the sources (uid to key file), in uid order.
std::vector<TKXImportedAccount> KXEvolutionAccounts(const std::map<std::string, TKXKeyFile>& sources);
// Every account in <configHome>/evolution/sources/ (configHome: $XDG_CONFIG_HOME or
// <home>/.config).
std::vector<TKXImportedAccount> KXReadEvolutionAccounts(const std::string& configHome);
