/*
 * Keeps a tree of named keys and typed values in one text file and gives TKXRegistry objects
 * access to it. The process shares one in-memory tree behind a mutex; an object holds just a root,
 * a path and its open flags, so a key is looked up afresh in the tree on each call. Reads go
 * through Read, which reloads the tree when the file's identity has changed. Changes go through
 * Modify, which also holds a lock between processes, refreshes, applies the change and writes the
 * whole file anew. Parse and Serialise turn the file's text into the tree and back.
 */
#include "platform/KXRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/KXFileUtil.h"
#include "platform/KXText.h"

namespace {

// Indexed by the numeric value of KXRootKey (see RootIndex), so the order must match that enum.
// The names also head the sections in the file: after a rename, sections stored under the old name
// would be passed over.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                                  "HKEY_CURRENT_CONFIG"};
// Must equal the number of names above, since loops over the roots index both arrays with it.
constexpr int kRootCount = 5;


// One named value. The type decides which of text and integer counts; an empty name is the key's
// default value, written as @ in the file.
struct Value {
  std::string name;
  TKXRegDataType type = TKXRegDataType::rdString;
  std::string text;          // string, expand string, binary bytes
  std::int32_t integer = 0;  // integer
};

// A node of the tree, owning its subkeys, so that erasing one frees the whole branch below it. The
// name keeps the case given at creation, while the map's folded name makes lookups blind to ASCII
// case.
struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by folded name, so listed sorted
  std::vector<Value> values;                            // in creation order

  // The pointer leads into the vector, so adding or erasing a value makes it invalid.
  Value* FindValue(std::string_view valueName) {
    for (auto& v : values)
      if (kx::SameTextAscii(v.name, valueName)) return &v;
    return nullptr;
  }
};

// Empty parts are dropped, so doubled, leading and trailing backslashes do not matter: "\A\\B\"
// gives A and B. An empty path gives no parts, which stands for the root key itself.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // When no backslash is left, end becomes the size and start goes one past it, which ends the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Key names go unescaped into the [path] lines, so a control character such as a line break would
// split the header; hence they are refused. Bytes from 0x80 up are allowed.
bool ValidKeyName(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return !name.empty();
}

