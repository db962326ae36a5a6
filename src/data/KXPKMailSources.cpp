/*
 * Turns the settings files of other mail programs into lists of account values under the names the
 * import reads. Both sources go the same way: a reader finds the files and loads them through one
 * guarded helper, a parser turns their text into maps, and a builder follows keys from account to
 * identity to outgoing server. The parsers and builders touch no files, so they work on text or
 * maps alone. A missing file or broken line yields an empty text or a skipped entry, and the
 * builders leave out values they do not find.
 */
#include "data/KXPKMailSources.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/KXText.h"

namespace {

// Blanks, tabs and a line's carriage return around a text go.
std::string_view TrimLine(std::string_view s) { return kx::TrimAllOf(" \t\r", s); }

// Files bigger than this are not preferences or sources of a mail program.
constexpr std::uintmax_t kMaxSourceFile = 16u << 20;

// A path that is missing, not a regular file, too big or unreadable gives an empty text, which the
// parsers take as having no entries. Callers therefore need no error path of their own.
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The limit is 16 * 1048576 = 16777216 bytes; a file of exactly that size is still read. The
  // size is checked before the whole file is copied into memory.
  if (ec || size > kMaxSourceFile) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Items are trimmed and empty ones dropped, so "a, ,b," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = TrimLine(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    // For the last item comma equals the text's size, so start moves one past it and the loop
    // ends.
    start = comma + 1;
  }
  return out;
}

// The first byte carries the length and the top bits, each later byte six more bits. For 0x20AC
// the third branch gives E2 (0xE0 | 2), 82 (0x80 | 2) and AC (0x80 | 0x2C).
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The -1 for any other character lets the caller reject a malformed escape instead of reading it
// as a digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JavaScript string literal at `pos` (on its quote); false when it does not close.
bool ReadJsString(std::string_view s, size_t& pos, std::string& out) {
  // The caller must have checked that pos is inside the text. On success pos ends just behind the
  // closing quote, where the caller goes on parsing.
  const char quote = s[pos++];
  out.clear();
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == quote) return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= s.size()) return false;
    const char e = s[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        // All four digits must be there before any is read; a text cut off inside the escape fails
        // as a whole.
        if (pos + 4 > s.size()) return false;
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = HexValue(s[pos + i]);
          if (h < 0) return false;
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        pos += 4;
        // A lone surrogate half becomes the replacement character.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      // Any other escaped character stands for itself, which covers the backslash and both quotes;
      // an escaped quote does not end the string.
      default: out += e; break;
    }
  }
  return false;
}

const std::string* Find(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// "SMTP Use Sicily": 0 no authentication, 2 authentication with the incoming log-on,
// 3 authentication with a log-on of its own.
std::int64_t SicilyValue(const std::string& smtpUser, const std::string& incomingUser) {
  if (smtpUser.empty()) return 0;
  // The names are compared exactly, case included: "ann" against "ann" gives 2, "ann" against
  // "Ann" gives 3.
  return smtpUser == incomingUser ? 2 : 3;
}

}  // namespace

bool TKXImportedAccount::ReadText(const std::string& name, std::string& out) const {
  const auto it = Texts.find(name);
  if (it == Texts.end()) return false;
  out = it->second;
  return true;
}

bool TKXImportedAccount::ReadFlag(const std::string& name, bool& out) const {
  const auto it = Flags.find(name);
  if (it == Flags.end()) return false;
  out = it->second;
  return true;
}

bool TKXImportedAccount::ReadInteger(const std::string& name, std::int64_t& out) const {
  const auto it = Integers.find(name);
  if (it == Integers.end()) return false;
  out = it->second;
  return true;
}