// ---- text form ------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text) {
  // Backslash, quote and control characters are escaped so that a value stays on one line and
  // ParseQuoted gets the same bytes back. For example, byte 0x1B becomes \x1b. Bytes from 0x80 up
  // go out unchanged, which keeps UTF-8 text readable.
  constexpr std::string_view hex = kx::kHexLower;
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Takes both cases, though the writer uses lower case; -1 marks a character that is no hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(std::string_view line, size_t& pos, std::string& out) {
  // On failure, pos and out may already have moved or been filled in part, so callers must discard
  // both.
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end of the line has nothing to escape.
    if (pos >= line.size()) return false;
    char e = line[pos++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // Exactly two digits are taken: \x1b gives 1 * 16 + 11 = 27, and a digit after those two is
      // ordinary text.
      case 'x': {
        if (pos + 2 > line.size()) return false;
        int hi = HexDigit(line[pos]), lo = HexDigit(line[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        pos += 2;
        break;
      }
      default: return false;
    }
  }
  // The line ended before the closing quote.
  return false;
}

// Writes the key's header and values, then its subkeys with their full paths. A key without values
// still gets its header, otherwise it would be gone after the next load.
void WriteKey(std::string& out, const Key& key, const std::string& path) {
  out += '[';
  out += path;
  out += "]\n";
  constexpr std::string_view hex = kx::kHexLower;
  for (const auto& v : key.values) {
    // A value really named "@" is written in quotes, so it cannot be confused with the default
    // value.
    if (v.name.empty()) out += '@';
    else AppendQuoted(out, v.name);
    out += '=';
    switch (v.type) {
      case TKXRegDataType::rdString:
      // A value of unknown type is written as plain text and therefore comes back as rdString.
      case TKXRegDataType::rdUnknown:
        AppendQuoted(out, v.text);
        break;
      case TKXRegDataType::rdExpandString:
        out += "expand:";
        AppendQuoted(out, v.text);
        break;
      case TKXRegDataType::rdInteger: {
        char buffer[16];
        // Going through unsigned keeps negative numbers at eight digits: -1 becomes
        // dword:ffffffff. With the prefix and the closing zero that is 15 characters, which fits
        // the buffer.
        std::snprintf(buffer, sizeof buffer, "dword:%08x", static_cast<std::uint32_t>(v.integer));
        out += buffer;
        break;
      }
      case TKXRegDataType::rdBinary: {
        out += "hex:";
        for (size_t i = 0; i < v.text.size(); ++i) {
          unsigned char c = static_cast<unsigned char>(v.text[i]);
          if (i) out += ',';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        break;
      }
    }
    out += '\n';
  }
  out += '\n';
  for (const auto& [folded, sub] : key.subkeys) WriteKey(out, *sub, path + "\\" + sub->name);
}

// The whole store in memory. It does no locking itself; the shared instance is reached through
// Read and Modify, which hold the mutex.
struct Tree {
  Key roots[kRootCount];

  // The text is built from the tree alone, so comment lines and unreadable lines of a loaded file
  // do not return when it is written.
  std::string Serialise() const {
    std::string out = "; Tolvane Letterbell settings store\n\n";
    for (int r = 0; r < kRootCount; ++r) {
      const Key& root = roots[r];
      if (root.values.empty() && root.subkeys.empty()) continue;
      WriteKey(out, root, kRootNames[r]);
    }
    return out;
  }

  // Follows the parts down from the root; no parts gives the root itself, so that lookup cannot
  // fail. A missing part gives null, or with create an empty key that takes the case of this part.
  // Existing keys keep their own case. Callers that create must have checked the names.
  Key* Walk(int root, const std::vector<std::string>& parts, bool create) {
    Key* key = &roots[root];
    for (const auto& part : parts) {
      auto it = key->subkeys.find(kx::LowerAscii(part));
      if (it == key->subkeys.end()) {
        if (!create) return nullptr;
        auto sub = std::make_unique<Key>();
        sub->name = part;
        it = key->subkeys.emplace(kx::LowerAscii(part), std::move(sub)).first;
      }
      key = it->second.get();
    }
    return key;
  }

  // Reads one name=value line into the key and answers false, leaving the key as it was, when the
  // form is wrong. The line must not be empty, because its first character is looked at unchecked;
  // Parse sees to that.
  bool ParseValueLine(Key& key, std::string_view line) {
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
      return false;
    }
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    std::string_view rest = line.substr(pos);
    Value value;
    value.name = name;
    if (!rest.empty() && rest[0] == '"') {
      size_t p = 0;
      // The closing quote must end the line; text after it makes the line unreadable.
      if (!ParseQuoted(rest, p, value.text) || p != rest.size()) return false;
      value.type = TKXRegDataType::rdString;
    } else if (rest.substr(0, 7) == "expand:") {
      std::string_view q = rest.substr(7);
      size_t p = 0;
      if (!ParseQuoted(q, p, value.text) || p != q.size()) return false;
      value.type = TKXRegDataType::rdExpandString;
    } else if (rest.substr(0, 6) == "dword:") {
      std::string_view digits = rest.substr(6);
      // More than eight digits would overflow 32 bits. Fewer are accepted: dword:1f gives 1 * 16 +
      // 15 = 31.
      if (digits.empty() || digits.size() > 8) return false;
      std::uint32_t n = 0;
      for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return false;
        n = n * 16 + static_cast<std::uint32_t>(d);
      }
      value.type = TKXRegDataType::rdInteger;
      // Restores the sign: ffffffff becomes -1 again.
      value.integer = static_cast<std::int32_t>(n);
    } else if (rest.substr(0, 4) == "hex:") {
      std::string_view bytes = rest.substr(4);
      value.type = TKXRegDataType::rdBinary;
      // Pairs of digits separated by single commas: "0a,ff" gives two bytes. Nothing after "hex:"
      // is an empty binary value, while a trailing comma or a lone digit is an error.
      for (size_t i = 0; i < bytes.size();) {
        if (i + 2 > bytes.size()) return false;
        int hi = HexDigit(bytes[i]), lo = HexDigit(bytes[i + 1]);
        if (hi < 0 || lo < 0) return false;
        value.text += static_cast<char>(hi * 16 + lo);
        i += 2;
        if (i < bytes.size()) {
          if (bytes[i] != ',') return false;
          ++i;
          if (i == bytes.size()) return false;
        }
      }
    } else {
      return false;
    }
    // When a name occurs twice in a key the later line wins, but it keeps the place of the first.
    if (Value* existing = key.FindValue(value.name)) *existing = std::move(value);
    else key.values.push_back(std::move(value));
    return true;
  }

  // Lines that cannot be read are passed over; the rest of the file still counts.
  void Parse(std::string_view text) {
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      // Files with CR LF line ends are read too.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        // Forgetting the current key first means that the values below a bad header are passed
        // over instead of landing in the key before it.
        current = nullptr;
        if (line.size() < 2 || line.back() != ']') continue;
        std::vector<std::string> parts = SplitPath(line.substr(1, line.size() - 2));
        if (parts.empty()) continue;
        int root = -1;
        for (int r = 0; r < kRootCount; ++r)
          if (kx::SameTextAscii(parts[0], kRootNames[r])) root = r;
        if (root < 0) continue;
        parts.erase(parts.begin());
        if (!std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return ValidKeyName(p); })) continue;
        // A header that names an existing key continues it, so repeated sections are merged.
        current = Walk(root, parts, true);
        continue;
      }
      if (current) ParseValueLine(*current, line);
    }
  }
};

// ---- the shared store -----------------------------------------------------------------

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtimeSec = 0;
  long mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity Identify(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

// The one tree of the process together with what is known about its file. The mutex guards the
// other members, and functions ending in Locked expect it to be held.
struct Store {
  std::mutex mutex;
  std::string file;  // the file the tree was read from
  Tree tree;
  FileIdentity identity;
  bool loaded = false;
  bool unreadable = false;
  std::string unreadableReason;
  std::string overrideFile;
};

Store& S() {
  // Never deleted, so threads and static destructors that still run at program end find it intact.
  static Store* store = new Store;  // shared by every thread up to the process end
  return *store;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A path set through SetRegistryFile goes first. The environment is looked at afresh on each call,
// so a changed setting leads to another file at the next use.
std::string FileLocked(Store& s) {
  if (!s.overrideFile.empty()) return s.overrideFile;
  return kx::ConfigFolder() + "registry.txt";
}

// Brings the tree in line with the file when the file changed since it was read.
void RefreshLocked(Store& s) {
  std::string file = FileLocked(s);
  // Taken before reading: if the file changes in between, the stored identity is the older one and
  // the next use reads again.
  FileIdentity now = Identify(file);
  if (s.loaded && s.file == file && now == s.identity) return;
  s.file = file;
  s.tree = Tree();
  s.loaded = true;
  s.unreadable = false;
  s.identity = now;
  // A missing file is simply an empty store.
  if (!now.exists) return;
  try {
    std::string text = kx::ReadWholeFile(file);
    s.tree.Parse(text);
  } catch (const std::exception& error) {
    // Never overwrite a store we could not read: writes refuse until it can be read.
    s.unreadable = true;
    s.unreadableReason = error.what();
    // An existing file never equals this empty identity, so the next use tries to read it again.
    s.identity = FileIdentity();
  }
}

// Holds an exclusive lock on "<file>.lock" so that two processes never interleave their
// read-change-write cycles.
class FileLock {
 public:
  explicit FileLock(const std::string& file) {
    // Close-on-exec matters because a flock lasts as long as some copy of the descriptor is open;
    // a started program would otherwise keep the lock.
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, which is then taken up again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  int fd_ = -1;
};

// Runs `change` on the tree (freshly read) and writes the file. Answers what `change`
// answered; nothing is written when it answers false.
template <class Change>
bool Modify(Change change) {
  // The mutex is not recursive, so the change must not call Read, Modify or a TKXRegistry method
  // that uses them. It must also leave the tree untouched when it answers false, because the tree
  // stays in use without a write.
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string file = FileLocked(s);
  // For a bare file name rfind gives npos, and npos + 1 is 0, so the folder is empty and none is
  // created.
  std::string folder = file.substr(0, file.rfind('/') + 1);
  if (!folder.empty()) kx::ForceDirectories(folder, 0700);
  FileLock fileLock(file);
  // Must come after the file lock is taken: a tree read before it could lack what another process
  // has just written, and the write below would then undo that.
  RefreshLocked(s);
  if (s.unreadable) throw ERegistryException("The settings store cannot be read: " + s.unreadableReason);
  if (!change(s.tree)) return false;
  try {
    kx::WriteFileAtomic(s.file, s.tree.Serialise(), 0600);
  } catch (const std::exception& error) {
    s.loaded = false;  // re-read the file as it is before the next use
    throw ERegistryException(error.what());
  }
  // Takes note of our own write, so that the next use does not read the file again for it.
  s.identity = Identify(s.file);
  return true;
}

template <class Look>
auto Read(Look look) {
  // The result is returned by value, since the lock ends here and a pointer or reference into the
  // tree could dangle afterwards.
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  RefreshLocked(s);
  return look(s.tree);
}

std::string Quote(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

// ---- TKXRegistry ----------------------------------------------------------------------

void TKXRegistry::SetRootKey(KXRootKey root) {
  // The open path belongs to the old root and must not be carried over to the new one.
  CloseKey();
  root_ = root;
}

// A leading backslash makes the key absolute below the root; otherwise it is taken below the open
// key. With "A\B" open, "C" gives "A\B\C" and "\C" gives "C", while an empty key gives the open
// key itself.
std::string TKXRegistry::Resolve(std::string_view key) const {
  std::string joined;
  if (key.empty() || key[0] != '\\') joined = path_;
  joined += '\\';
  joined.append(key);
  std::string normal;
  for (const auto& part : SplitPath(joined)) {
    if (!normal.empty()) normal += '\\';
    normal += part;
  }
  return normal;
}

void TKXRegistry::CheckWritable() const {
  if (readOnly_) throw ERegistryException("The key \"" + path_ + "\" is open for reading only");
}

static int RootIndex(KXRootKey root) {
  int r = static_cast<int>(root);
  // The number indexes the root arrays, so a value outside 0 to 4 is refused here.
  if (r < 0 || r >= kRootCount) throw ERegistryException("Unknown root key");
  return r;
}

// Whether the key `parts` below root `root` exists.
static bool KeyPresent(int root, const std::vector<std::string>& parts) {
  return Read([&](Tree& t) { return t.Walk(root, parts, false) != nullptr; });
}

// Answers what `look` answers for the key at `path` below `rootKey`: it is handed the key,
// or null when there is none.
template <class Look>
static auto ReadKey(KXRootKey rootKey, const std::string& path, Look look) {
  int root = RootIndex(rootKey);
  std::vector<std::string> parts = SplitPath(path);
  return Read([&](Tree& t) { return look(t.Walk(root, parts, false)); });
}

// The value `name` of key `k`, which must exist and be of `type` (`what` names that type
// in the error).
static const Value& TypedValue(Key* k, std::string_view name, TKXRegDataType type, const char* what) {
  // The reference returned leads into the tree, so this is for use inside a ReadKey callback,
  // which copies the part it needs.
  Value* v = k ? k->FindValue(name) : nullptr;
  if (!v) throw ERegistryException("Value " + Quote(name) + " does not exist");
  if (v->type != type) throw ERegistryException("Value " + Quote(name) + " is not " + what);
  return *v;
}

bool TKXRegistry::OpenKey(std::string_view key, bool canCreate) {
  std::string path = Resolve(key);
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(path);
  bool exists = KeyPresent(root, parts);
  if (!exists) {
    // When opening fails, the key that was open before stays open.
    if (!canCreate) return false;
    // The path is already resolved; the leading backslash keeps CreateKey from putting the open
    // path in front again. With "A" open, "A\B" would otherwise become "A\A\B".
    if (!CreateKey("\\" + path)) return false;
  }
  path_ = path;
  open_ = true;
  readOnly_ = false;
  return true;
}

bool TKXRegistry::OpenKeyReadOnly(std::string_view key) {
  std::string path = Resolve(key);
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(path);
  if (!KeyPresent(root, parts)) return false;
  path_ = path;
  open_ = true;
  readOnly_ = true;
  return true;
}

// With an empty path, the value methods then work on the root key itself.
void TKXRegistry::CloseKey() noexcept {
  path_.clear();
  open_ = false;
  readOnly_ = false;
}

bool TKXRegistry::KeyExists(std::string_view key) {
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(Resolve(key));
  return KeyPresent(root, parts);
}

bool TKXRegistry::CreateKey(std::string_view key) {
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(Resolve(key));
  if (!std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return ValidKeyName(p); }))
    throw ERegistryException("Invalid key name \"" + std::string(key) + "\"");
  // Saves rewriting the file for a key that is there. Should another process create it after this
  // check, the walk below just finds it.
  if (KeyPresent(root, parts)) return true;
  Modify([&](Tree& t) { return t.Walk(root, parts, true) != nullptr; });
  return true;
}

bool TKXRegistry::DeleteKey(std::string_view key) {
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(Resolve(key));
  if (parts.empty()) return false;  // a root stays
  // The parent is needed because erasing its map entry frees the key with everything below it.
  // When the parent or key is missing, the answer is false and nothing is written.
  return Modify([&](Tree& t) {
    std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
    Key* parent = t.Walk(root, parentParts, false);
    if (!parent) return false;
    return parent->subkeys.erase(kx::LowerAscii(parts.back())) > 0;
  });
}

bool TKXRegistry::ValueExists(std::string_view name) {
  return ReadKey(root_, path_, [&](Key* k) { return k && k->FindValue(name) != nullptr; });
}

bool TKXRegistry::DeleteValue(std::string_view name) {
  CheckWritable();
  int root = RootIndex(root_);
  std::vector<std::string> parts = SplitPath(path_);
  return Modify([&](Tree& t) {
    Key* k = t.Walk(root, parts, false);
    if (!k) return false;
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](const Value& v) { return kx::SameTextAscii(v.name, name); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    return true;
  });
}

// A missing key or value gives rdUnknown instead of an exception.
TKXRegDataType TKXRegistry::GetDataType(std::string_view name) {
  return ReadKey(root_, path_, [&](Key* k) {
    Value* v = k ? k->FindValue(name) : nullptr;
    return v ? v->type : TKXRegDataType::rdUnknown;
  });
}

// Unlike the integer and binary reads, a missing value gives an empty text; a value of another
// type still throws. Expandable text comes back as stored, with nothing expanded.
std::string TKXRegistry::ReadString(std::string_view name) {
  return ReadKey(root_, path_, [&](Key* k) {
    Value* v = k ? k->FindValue(name) : nullptr;
    if (!v) return std::string();
    if (v->type != TKXRegDataType::rdString && v->type != TKXRegDataType::rdExpandString)
      throw ERegistryException("Value " + Quote(name) + " is not a text");
    return v->text;
  });
}

std::int32_t TKXRegistry::ReadInteger(std::string_view name) {
  return ReadKey(root_, path_,
                 [&](Key* k) { return TypedValue(k, name, TKXRegDataType::rdInteger, "an integer").integer; });
}

// Any number but 0 counts as true; a missing or non-integer value throws as in ReadInteger.
bool TKXRegistry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

std::string TKXRegistry::ReadBinaryData(std::string_view name) {
  return ReadKey(root_, path_,
                 [&](Key* k) { return TypedValue(k, name, TKXRegDataType::rdBinary, "binary data").text; });
}

namespace {

// A text, expandable text or binary value.
Value TextValue(TKXRegDataType type, std::string_view text) {
  Value v;
  v.type = type;
  v.text = std::string(text);
  return v;
}

// Creates or replaces a value, its type included, so writing an integer over a text turns it into
// an integer. A replaced value keeps its place in the key.
void Put(KXRootKey rootKey, const std::string& path, std::string_view name, Value value) {
  int root = static_cast<int>(rootKey);
  std::vector<std::string> parts = SplitPath(path);
  value.name = std::string(name);
  Modify([&](Tree& t) {
    // A key deleted meanwhile (by another object or process) comes back with the value.
    Key* k = t.Walk(root, parts, true);
    if (Value* existing = k->FindValue(name)) {
      std::string keepName = existing->name;  // a value keeps the case it was created with
      *existing = value;
      existing->name = keepName;
    } else {
      k->values.push_back(value);
    }
    return true;
  });
}

}  // namespace

void TKXRegistry::WriteString(std::string_view name, std::string_view value) {
  CheckWritable();
  Put(root_, path_, name, TextValue(TKXRegDataType::rdString, value));
}

void TKXRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  CheckWritable();
  Put(root_, path_, name, TextValue(TKXRegDataType::rdExpandString, value));
}

void TKXRegistry::WriteInteger(std::string_view name, std::int32_t value) {
  CheckWritable();
  Value v;
  v.type = TKXRegDataType::rdInteger;
  v.integer = value;
  Put(root_, path_, name, std::move(v));
}

// Stored as the integer 1 or 0; there is no separate type for it in the file.
void TKXRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

void TKXRegistry::WriteBinaryData(std::string_view name, std::string_view bytes) {
  CheckWritable();
  Put(root_, path_, name, TextValue(TKXRegDataType::rdBinary, bytes));
}

// Names come in the case they were created with but sorted by their lower-case form. A missing key
// gives an empty list.
std::vector<std::string> TKXRegistry::GetKeyNames() {
  return ReadKey(root_, path_, [&](Key* k) {
    std::vector<std::string> names;
    if (k)
      for (const auto& [folded, sub] : k->subkeys) names.push_back(sub->name);
    return names;
  });
}

// Names come in creation order, with an empty name standing for the default value.
std::vector<std::string> TKXRegistry::GetValueNames() {
  return ReadKey(root_, path_, [&](Key* k) {
    std::vector<std::string> names;
    if (k)
      for (const auto& v : k->values) names.push_back(v.name);
    return names;
  });
}

bool TKXRegistry::HasSubKeys() {
  return ReadKey(root_, path_, [&](Key* k) { return k && !k->subkeys.empty(); });
}

namespace kx {

// The program's own variable is used as it stands. Otherwise the folder lies below
// XDG_CONFIG_HOME, or below .config in the home folder when that is unset or not an absolute path.
// The result ends in a slash, so a file name can be appended directly.
std::string ConfigFolder() {
  std::string own = Env("LETTERBELL_CONFIG_HOME");
  std::string folder;
  if (!own.empty()) {
    folder = own;
  } else {
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty() || base[0] != '/') {
      std::string home = Env("HOME");
      // Without HOME the path is relative to the working directory.
      base = (home.empty() ? std::string(".") : home) + "/.config";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    folder = base + "/TolvaneLetterbell";
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string RegistryFile() {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return FileLocked(s);
}

// An empty path goes back to the default file. Clearing loaded makes the next use read the chosen
// file even if its path and identity are unchanged.
void SetRegistryFile(const std::string& path) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overrideFile = path;
  s.loaded = false;
}

// Works on a tree of its own, so neither the shared store nor its lock is involved. Subkeys come
// out sorted, repeated sections merged, and comments and unreadable lines left out.
std::string NormaliseRegistryText(std::string_view text) {
  Tree tree;
  tree.Parse(text);
  return tree.Serialise();
}

}  // namespace kx