// The result of ReadText can be ignored because out starts empty and stays so for a missing name.
// A caller that must tell a missing value from an empty one needs ReadText itself.
std::string TKXImportedAccount::Text(const std::string& name) const {
  std::string out;
  ReadText(name, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Mozilla-family profiles

std::map<std::string, std::string> KXParseMozillaPrefs(std::string_view text) {
  // Works line by line: each step that does not find what it expects drops that line only, and a
  // pair is stored only after its closing parenthesis was seen.
  std::map<std::string, std::string> prefs;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = TrimLine(text.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    constexpr std::string_view kCall = "user_pref(";
    // The call must open the trimmed line, so a line commented out with slashes does not count.
    if (line.substr(0, kCall.size()) != kCall) continue;
    size_t pos = kCall.size();
    auto skipSpaces = [&] {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    };
    skipSpaces();
    if (pos >= line.size() || (line[pos] != '"' && line[pos] != '\'')) continue;
    std::string name;
    if (!ReadJsString(line, pos, name)) continue;
    skipSpaces();
    if (pos >= line.size() || line[pos] != ',') continue;
    ++pos;
    skipSpaces();
    if (pos >= line.size()) continue;
    std::string value;
    if (line[pos] == '"' || line[pos] == '\'') {
      if (!ReadJsString(line, pos, value)) continue;
    } else {
      // An unquoted value runs to the first closing parenthesis: from "user_pref("x", 587);" the
      // text "587" is kept.
      const size_t close = line.find(')', pos);
      if (close == std::string_view::npos) continue;
      value = std::string(TrimLine(line.substr(pos, close - pos)));
      // Leaves pos on the parenthesis, so the check below serves quoted and unquoted values alike.
      pos = close;
    }
    skipSpaces();
    if (pos >= line.size() || line[pos] != ')') continue;
    // A name that occurs again replaces the earlier value, so the last line wins.
    prefs[name] = std::move(value);
  }
  return prefs;
}

// Follows names through the flat map: the account list gives a key, the key names a server and
// identities, and the identity may name an outgoing server. Only a missing server or an
// unsupported type drops the account; other gaps just leave values out.
std::vector<TKXImportedAccount> KXMozillaAccounts(const std::map<std::string, std::string>& prefs) {
  std::vector<TKXImportedAccount> accounts;
  const std::string* list = Find(prefs, "mail.accountmanager.accounts");
  if (!list) return accounts;
  std::set<std::string> seen;
  for (const std::string& key : SplitList(*list)) {
    // A key listed twice would otherwise import the same account twice.
    if (!seen.insert(key).second) continue;
    const std::string* server = Find(prefs, "mail.account." + key + ".server");
    if (!server || server->empty()) continue;
    // With the key "account1" and the server value "server1", the names looked up below start with
    // "mail.server.server1.".
    const std::string sp = "mail.server." + *server + ".";
    const std::string* type = Find(prefs, sp + "type");
    if (!type || (*type != "pop3" && *type != "imap")) continue;
    const bool imap = *type == "imap";
    const std::string kind = imap ? "IMAP" : "POP3";
    TKXImportedAccount a;
    a.IncomingProtocol = imap ? ipIMAP : ipPOP3;
    if (const std::string* v = Find(prefs, sp + "name")) a.Texts["Account Name"] = *v;
    if (const std::string* v = Find(prefs, sp + "hostname")) a.Texts[kind + " Server"] = *v;
    // Kept beyond the lookup because the outgoing log-on is compared with it further down.
    std::string incomingUser;
    if (const std::string* v = Find(prefs, sp + "userName")) {
      incomingUser = *v;
      a.Texts[kind + " User Name"] = *v;
    }
    if (imap) {
      if (const std::string* v = Find(prefs, sp + "server_sub_directory")) a.Texts["IMAP Root Folder"] = *v;
      if (const std::string* v = Find(prefs, sp + "check_all_folders_for_new"))
        a.Flags["IMAP Poll All Folders"] = *v == "true";
    }
    // The first identity of the account gives the address, the display name and the
    // outgoing server (its own, else the program's default one).
    std::string identity;
    if (const std::string* ids = Find(prefs, "mail.account." + key + ".identities")) {
      const std::vector<std::string> idList = SplitList(*ids);
      if (!idList.empty()) identity = idList.front();
    }
    std::string smtpKey;
    if (!identity.empty()) {
      const std::string ip = "mail.identity." + identity + ".";
      if (const std::string* v = Find(prefs, ip + "useremail")) a.Texts["SMTP Email Address"] = *v;
      if (const std::string* v = Find(prefs, ip + "fullName")) a.Texts["SMTP Display Name"] = *v;
      if (const std::string* v = Find(prefs, ip + "smtpServer")) smtpKey = *v;
    }
    // Also reached when the account has no identity at all, so such an account can still get an
    // outgoing server.
    if (smtpKey.empty()) {
      if (const std::string* v = Find(prefs, "mail.smtp.defaultserver")) smtpKey = *v;
    }
    if (!smtpKey.empty()) {
      const std::string tp = "mail.smtpserver." + smtpKey + ".";
      if (const std::string* v = Find(prefs, tp + "hostname")) a.Texts["SMTP Server"] = *v;
      std::string smtpUser;
      if (const std::string* v = Find(prefs, tp + "username")) {
        smtpUser = *v;
        a.Texts["SMTP User Name"] = *v;
      }
      // Set whenever an outgoing server key is known, even without a user name; the value is then
      // 0. With no key the integer is absent, which ReadInteger reports as false.
      a.Integers["SMTP Use Sicily"] = SicilyValue(smtpUser, incomingUser);
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

std::vector<std::string> KXMozillaProfileFolders(std::string_view profilesIni, const std::string& baseFolder) {
  std::vector<std::string> folders;
  std::string path;
  bool relative = true;
  bool inProfile = false;
  // Finishes the section read so far and resets its values, so that one section's path or relative
  // flag cannot leak into the next.
  auto flush = [&] {
    if (inProfile && !path.empty()) {
      std::string folder = relative ? (std::filesystem::path(baseFolder) / path).string() : path;
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
    path.clear();
    relative = true;
  };
  size_t lineStart = 0;
  while (lineStart <= profilesIni.size()) {
    size_t lineEnd = profilesIni.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = profilesIni.size();
    const std::string_view line = TrimLine(profilesIni.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    if (!line.empty() && line.front() == '[') {
      // Must come before inProfile changes, since flush still needs to know whether the section
      // just ended was a profile.
      flush();
      // "[Profile0]" passes this test and "[General]" does not; a path in any other section is
      // dropped by flush.
      inProfile = line.substr(0, 8) == "[Profile";
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimLine(line.substr(0, eq));
    const std::string_view value = TrimLine(line.substr(eq + 1));
    if (key == "Path") path = std::string(value);
    else if (key == "IsRelative") relative = value != "0";
  }
  // No header follows the last section, so it is finished here.
  flush();
  return folders;
}

std::vector<TKXImportedAccount> KXReadMozillaAccounts(const std::string& home) {
  std::vector<TKXImportedAccount> accounts;
  const char* programFolders[] = {".thunderbird", ".icedove", ".mozilla-thunderbird", ".mozilla/seamonkey",
                                  ".var/app/org.mozilla.Thunderbird/.thunderbird", "snap/thunderbird/common/.thunderbird"};
  // Shared by all program folders: when two of them lead to the same profile, for example through
  // a symbolic link, its accounts are taken once.
  std::set<std::string> profilesRead;
  for (const char* program : programFolders) {
    const std::filesystem::path base = std::filesystem::path(home) / program;
    const std::string ini = ReadSmallFile(base / "profiles.ini");
    for (const std::string& folder : KXMozillaProfileFolders(ini, base.string())) {
      std::error_code ec;
      const std::string key = std::filesystem::weakly_canonical(folder, ec).string();
      // When the path cannot be resolved, the folder's own text serves as the key. The empty key
      // would make every such folder after the first look already read.
      if (!profilesRead.insert(ec ? folder : key).second) continue;
      std::vector<TKXImportedAccount> found =
          KXMozillaAccounts(KXParseMozillaPrefs(ReadSmallFile(std::filesystem::path(folder) / "prefs.js")));
      for (auto& a : found) accounts.push_back(std::move(a));
    }
  }
  return accounts;
}

// ---------------------------------------------------------------------------------------------
// Evolution

TKXKeyFile KXParseKeyFile(std::string_view text) {
  TKXKeyFile file;
  // Points into file; this stays valid while groups are added, because std::map does not move its
  // elements.
  std::map<std::string, std::string>* group = nullptr;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = TrimLine(text.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without its closing bracket clears the group, so the lines below it are skipped
      // until the next good header. A repeated header continues the group it named before.
      group = close == std::string_view::npos ? nullptr : &file[std::string(line.substr(1, close - 1))];
      continue;
    }
    if (!group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimLine(line.substr(0, eq));
    // Translated keys ("Name[de]") are not what the import reads.
    if (key.empty() || key.find('[') != std::string_view::npos) continue;
    // Trimming comes before the escapes are undone, so a blank written as \s at either end
    // survives: "\sHome" becomes " Home".
    const std::string_view raw = TrimLine(line.substr(eq + 1));
    std::string value;
    value.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        value += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case 's': value += ' '; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: value += raw[i]; break;
      }
    }
    (*group)[std::string(key)] = std::move(value);
  }
  return file;
}

namespace {

// Answers nullptr when the source, the group or the key is missing, so a uid that refers to no
// loaded source is simply a value not found.
const std::string* KeyValue(const std::map<std::string, TKXKeyFile>& sources, const std::string& uid,
                            const std::string& group, const std::string& key) {
  const auto s = sources.find(uid);
  if (s == sources.end()) return nullptr;
  const auto g = s->second.find(group);
  if (g == s->second.end()) return nullptr;
  return Find(g->second, key);
}

}  // namespace

// Goes through every source but starts an account only at those with an incoming mail backend;
// identity and transport sources are reached through the uids these name.
std::vector<TKXImportedAccount> KXEvolutionAccounts(const std::map<std::string, TKXKeyFile>& sources) {
  std::vector<TKXImportedAccount> accounts;
  for (const auto& [uid, file] : sources) {
    const std::string* backend = KeyValue(sources, uid, "Mail Account", "BackendName");
    if (!backend || (*backend != "pop" && *backend != "imapx" && *backend != "imap")) continue;
    // Only the exact text "false" leaves the account out; a source without the key counts as
    // enabled.
    if (const std::string* enabled = KeyValue(sources, uid, "Data Source", "Enabled"); enabled && *enabled == "false")
      continue;
    const bool imap = *backend != "pop";
    const std::string kind = imap ? "IMAP" : "POP3";
    TKXImportedAccount a;
    a.IncomingProtocol = imap ? ipIMAP : ipPOP3;
    if (const std::string* v = KeyValue(sources, uid, "Data Source", "DisplayName")) a.Texts["Account Name"] = *v;
    if (const std::string* v = KeyValue(sources, uid, "Authentication", "Host")) a.Texts[kind + " Server"] = *v;
    std::string incomingUser;
    if (const std::string* v = KeyValue(sources, uid, "Authentication", "User")) {
      incomingUser = *v;
      a.Texts[kind + " User Name"] = *v;
    }
    std::string identity;
    if (const std::string* v = KeyValue(sources, uid, "Mail Account", "IdentityUid")) identity = *v;
    std::string transport;
    if (!identity.empty()) {
      if (const std::string* v = KeyValue(sources, identity, "Mail Identity", "Address"))
        a.Texts["SMTP Email Address"] = *v;
      if (const std::string* v = KeyValue(sources, identity, "Mail Identity", "Name")) a.Texts["SMTP Display Name"] = *v;
      // The transport is named by the identity source, not by the account, so an account without
      // an identity gets no outgoing values.
      if (const std::string* v = KeyValue(sources, identity, "Mail Submission", "TransportUid")) transport = *v;
    }
    if (!transport.empty()) {
      const std::string* tb = KeyValue(sources, transport, "Mail Transport", "BackendName");
      // Host and user are taken only from an SMTP transport; with any other kind the account is
      // still imported, without outgoing server values.
      if (tb && *tb == "smtp") {
        if (const std::string* v = KeyValue(sources, transport, "Authentication", "Host")) a.Texts["SMTP Server"] = *v;
        std::string smtpUser;
        if (const std::string* v = KeyValue(sources, transport, "Authentication", "User")) {
          smtpUser = *v;
          a.Texts["SMTP User Name"] = *v;
        }
        a.Integers["SMTP Use Sicily"] = SicilyValue(smtpUser, incomingUser);
      }
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

// Loads all sources before building any account, because an account may refer to a source that the
// directory lists later.
std::vector<TKXImportedAccount> KXReadEvolutionAccounts(const std::string& configHome) {
  std::map<std::string, TKXKeyFile> sources;
  const std::filesystem::path folder = std::filesystem::path(configHome) / "evolution" / "sources";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  size_t count = 0;
  // A folder that cannot be opened sets ec, so the loop never starts; an error while stepping ends
  // it and keeps what was read. The limit counts every directory entry, not just the source files.
  for (; !ec && it != end && count < 10000; it.increment(ec), ++count) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".source") continue;
    // The file name without its extension is the uid: "abc.source" is stored as "abc", the form in
    // which other sources refer to it.
    sources[path.stem().string()] = KXParseKeyFile(ReadSmallFile(path));
  }
  return KXEvolutionAccounts(sources);
}
