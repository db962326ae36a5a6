/*
 * Holds the tables a message is judged by (addresses, domains, block-list servers, clean
 * addresses, stamps and filters) and answers questions on them, with a lock for each group of
 * tables. The constructor defines the tables, binds the field pointers and then loads or creates
 * the content, in that order, since the later steps work through those pointers. Filters are
 * evaluated from flat arrays: a change to a filter table raises a flag, and the next ApplyFilters
 * call compiles the rows anew. The text cache beside it prepares a message's texts on demand and
 * rules out most words before a real search. Block-list servers reach their readers through a
 * separate copy, renewed by CloneRBLServers. CloseTables ends it all table by table and reports
 * the first error at the end.
 */
#include "data/KXPKDataAntiSpam.h"

#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "platform/KXAppState.h"
#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "protocols/MlHeaderList.h"
#include "protocols/MlMessage.h"

// The program's own mail domain, listed as a friend on a new domain list. A build may
// set its real one with -DLETTERBELL_OWN_MAIL_DOMAIN="...".
#ifndef LETTERBELL_OWN_MAIL_DOMAIN
#define LETTERBELL_OWN_MAIL_DOMAIN "tolvane.example"
#endif

TdmAntiSpam* dmAntiSpam = nullptr;

namespace {

// Built-in block-list servers: read in descending usefulness; those scoring above 216 are
// switched on. The zones are public lists; DomainCheck and Comment are kept for reference
// only.
struct DefaultServer {
  // Becomes the RBLServer key, which is unique without regard to letter case and 50 characters
  // wide, so a zone can be listed once.
  const char* Zone;
  const char* Name;
  // One or more answer addresses joined with semicolons; the text goes into the ResultIP memo as
  // it stands.
  const char* ResultIP;
  bool DomainCheck;
  // Decides both the order of the default rows and whether a row starts switched on.
  int Usefulness;
  const char* Comment;
};
constexpr DefaultServer kDefaultServers[] = {
    {"bl.spamcop.net", "SpamCop", "127.0.0.2", false, 220, "Reported spam sources"},
    {"psbl.surriel.com", "Passive Spam Block List", "127.0.0.2", false, 219, "Spam trap hits"},
    {"b.barracudacentral.org", "Barracuda Reputation", "127.0.0.2", false, 218, "Reputation list"},
    {"zen.spamhaus.org", "Spamhaus ZEN", "127.0.0.2;127.0.0.3;127.0.0.4;127.0.0.5;127.0.0.8;127.0.0.9", false, 217,
     "Combined list"},
    {"bl.mailspike.net", "Mailspike", "127.0.0.2;127.0.0.3", false, 216, "Reputation list"},
    {"dnsbl-1.uceprotect.net", "UCEPROTECT Level 1", "127.0.0.2", false, 210, "Single addresses"},
    {"ix.dnsbl.manitu.net", "NiX Spam", "127.0.0.2", false, 208, "Spam sources"},
    {"dnsbl.dronebl.org", "DroneBL", "127.0.0.2", false, 207, "Abused hosts"},
    {"all.s5h.net", "s5h.net", "127.0.0.2", false, 199, "Spam sources"},
    {"truncate.gbudb.net", "GBUdb Truncate", "127.0.0.2", false, 198, "Spam sources"},
};

// Public web-mail domains shared by many unrelated senders: never a verdict by domain.
constexpr const char* kNeutralDomains[] = {"gmail.com", "outlook.com", "yahoo.com"};

// The subtraction wraps as an unsigned byte, so a single comparison finds a..z: 'c' (99) gives 2,
// below 26, and loses 32 to become 'C' (67), while '[' (91) gives 250 and stays. Bytes from 128
// up, as in UTF-8 text, fail the comparison too and are left alone.
void UpperAscii(std::string& text) {
  for (char& c : text)
    c = static_cast<char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) << 5));
}

// Without the cast, bytes from 128 up would be negative where char is signed, and would count as
// control characters.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// True for an empty text as well, so a header that is absent and one that holds just blanks are
// treated alike.
bool IsBlankOrControlOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsBlankOrControl);
}

// A header line that starts with a space or tab carries on the line before it; an empty line does
// not.
bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// False for an empty text, so a caller may convert the digits without a separate check for length.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives at least one field even for an empty text, which is why ParseStamp may read fields[0]
// unchecked. Empty fields are kept in their places: "a::b" gives "a", "" and "b". The fields are
// views into the argument, so its text has to outlive them.
std::vector<std::string_view> SplitFields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(separator, start);
    if (p == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// "10.1.2.3" -> "10.1.2."; "" when the text has fewer than three dots.
std::string AddressPrefix(std::string_view address) {
  size_t p = 0;
  for (int dots = 0; dots < 3; ++dots) {
    p = address.find('.', p);
    if (p == std::string_view::npos) return {};
    ++p;
  }
  // The last dot stays in the key. The longest IPv4 prefix, "255.255.255.", therefore has 12
  // characters, just the width of the IPDomain field.
  return std::string(address.substr(0, p));
}

// The shared end over an unreadable file: the warning, and from then on no store writes.
[[noreturn]] void FileReadFailed(const std::string& path, std::exception_ptr cause) {
  kx::EndProgramForUnreadableFile(path, std::move(cause));
}

// Anything at that path counts, also what cannot be looked at: only a plainly missing file
// is created anew.
bool PathExists(const std::string& path) {
  std::error_code ec;
  // Looks at a link itself and not at its target, so a link that points nowhere still counts as
  // present.
  const auto status = std::filesystem::symlink_status(path, ec);
  // A refused access, for example, gives true: LoadOrCreate then tries to load and ends the
  // program there, instead of writing default rows over a file it could not see.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return std::filesystem::exists(status);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compiled filters

// One slot's filters in UsageOrder, kept in a few flat arrays: a header is tested against
// all of them, and they stay small and together in the cache.
struct TdmAntiSpam::CompiledFilter {
  // frAny or frAll; FilterHolds lets the last condition decide for any other value.
  int16_t Relation = 0;
  int16_t MailStatus = 0;
  // The filter's conditions are the run [FirstCondition, FirstCondition + ConditionCount) in its
  // slot's Conditions. Indexes are used because that vector still grows while filters are being
  // added.
  uint32_t FirstCondition = 0;
  uint32_t ConditionCount = 0;
};

// A condition decoded for the evaluation: what it tests, over which kind of text
// (TKXFilterTexts::kNoText for an unknown kind), and how its word walk ends.
struct TdmAntiSpam::CompiledCondition {
  // Set in the last pass of CompileFilters. Pointers taken earlier would dangle whenever Words
  // grew.
  const TKXFilterWord* Begin = nullptr;  // the words, once they are all in place
  const TKXFilterWord* End = nullptr;
  uint32_t FirstWord = 0;
  uint32_t WordCount = 0;
  uint8_t Kind = 0;
  // The initial 3 is kNever, so a condition that was not decoded holds for no message.
  uint8_t Test = 3;   // CompiledSlot::kWords, kBlank, kNotBlank or kNever
  bool Any = false;   // the words' relation is "any"
  bool Stop = false;  // the occurrence that ends the word walk with Any
};

// Three levels refer to each other here: filters index Conditions, conditions point into Words,
// and words refer to WordText. Changing one of the lower ones after compilation breaks those above
// it, so a slot is cleared and refilled as a whole. Details runs parallel to Filters, with the
// same index for the same filter.
struct TdmAntiSpam::CompiledSlot {
  using Condition = CompiledCondition;
  enum : uint8_t { kWords, kBlank, kNotBlank, kNever };
  std::vector<CompiledFilter> Filters;
  std::vector<TKXFilterDetails> Details;  // by filter
  std::vector<Condition> Conditions;
  std::vector<TKXFilterWord> Words;       // capitalised, their texts in WordText
  std::string WordText;

  void Clear() {
    Filters.clear();
    Details.clear();
    Conditions.clear();
    Words.clear();
    WordText.clear();
  }
};

// Marks the compiled filters stale whenever a filter table changes.
struct TdmAntiSpam::FilterWatch : TKXDataSetObserver {
  // Keeps a reference to the flag, so the watch must not outlive the object that owns it. The
  // handlers just raise the flag; a burst of edits costs one compilation, at the next evaluation.
  explicit FilterWatch(std::atomic<bool>& stale) : stale_(stale) {}
  void RowInserted(TKXDataSet&, size_t) override { stale_.store(true); }
  void RowRemoved(TKXDataSet&, size_t) override { stale_.store(true); }
  void RowChanged(TKXDataSet&, size_t) override { stale_.store(true); }
  void DataReset(TKXDataSet&) override { stale_.store(true); }
  std::atomic<bool>& stale_;
};

namespace {

// What the sieves keep of a character: its capital (ASCII letters) cut to six bits, so
// that a letter and its capital count alike. Printable ASCII keeps apart; anything else
// may share a slot, which only lets a few more words through to the real search.
struct FoldTable {
  uint8_t slot[256];
  constexpr FoldTable() : slot() {
    // 'A' (65) and 'a' (97, first turned into 65) both land in slot 1, and so does the byte 193. A
    // shared slot can let a word through the sieve, but cannot hold back one that does occur.
    for (unsigned c = 0; c < 256; ++c) slot[c] = static_cast<uint8_t>(((c >= 'a' && c <= 'z') ? c - 32 : c) & 63);
  }
};
constexpr FoldTable kFold;

inline unsigned Fold(char c) { return kFold.slot[static_cast<unsigned char>(c)]; }
// "AB" has the slots 1 and 2 and gives 1 * 64 + 2 = 66. Two six-bit values make at most 4095.
inline uint16_t PairSlot(unsigned first, unsigned second) { return static_cast<uint16_t>((first << 6) | second); }
// The same as PairSlot(Fold(first), Fold(second)), worked out without the table.
inline uint16_t PairSlotOf(unsigned char first, unsigned char second) {
  // This, the table and the vector code in SieveSlow must agree on every byte. If they differed, a
  // pair present in the text would be marked in one slot and looked for in another, and the word
  // would be missed.
  auto fold = [](unsigned char x) -> uint16_t {
    return static_cast<uint16_t>((x - ((static_cast<unsigned char>(x - 'a') < 26u) << 5)) & 63);
  };
  return static_cast<uint16_t>((fold(first) << 6) | fold(second));
}

// Capitalises ASCII letters in place, without branching on them (the loop vectorises).
void UpperAsciiInPlace(char* text, size_t n) {
  auto* t = reinterpret_cast<unsigned char*>(text);
  for (size_t i = 0; i < n; ++i)
    t[i] = static_cast<unsigned char>(t[i] - ((static_cast<unsigned char>(t[i] - 'a') < 26u) << 5));
}

}  // namespace

// Prepares a word for both sieves: its character set, and its neighbouring pairs up to kMaxPairs.
// Pairs beyond that are left out, which costs nothing in correctness because the real search has
// the last say. The word should come capitalised, since its text is compared with capitalised
// text. A length beyond 32 bits is held at UINT32_MAX.
TKXFilterWord::TKXFilterWord(std::string_view word)
    : Chars(TKXFilterTexts::CharMask(word)),
      Size(word.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(word.size())),
      Text(word) {
  // "ABC" gives the pairs AB and BC; words of one character or none give no pair. The fill-up with
  // kAnyPair, which SieveSlow marks as present in each table, lets the first kQuickPairs entries
  // be tested without looking at PairCount.
  for (size_t i = 1; i < word.size() && PairCount < kMaxPairs; ++i)
    Pairs[PairCount++] = PairSlot(Fold(word[i - 1]), Fold(word[i]));
  while (PairCount < kQuickPairs) Pairs[PairCount++] = kAnyPair;
}

// Sets one bit for each slot that the text uses: "Ab" uses slots 1 and 2 and gives the mask 6. A
// word with a bit that the text lacks cannot occur in it, whatever the letter case.
uint64_t TKXFilterTexts::CharMask(std::string_view text) {
  struct BitTable {
    uint64_t bit[256];
    constexpr BitTable() : bit() {
      for (unsigned c = 0; c < 256; ++c) bit[c] = uint64_t{1} << kFold.slot[c];
    }
  };
  static constexpr BitTable kBits;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Four separate masks let the four look-ups of a round proceed without waiting for each other;
  // they are joined at the end.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a |= kBits.bit[t[i]];
    b |= kBits.bit[t[i + 1]];
    c |= kBits.bit[t[i + 2]];
    d |= kBits.bit[t[i + 3]];
  }
  // The zero to three characters left over from the groups of four.
  for (; i < n; ++i) a |= kBits.bit[t[i]];
  return a | b | c | d;
}

// Turns the cache to another message by dropping the marks and keeping the buffers and pair tables
// for reuse. The message is held by pointer and read later, on demand, so it must stay alive and
// unchanged as long as its texts are asked for.
void TKXFilterTexts::Reset(const TMlMessage& message) {
  message_ = &message;
  for (Prepared& p : prepared_) {
    p.raw = {};
    p.hasRaw = p.capitalised = false;
  }
  for (Sieved& s : sieved_) s.ready = false;
  // Has to follow the loop, which clears this entry's ready mark too. Size 0 with every character
  // lacking stands for a text in which no word can be found, so a condition of unknown kind needs
  // no special path.
  sieved_[kNoText] = Sieved{~uint64_t{0}, 0, nullptr, true};
}

// Hands over a text the caller already has, sparing Raw the work of building it; types other than
// these three are ignored. The text is referred to and not copied, so it must stay in place while
// the cache is used. Clearing both marks makes the capitalised copy and the sieve follow the new
// text even if the old one was already looked at.
void TKXFilterTexts::Use(int type, std::string_view text) {
  if (type != ftTo && type != ftFrom && type != ftAnyHeader) return;
  Prepared& p = prepared_[type];
  p.raw = text;
  p.hasRaw = true;
  p.capitalised = false;
  sieved_[type].ready = false;
}

// Builds a text the first time it is asked for and returns the stored one afterwards, so a kind
// that no filter tests costs nothing. The type must be below kKinds; the callers check that before
// they index.
TKXFilterTexts::Prepared& TKXFilterTexts::Raw(int type) {
  Prepared& p = prepared_[type];
  if (p.hasRaw) return p;
  std::string& text = p.built;
  switch (type) {
    // The subject is used where it lies in the message, while the other kinds are assembled in the
    // entry's own buffer.
    case ftSubject: p.raw = message_->Subject; break;
    case ftTo: text = message_->Recipients.EMailAddresses(); p.raw = text; break;
    case ftFrom: text = message_->From.Text(); p.raw = text; break;
    case ftCC: text = message_->CCList.EMailAddresses(); p.raw = text; break;
    case ftAnyHeader: {
      const std::vector<std::string>& lines = message_->Headers.Lines();
      // Adds two per line for the CR LF, so the buffer is sized exactly before the appends: lines
      // of 10 and 20 characters reserve 34.
      size_t size = 0;
      for (const std::string& line : lines) size += line.size() + 2;
      text.clear();
      text.reserve(size);
      for (const std::string& line : lines) text.append(line).append("\r\n");
      p.raw = text;
      break;
    }
  }
  p.hasRaw = true;
  return p;
}

// Notes what a word needs to be worth searching for: for a short text the set of its
// characters, for a long one (where nearly every character is there) its pairs.
const TKXFilterTexts::Sieved& TKXFilterTexts::SieveSlow(int type) {
  // Works on the text in its original case, because folding treats a letter and its capital alike.
  // A capitalised copy is thus not needed until a word passes the sieve.
  const std::string_view t = Raw(type).raw;
  Sieved& p = sieved_[type];
  const size_t n = t.size();
  p.size = n;
  if (n < kPairTableMin) {
    // Holds the characters the text does not have; a word that shares a bit with it is ruled out.
    // A null pair table marks the text as short.
    p.lacking = ~CharMask(t);
    p.pairs = nullptr;
  } else {
    // Zero makes the character test pass each word, which leaves the decision to the pair table.
    p.lacking = 0;
    std::unique_ptr<uint8_t[]>& table = pairTables_[type];
    // Allocated at the first long text of this kind and kept for later messages. The one extra
    // byte makes room for the kAnyPair entry.
    if (!table) table = std::make_unique<uint8_t[]>(kPairSlots + 1);
    uint8_t* pairs = table.get();
    std::memset(pairs, 0, kPairSlots);
    // Set after the clearing so that it stays set; without it, words with fewer than kQuickPairs
    // pairs would fail on their filler.
    pairs[TKXFilterWord::kAnyPair] = 1;
    const auto* c = reinterpret_cast<const unsigned char*>(t.data());
    size_t i = 1;  // the pair that ends at i
#if defined(__SSE2__)
    // Sixteen slots at a time in vector registers, then marked one by one.
    const __m128i zero = _mm_setzero_si128();
    // SSE2 compares bytes as signed numbers. After the shift 'a' is -128 and 'z' is -103, while
    // every other byte is -102 or more, so one comparison with -102 picks out the small letters.
    const __m128i toSmall = _mm_set1_epi8(0x80 - 'a');  // a..z become the 26 lowest signed bytes
    const __m128i pastZ = _mm_set1_epi8(static_cast<char>(0x80 + 26));
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i low6 = _mm_set1_epi8(63);
    auto fold = [&](__m128i x) {
      const __m128i small = _mm_cmplt_epi8(_mm_add_epi8(x, toSmall), pastZ);
      return _mm_and_si128(_mm_sub_epi8(x, _mm_and_si128(small, caseBit)), low6);
    };
    alignas(16) uint16_t slots[16];
    // Each round handles the pairs that end at i to i + 15. It reads from i - 1 up to i + 15,
    // which the loop condition keeps inside the text.
    for (; i + 16 <= n; i += 16) {
      const __m128i first = fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i - 1)));
      const __m128i second = fold(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
      // Interleaving with zero widens the bytes to 16 bits, so that the first slot can be shifted
      // up by six without losing bits (63 becomes 4032). The low eight pairs are stored here and
      // the high eight below.
      _mm_store_si128(reinterpret_cast<__m128i*>(slots),
                      _mm_or_si128(_mm_slli_epi16(_mm_unpacklo_epi8(first, zero), 6), _mm_unpacklo_epi8(second, zero)));
      _mm_store_si128(reinterpret_cast<__m128i*>(slots + 8),
                      _mm_or_si128(_mm_slli_epi16(_mm_unpackhi_epi8(first, zero), 6), _mm_unpackhi_epi8(second, zero)));
      for (size_t k = 0; k < 16; k += 4) {
        pairs[slots[k]] = 1;
        pairs[slots[k + 1]] = 1;
        pairs[slots[k + 2]] = 1;
        pairs[slots[k + 3]] = 1;
      }
    }
#endif
    // Takes the pairs the vector loop left over, or all of them where SSE2 is not available.
    for (; i < n; ++i) pairs[PairSlotOf(c[i - 1], c[i])] = 1;
    p.pairs = pairs;
  }
  p.ready = true;
  return p;
}

// Gives the text capitalised, making the copy at the first request. A negative type becomes a
// large unsigned number, so the one comparison rejects it together with types that are too high.
// The reference shows other content once the message or this text is replaced.
const std::string& TKXFilterTexts::Text(int type) {
  static const std::string kEmpty;
  if (static_cast<unsigned>(type) >= kKinds) return kEmpty;
  Prepared& p = Raw(type);
  if (!p.capitalised) {
    p.upper.assign(p.raw);
    UpperAsciiInPlace(p.upper.data(), p.upper.size());
    p.capitalised = true;
  }
  return p.upper;
}

// A type out of range counts as blank, so a test for an empty text holds on it and a test for a
// text that is not empty does not.
bool TKXFilterTexts::IsBlank(int type) {
  if (static_cast<unsigned>(type) >= kKinds) return true;
  // Capitals change no blank or control character.
  return IsBlankOrControlOnly(Raw(type).raw);
}

// Compares letter by letter against the capitalised text, so a word with small letters in it would
// not be found.
bool TKXFilterTexts::Search(int type, std::string_view word) {
  return std::string_view(Text(type)).find(word) != std::string_view::npos;
}

// The sieve comes first because it is far cheaper than the search, which may also have to make the
// capitalised copy. A pass means "perhaps" and is settled by Search.
bool TKXFilterTexts::Occurs(int type, const TKXFilterWord& word) {
  if (static_cast<unsigned>(type) >= kKinds) return false;
  return MayOccur(Sieve(type), word) && Search(type, word.Text);
}

// Goes on where the quick check of the first kQuickPairs pairs stopped, and one missing pair is
// proof that the word is absent. A word with more pairs than that needs the pair table of a long
// text here, since a short text has none. Filled-up words have exactly kQuickPairs entries and go
// straight to the search.
bool TKXFilterTexts::SearchRest(int type, const TKXFilterWord& word) {
  const uint8_t* pairs = sieved_[type].pairs;
  for (uint16_t i = TKXFilterWord::kQuickPairs; i < word.PairCount; ++i)
    if (!pairs[word.Pairs[i]]) return false;
  return Search(type, word.Text);
}

// ---------------------------------------------------------------------------------------------
// Creation and loading

namespace {
// Runs inside the constructor's initialiser list because the reference members need the nested
// tables to exist. cdsFilter must therefore be declared ahead of those references. The returned
// table is the nested "Filter" one, from which the constructor reaches "Condition".
TKXDataSet& DefineFilterTables(TKXDataSet& filter) {
  filter.AddField("UsageOrder", TKXFieldType::Integer);
  filter.AddField("Name", TKXFieldType::String, 30);
  filter.AddField("Description", TKXFieldType::String, 100);
  filter.AddField("Relation", TKXFieldType::SmallInt);
  filter.AddField("InUse", TKXFieldType::Boolean);
  filter.AddField("Priority", TKXFieldType::SmallInt);
  filter.AddField("MailStatus", TKXFieldType::SmallInt);
  filter.AddField("Foreground", TKXFieldType::Integer);
  filter.AddField("Background", TKXFieldType::Integer);
  filter.AddField("FontStyle", TKXFieldType::Integer);
  TKXDataSet& type = filter.AddNestedField("Filter");
  TKXDataSet& option = filter.AddNestedField("Option");
  filter.AddIndex("cdsFilterNameX", {"Name"}, kxixUnique | kxixCaseInsensitive);
  // Two filters cannot share a UsageOrder, so new rows have to be numbered above the highest one
  // stored.
  filter.AddIndex("cdsFilterUsageOrderX", {"UsageOrder"}, kxixUnique);
  filter.SetIndexName("cdsFilterUsageOrderX");

  type.AddField("Index", TKXFieldType::Integer, 0, TKXFieldKind::Internal);
  type.AddField("Type", TKXFieldType::SmallInt);
  type.AddField("Operator", TKXFieldType::SmallInt);
  type.AddField("Relation", TKXFieldType::SmallInt);
  TKXDataSet& words = type.AddNestedField("Condition");
  words.AddField("Condition", TKXFieldType::String, 100);
  words.AddField("Value", TKXFieldType::SmallInt);

  option.AddField("Option", TKXFieldType::String, 30);
  option.AddField("Value", TKXFieldType::SmallInt);
  return type;
}
}  // namespace

TdmAntiSpam::TdmAntiSpam(std::string dataFolder)
    : cdsFilterType(DefineFilterTables(cdsFilter)),
      cdsFilterCondition(cdsFilterType.FieldByName("Condition").NestedDataSet()),
      cdsFilterOption(cdsFilter.FieldByName("Option").NestedDataSet()),
      dataFolder_(std::move(dataFolder)) {
  // An explicit folder wins; the application's own data folder is used when none was given. If
  // both are missing, the file names stay relative to the working directory.
  if (dataFolder_.empty() && AppPath) dataFolder_ = AppPath->DataFolder;
  if (!dataFolder_.empty() && dataFolder_.back() != '/') dataFolder_ += '/';
  // Allocated once and not resized, so the slots and the buffers inside them keep their addresses
  // between compilations.
  compiled_ = std::make_unique<CompiledSlot[]>(kFilterSlotCount);
  DefineTables();
  BindFields();

  // 1. The e-mail list.
  LoadOrCreate(cdsEmailList, EmailListFile, &TdmAntiSpam::NoDefaults);
  // 2. The block-list servers, restricted to those in use, and the workers' copy.
  LoadOrCreate(cdsRBL, RBLFile, &TdmAntiSpam::LoadDefaultRBLServers);
  {
    // Orders 1, 2 and 7 give 8 as the next number, and an empty table gives 1. This runs before
    // the restriction to servers in use, so the numbers of switched-off servers count as well.
    int64_t last = 0;
    for (size_t i = 0; i < cdsRBL.RowCount(); ++i)
      last = std::max(last, cdsRBL.RowAt(i).AsInteger(*fRBL.UsageOrder));
    NextRBLUsageOrder = static_cast<int>(last + 1);
  }
  RestrictRBLToInUse(true);
  CloneRBLServers();
  // 3. The clean-address caches.
  cdsWhiteIP.CreateDataSet();
  // Both clean-address tables start empty on each run: no file is loaded for them and none is
  // named.
  cdsWhiteIPDomain.CreateDataSet();
  // 4. The domain list.
  LoadOrCreate(cdsDomainList, DomainListFile, &TdmAntiSpam::FillDefaultDomains);
  // 5. The stamp store; stamps of old files were cut short, new ones are kept whole.
  LoadOrCreate(cdsHashCash, HashCashFile, &TdmAntiSpam::NoDefaults);
  // Without the wider field, a new stamp could be cut when stored, and looking up the full stamp
  // would then not find it.
  if (fHashCash.Stamp->Size() < kStampWidth) cdsHashCash.SetFieldSize(*fHashCash.Stamp, kStampWidth);
  // 6. The server-details scratch table and the filters.
  cdsResultIP.CreateDataSet();
  LoadOrCreate(cdsFilter, FilterFile, &TdmAntiSpam::NoDefaults);
  {
    int64_t last = 0;
    for (size_t i = 0; i < cdsFilter.RowCount(); ++i)
      last = std::max(last, cdsFilter.RowAt(i).AsInteger(*fFilter.UsageOrder));
    NextFilterUsageOrder = static_cast<int>(last + 1);
  }
  // Attached after loading, so the load itself is not reported and the flag is raised by hand
  // below. The nested tables are watched too, because a word or an option can change on its own.
  filterWatch_ = std::make_unique<FilterWatch>(filtersStale_);
  for (TKXDataSet* t : {&cdsFilter, &cdsFilterType, &cdsFilterCondition, &cdsFilterOption})
    t->AddObserver(filterWatch_.get());
  filtersStale_.store(true);
}

TdmAntiSpam::~TdmAntiSpam() {
  if (!closed_) {
    try {
      CloseTables();
    } catch (...) {
      // The files are written by whatever could be written; a destructor must not throw.
    }
  }
  // The tables hold plain pointers to the watch, so they must let go of it before it is destroyed.
  // The watch is still needed during CloseTables, hence this order.
  if (filterWatch_)
    for (TKXDataSet* t : {&cdsFilter, &cdsFilterType, &cdsFilterCondition, &cdsFilterOption})
      t->RemoveObserver(filterWatch_.get());
}

// Must run before BindFields, which looks these fields up by name, and before a table is loaded or
// created.
void TdmAntiSpam::DefineTables() {
  cdsEmailList.AddField("Email", TKXFieldType::String, 256);
  cdsEmailList.AddField("Name", TKXFieldType::String, 256);
  cdsEmailList.AddField("Friend", TKXFieldType::Boolean);
  cdsEmailList.AddIndex("cdsEmailListEmailX", {"Email"}, kxixUnique | kxixCaseInsensitive);
  cdsEmailList.SetIndexName("cdsEmailListEmailX");

  cdsDomainList.AddField("Domain", TKXFieldType::String, 100);
  cdsDomainList.AddField("State", TKXFieldType::SmallInt);
  cdsDomainList.AddIndex("cdsDomainListDomainX", {"Domain"}, kxixUnique | kxixCaseInsensitive);
  cdsDomainList.SetIndexName("cdsDomainListDomainX");

  cdsRBL.AddField("UsageOrder", TKXFieldType::Integer);
  cdsRBL.AddField("RBLServer", TKXFieldType::String, 50);
  cdsRBL.AddField("ServerName", TKXFieldType::String, 30);
  cdsRBL.AddField("InUse", TKXFieldType::Boolean);
  cdsRBL.AddField("Trusted", TKXFieldType::Boolean);
  cdsRBL.AddField("ResultIP", TKXFieldType::Memo);
  cdsRBL.AddIndex("cdsRBLRBLServerX", {"RBLServer"}, kxixUnique | kxixCaseInsensitive);
  cdsRBL.AddIndex("cdsRBLUsageOrderX", {"UsageOrder"}, kxixUnique);
  cdsRBL.SetIndexName("cdsRBLUsageOrderX");
  // The number is taken when the row is begun, so an insertion that is given up leaves a gap. The
  // handler reads fRBL at the time it runs, which is why it may be set before BindFields has
  // filled the pointers.
  cdsRBL.OnNewRecord = [this](TKXDataSet&) { fRBL.UsageOrder->SetAsInteger(NextRBLUsageOrder++); };

  cdsResultIP.AddField("IP", TKXFieldType::String, 15);
  cdsResultIP.AddIndex("cdsResultIPIPX", {"IP"}, kxixUnique | kxixCaseInsensitive);
  cdsResultIP.SetIndexName("cdsResultIPIPX");

  cdsWhiteIP.AddField("IP", TKXFieldType::String, 15);
  cdsWhiteIP.AddField("Reliability", TKXFieldType::Integer);
  cdsWhiteIP.AddIndex("cdsWhiteIPIPX", {"IP"}, kxixUnique);
  cdsWhiteIPDomain.AddField("IPDomain", TKXFieldType::String, 12);
  cdsWhiteIPDomain.AddField("Reliability", TKXFieldType::Integer);
  cdsWhiteIPDomain.AddIndex("cdsWhiteIPDomainIPDomainX", {"IPDomain"}, kxixUnique);

  // Rows stay in the order stored; the index only speeds up the spent-stamp search.
  cdsHashCash.AddField("Stamp", TKXFieldType::String, kStampWidth);
  cdsHashCash.AddField("ReceivedTime", TKXFieldType::DateTime);
  cdsHashCash.AddField("icReceivedTime", TKXFieldType::Integer, 0, TKXFieldKind::Calculated);
  // Not declared unique, so it is the look-up in StoreStamp that keeps a stamp from being added
  // twice.
  cdsHashCash.AddIndex("cdsHashCashStampX", {"Stamp"}, kxixCaseInsensitive);
  cdsHashCash.OnCalcFields = [this](TKXDataSet&) {
    const TKXField& received = *fHashCash.ReceivedTime;
    // A stamp without a time gets day 0, so PurgeStamps removes it with the oldest ones.
    fHashCash.icReceivedTime->SetAsInteger(received.IsNull() ? 0 : kx::DayNumber(received.AsDateTime()));
  };

  cdsFilter.OnNewRecord = [this](TKXDataSet&) { fFilter.UsageOrder->SetAsInteger(NextFilterUsageOrder++); };
}

// Stores field pointers once so that later code need not search by name. The braced lists fill
// their structs by position, so their order must match the order in which the struct members are
// declared.
void TdmAntiSpam::BindFields() {
  TKXDataSet& e = cdsEmailList;
  fEmailList = {&e.FieldByName("Email"), &e.FieldByName("Name"), &e.FieldByName("Friend")};
  fDomainList = {&cdsDomainList.FieldByName("Domain"), &cdsDomainList.FieldByName("State")};
  TKXDataSet& r = cdsRBL;
  fRBL = {&r.FieldByName("UsageOrder"), &r.FieldByName("RBLServer"), &r.FieldByName("ServerName"),
          &r.FieldByName("InUse"),      &r.FieldByName("Trusted"),   &r.FieldByName("ResultIP")};
  fRBL.RBLServer->SetDisplayLabel("DNSBL Server");
  fRBL.ServerName->SetDisplayLabel("Display Name");
  fRBL.InUse->SetDisplayLabel("Use?");
  fRBL.Trusted->SetDisplayLabel("Trusted?");
  fRBL.ResultIP->SetDisplayLabel("Result IP");
  fResultIP = {&cdsResultIP.FieldByName("IP")};
  fWhiteIP = {&cdsWhiteIP.FieldByName("IP"), &cdsWhiteIP.FieldByName("Reliability")};
  fWhiteIPDomain = {&cdsWhiteIPDomain.FieldByName("IPDomain"), &cdsWhiteIPDomain.FieldByName("Reliability")};
  TKXDataSet& h = cdsHashCash;
  fHashCash = {&h.FieldByName("Stamp"), &h.FieldByName("ReceivedTime"), &h.FieldByName("icReceivedTime")};
  TKXDataSet& f = cdsFilter;
  fFilter.UsageOrder = &f.FieldByName("UsageOrder");
  fFilter.Name = &f.FieldByName("Name");
  fFilter.Description = &f.FieldByName("Description");
  fFilter.Relation = &f.FieldByName("Relation");
  fFilter.InUse = &f.FieldByName("InUse");
  fFilter.Priority = &f.FieldByName("Priority");
  fFilter.MailStatus = &f.FieldByName("MailStatus");
  fFilter.Foreground = &f.FieldByName("Foreground");
  fFilter.Background = &f.FieldByName("Background");
  fFilter.FontStyle = &f.FieldByName("FontStyle");
  fFilter.Conditions = &f.FieldByName("Filter");
  fFilter.Options = &f.FieldByName("Option");
  TKXDataSet& t = cdsFilterType;
  fFilterType = {&t.FieldByName("Index"), &t.FieldByName("Type"), &t.FieldByName("Operator"),
                 &t.FieldByName("Relation"), &t.FieldByName("Condition")};
  fFilterCondition = {&cdsFilterCondition.FieldByName("Condition"), &cdsFilterCondition.FieldByName("Value")};
  fFilterOption = {&cdsFilterOption.FieldByName("Option"), &cdsFilterOption.FieldByName("Value")};
}

// A file that exists is loaded or ends the program; a missing one is created with its
// default rows and written at once.
void TdmAntiSpam::LoadOrCreate(TKXDataSet& table, const char* fileName, void (TdmAntiSpam::*fillDefaults)()) {
  // The folder already ends in a slash, so plain joining is enough.
  const std::string path = dataFolder_ + fileName;
  if (PathExists(path)) {
    try {
      table.LoadFromFile(path);
    } catch (const std::exception&) {
      FileReadFailed(path, std::current_exception());
    }
  } else {
    try {
      table.CreateDataSet();
      (this->*fillDefaults)();
      // Skipped when the program is ending, so that an ending caused by one unreadable file does
      // not create others.
      if (!kx::ProgramEnding()) table.SaveToFile(path, TKXPacketFormat::Explicit);
    } catch (const std::exception&) {
      FileReadFailed(path, std::current_exception());
    }
  }
  // Named once the content is in place. CloseTables takes the name away again from tables that are
  // to be closed without being written.
  table.SetFileName(path);
}

// ---------------------------------------------------------------------------------------------
// E-mail list

bool TdmAntiSpam::LookupEmail(std::string_view address, uint8_t& state) {
  // Set before the first return, so the caller has a defined state even when the answer is false.
  // A listed address is either friend or blacklisted, and both give true.
  state = esNone;
  if (kx::ApplicationTerminating()) return false;
  TKXLockGuard guard(EmailListLock);
  if (!cdsEmailList.Active()) return false;
  const TKXRowView row = cdsEmailList.LookupText(*fEmailList.Email, address, {true});
  if (!row) return false;
  state = row.AsBoolean(*fEmailList.Friend) ? esFriend : esBlacklisted;
  return true;
}

// Leaves an address that is already listed as it is, even if its friend mark differs, and returns
// false; SetEmail is the one that overwrites. Only the table changes here, and SaveEmailList
// brings it to disk.
bool TdmAntiSpam::AddEmail(std::string_view email, std::string_view name, bool isFriend) {
  TKXLockGuard guard(EmailListLock);
  if (cdsEmailList.Lookup("Email", TKXValue(email), {true}) != kNoRow) return false;
  cdsEmailList.Append();
  fEmailList.Email->SetAsString(email);
  fEmailList.Name->SetAsString(name);
  fEmailList.Friend->SetAsBoolean(isFriend);
  cdsEmailList.Post();
  return true;
}

// Updates the row if the address is there in any letter case and adds it otherwise. The spelling
// given here replaces the stored one.
void TdmAntiSpam::SetEmail(std::string_view email, std::string_view name, bool isFriend) {
  TKXLockGuard guard(EmailListLock);
  if (cdsEmailList.Locate("Email", TKXValue(email), {true}))
    cdsEmailList.Edit();
  else
    cdsEmailList.Append();
  fEmailList.Email->SetAsString(email);
  fEmailList.Name->SetAsString(name);
  fEmailList.Friend->SetAsBoolean(isFriend);
  cdsEmailList.Post();
}

bool TdmAntiSpam::RemoveEmail(std::string_view email) {
  TKXLockGuard guard(EmailListLock);
  if (!cdsEmailList.Locate("Email", TKXValue(email), {true})) return false;
  cdsEmailList.Delete();
  return true;
}

void TdmAntiSpam::RepairEmailList() {
  TKXField& email = *fEmailList.Email;
  TKXField& name = *fEmailList.Name;
  // Gives each row whose name is the text "cdsEmailList" its own address as name. Name is not part
  // of the active index, so posting a change does not move the row and the walk is not disturbed.
  // The cursor ends on the first row.
  for (cdsEmailList.First(); !cdsEmailList.Eof(); cdsEmailList.Next()) {
    if (!kx::SameTextAscii(name.AsString(), "cdsEmailList")) continue;
    cdsEmailList.Edit();
    name.SetAsString(email.AsString());
    cdsEmailList.Post();
  }
  cdsEmailList.First();
}

// ---------------------------------------------------------------------------------------------
// Domain list

std::string TdmAntiSpam::ExtractDomain(std::string_view address) {
  // A text without '@' is returned whole, so a bare domain can be passed as well.
  const size_t at = address.find('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// True means there is a verdict. For a neutral domain such as gmail.com the answer is false, but
// state is dsNeutral, so the caller can tell it from an unknown domain (dsNone).
bool TdmAntiSpam::LookupDomain(std::string_view domain, uint8_t& state) {
  state = dsNone;
  if (kx::ApplicationTerminating()) return false;
  TKXLockGuard guard(DomainListLock);
  if (!cdsDomainList.Active()) return false;
  const TKXRowView row = cdsDomainList.LookupText(*fDomainList.Domain, domain, {true});
  if (!row) return false;
  state = static_cast<uint8_t>(row.AsInteger(*fDomainList.State));
  return state == dsFriend || state == dsBlacklisted;
}

// The state goes in as the wish and comes out as what applies; the result tells whether the table
// changed. Asking to blacklist gmail.com while it is listed as neutral returns false with state
// set to dsNeutral.
bool TdmAntiSpam::SetDomainState(std::string_view domain, uint8_t& state) {
  TKXLockGuard guard(DomainListLock);
  TKXField& stateField = *fDomainList.State;
  if (cdsDomainList.Locate("Domain", TKXValue(domain), {true})) {
    const auto current = static_cast<uint8_t>(stateField.AsInteger());
    // A neutral domain is shared by unrelated senders, so it is not turned into a friend or
    // blacklisted one.
    if (current == dsNeutral || current == state) {
      state = current;
      return false;
    }
    cdsDomainList.Edit();
  } else {
    cdsDomainList.Append();
    fDomainList.Domain->SetAsString(domain);
  }
  stateField.SetAsInteger(state);
  cdsDomainList.Post();
  return true;
}

// Works for neutral rows too, after which SetDomainState can give the domain a verdict.
bool TdmAntiSpam::RemoveDomain(std::string_view domain) {
  TKXLockGuard guard(DomainListLock);
  if (!cdsDomainList.Locate("Domain", TKXValue(domain), {true})) return false;
  cdsDomainList.Delete();
  return true;
}

const char* TdmAntiSpam::OwnMailDomain() { return LETTERBELL_OWN_MAIL_DOMAIN; }

// The list's key ignores case, so the own domain is looked for the same way: a row that
// differs only in letter case is that domain already.
void TdmAntiSpam::AddOwnDomain() {
  // A row that is already there keeps its state, whatever that is.
  if (cdsDomainList.Lookup("Domain", TKXValue(OwnMailDomain()), {true}) != kNoRow) return;
  cdsDomainList.Append();
  fDomainList.Domain->SetAsString(OwnMailDomain());
  fDomainList.State->SetAsInteger(dsFriend);
  cdsDomainList.Post();
}

// Adds just the domains that are missing, so a second run changes nothing and existing verdicts
// stay.
void TdmAntiSpam::LoadDefaultDomains() {
  for (const char* domain : kNeutralDomains) {
    if (cdsDomainList.Lookup("Domain", TKXValue(domain), {true}) != kNoRow) continue;
    cdsDomainList.Append();
    fDomainList.Domain->SetAsString(domain);
    fDomainList.State->SetAsInteger(dsNeutral);
    cdsDomainList.Post();
  }
}

void TdmAntiSpam::FillDefaultDomains() {
  // Comes first, so if the own domain were also among the neutral ones, its friend row would
  // stand.
  AddOwnDomain();
  LoadDefaultDomains();
}

// ---------------------------------------------------------------------------------------------
// Block-list servers

void TdmAntiSpam::LoadDefaultRBLServers() {
  // Fills an empty table only; a list the user has already changed is not mixed with the defaults.
  if (!cdsRBL.Active() || cdsRBL.RowCount() > 0) return;
  std::vector<const DefaultServer*> servers;
  for (const DefaultServer& s : kDefaultServers) servers.push_back(&s);
  // Sorts pointers, as the table itself is constant. Being stable, it keeps servers of equal
  // usefulness in the order listed.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const DefaultServer* a, const DefaultServer* b) { return a->Usefulness > b->Usefulness; });
  int n = 0;
  for (const DefaultServer* s : servers) {
    cdsRBL.Append();
    // Replaces the number that OnNewRecord has just given, so the defaults are numbered from 1
    // without a gap.
    fRBL.UsageOrder->SetAsInteger(++n);
    fRBL.RBLServer->SetAsString(s->Zone);
    fRBL.ServerName->SetAsString(s->Name);
    fRBL.ResultIP->SetAsString(s->ResultIP);
    // The comparison is strict: Spamhaus ZEN with 217 starts switched on, Mailspike with 216 does
    // not. With the present list the first four rows are on.
    fRBL.InUse->SetAsBoolean(s->Usefulness > 216);
    fRBL.Trusted->SetAsBoolean(false);
    cdsRBL.Post();
  }
  // Sets the counter back, since each Append above has moved it on; ten default rows give 11.
  NextRBLUsageOrder = static_cast<int>(cdsRBL.RowCount()) + 1;
}

void TdmAntiSpam::RestrictRBLToInUse(bool restrict) {
  TKXLockGuard guard(RBLLock);
  if (!cdsRBL.Active()) return;
  if (restrict) {
    // The filter keeps the column's index by value and so needs nothing from this function after
    // it returns.
    const size_t inUse = fRBL.InUse->Index();
    cdsRBL.SetFilter([inUse](const TKXRowView& row) { return row.AsBoolean(inUse); });
  } else {
    cdsRBL.ClearFilter();
  }
}

// Readers take their servers from this copy by position, so an edit of the table has no effect on
// them until the copy is renewed.
void TdmAntiSpam::CloneRBLServers() {
  TKXLockGuard guard(RBLLock);
  rblClone_.clear();
  if (!cdsRBL.Active()) return;
  const TKXField& order = *fRBL.UsageOrder;
  const TKXField& zone = *fRBL.RBLServer;
  const TKXField& name = *fRBL.ServerName;
  const TKXField& inUse = *fRBL.InUse;
  const TKXField& trusted = *fRBL.Trusted;
  const TKXField& resultIP = *fRBL.ResultIP;
  std::vector<std::pair<int64_t, TKXRBLServer>> servers;
  for (size_t i = 0; i < cdsRBL.RowCount(); ++i) {
    const TKXRowView row = cdsRBL.RowAt(i);
    // Tested here as well, so the copy holds the same servers whether or not the table is
    // restricted at the moment.
    if (!row.AsBoolean(inUse)) continue;
    servers.push_back({row.AsInteger(order),
                       {row.AsString(zone), row.AsString(name), row.AsString(resultIP), row.AsBoolean(trusted)}});
  }
  // Makes the copy follow UsageOrder without relying on the order in which the table hands out its
  // rows.
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& s : servers) rblClone_.push_back(std::move(s.second));
}

// A caller can count up from 0 until the answer is false. The server is copied out, so the lock is
// free again before it is used. An index may mean another server after the copy was renewed.
bool TdmAntiSpam::GetRBLServer(int index, TKXRBLServer& server) {
  if (kx::ApplicationTerminating() || index < 0) return false;
  TKXLockGuard guard(RBLLock);
  if (static_cast<size_t>(index) >= rblClone_.size()) return false;
  server = rblClone_[static_cast<size_t>(index)];
  return true;
}

void TdmAntiSpam::RecordCleanIP(std::string_view address, int misses) {
  if (misses <= 0) return;
  TKXLockGuard guard(WhiteIPLock);
  auto count = [misses](TKXDataSet& table, TKXField& keyField, TKXField& reliability, std::string_view key) {
    // An address without three dots has an empty prefix and is then counted by itself alone.
    if (!table.Active() || key.empty()) return;
    const TKXRowId id = table.Lookup(keyField.FieldName(), TKXValue(key));
    if (id != kNoRow && table.GotoRow(id)) {
      table.Edit();
      reliability.SetAsInteger(reliability.AsInteger() + misses);
    } else {
      table.Append();
      keyField.SetAsString(key);
      reliability.SetAsInteger(misses);
    }
    table.Post();
  };
  count(cdsWhiteIP, *fWhiteIP.IP, *fWhiteIP.Reliability, address);
  count(cdsWhiteIPDomain, *fWhiteIPDomain.IPDomain, *fWhiteIPDomain.Reliability, AddressPrefix(address));
}

// Drops the count of the whole prefix along with that of the address. Neighbouring addresses lose
// what they gained from the prefix, but keep their own counts.
void TdmAntiSpam::ForgetCleanIP(std::string_view address) {
  TKXLockGuard guard(WhiteIPLock);
  auto forget = [](TKXDataSet& table, const TKXField& keyField, std::string_view key) {
    if (!table.Active() || key.empty()) return;
    const TKXRowId id = table.Lookup(keyField.FieldName(), TKXValue(key));
    if (id != kNoRow && table.GotoRow(id)) table.Delete();
  };
  forget(cdsWhiteIP, *fWhiteIP.IP, address);
  forget(cdsWhiteIPDomain, *fWhiteIPDomain.IPDomain, AddressPrefix(address));
}

bool TdmAntiSpam::IsWhiteIP(std::string_view address) {
  TKXLockGuard guard(WhiteIPLock);
  auto reliability = [](const TKXDataSet& table, const TKXField& keyField, const TKXField& count,
                        std::string_view key) -> int64_t {
    if (!table.Active() || key.empty()) return 0;
    const TKXRowId id = table.Lookup(keyField.FieldName(), TKXValue(key));
    return id == kNoRow ? 0 : table.Row(id).AsInteger(count);
  };
  // A prefix needs at least 6 and a single address at least 3. Three addresses under 10.1.2. with
  // 2 misses each bring the prefix to 6, so every address under it passes, though none would by
  // its own count.
  if (reliability(cdsWhiteIPDomain, *fWhiteIPDomain.IPDomain, *fWhiteIPDomain.Reliability, AddressPrefix(address)) > 5)
    return true;
  return reliability(cdsWhiteIP, *fWhiteIP.IP, *fWhiteIP.Reliability, address) >= 3;
}

// CloneRBLServers has released RBLLock before WhiteIPLock is taken, so the two are not held
// together. Afterwards every address starts from zero again.
void TdmAntiSpam::ResetRBLCache() {
  CloneRBLServers();
  TKXLockGuard guard(WhiteIPLock);
  if (cdsWhiteIP.Active()) cdsWhiteIP.EmptyDataSet();
  if (cdsWhiteIPDomain.Active()) cdsWhiteIPDomain.EmptyDataSet();
}

// ---------------------------------------------------------------------------------------------
// Filters

// Reads the filters in use out of the tables (rows, not the cursor, so whatever a dialog
// shows stays as it is), by slot and in UsageOrder, with their words capitalised.
void TdmAntiSpam::CompileFilters() {
  // The caller must hold FilterLock, as the slots are rebuilt in place. Clearing comes before the
  // check for an open table, so a closed table leaves no filter behind that could still match.
  for (int slot = 0; slot < kFilterSlotCount; ++slot) compiled_[slot].Clear();
  if (!cdsFilter.Active()) return;
  const TKXField& order = *fFilter.UsageOrder;
  const TKXField& name = *fFilter.Name;
  const TKXField& relation = *fFilter.Relation;
  const TKXField& inUse = *fFilter.InUse;
  const TKXField& priority = *fFilter.Priority;
  const TKXField& mailStatus = *fFilter.MailStatus;
  const TKXField& foreground = *fFilter.Foreground;
  const TKXField& background = *fFilter.Background;
  const TKXField& fontStyle = *fFilter.FontStyle;
  const TKXField& conditions = *fFilter.Conditions;
  const TKXField& options = *fFilter.Options;
  const TKXField& cType = *fFilterType.Type;
  const TKXField& cOperator = *fFilterType.Operator;
  const TKXField& cRelation = *fFilterType.Relation;
  const TKXField& cWords = *fFilterType.Words;
  const TKXField& word = *fFilterCondition.Condition;
  const TKXField& optionName = *fFilterOption.Option;
  const TKXField& optionValue = *fFilterOption.Value;

  // The views refer to the table's rows, which is sound while FilterLock keeps the table from
  // changing.
  std::vector<std::pair<int64_t, TKXRowView>> rows;
  for (size_t i = 0; i < cdsFilter.RowCount(); ++i) {
    const TKXRowView row = cdsFilter.RowAt(i);
    const int64_t slot = row.AsInteger(priority);
    // The slot number is checked here, so the loop below may index with it directly.
    if (!row.AsBoolean(inUse) || !IsFilterSlot(slot)) continue;
    rows.emplace_back(row.AsInteger(order), row);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // The words' texts go into one buffer per slot first; the words point into it once it
  // has stopped growing.
  std::vector<std::pair<size_t, size_t>> wordSpans[kFilterSlotCount];
  for (const auto& entry : rows) {
    const TKXRowView& row = entry.second;
    const size_t slotIndex = static_cast<size_t>(row.AsInteger(priority));
    CompiledSlot& slot = compiled_[slotIndex];
    // Small integer fields: the stored values fit.
    CompiledFilter f;
    f.Relation = static_cast<int16_t>(row.AsInteger(relation));
    f.MailStatus = static_cast<int16_t>(row.AsInteger(mailStatus));
    f.FirstCondition = static_cast<uint32_t>(slot.Conditions.size());
    TKXFilterDetails details;
    details.Name = row.AsString(name);
    details.Foreground = static_cast<int32_t>(row.AsInteger(foreground));
    details.Background = static_cast<int32_t>(row.AsInteger(background));
    details.FontStyle = static_cast<int32_t>(row.AsInteger(fontStyle));
    // The first option row with the wanted name decides, letter case ignored, and a missing option
    // counts as off.
    auto option = [&](std::string_view wanted) {
      for (size_t i = 0; i < row.NestedRowCount(options); ++i) {
        const TKXRowView o = row.NestedRowAt(options, i);
        if (kx::SameTextAscii(o.AsStringView(optionName), wanted)) return o.AsInteger(optionValue) != 0;
      }
      return false;
    };
    details.AutoBounce = option("FilterAutoBounce");
    details.AutoDelete = option("FilterAutoDelete");
    details.Trusted = option("FilterTrusted");
    for (size_t i = 0; i < row.NestedRowCount(conditions); ++i) {
      const TKXRowView c = row.NestedRowAt(conditions, i);
      CompiledSlot::Condition condition;
      const int64_t type = c.AsInteger(cType);
      const int64_t op = c.AsInteger(cOperator);
      // Anything outside the known kinds is mapped to kNoText, so the evaluation need not check
      // the range again.
      condition.Kind = type >= 0 && type < TKXFilterTexts::kKinds ? static_cast<uint8_t>(type)
                                                                  : static_cast<uint8_t>(TKXFilterTexts::kNoText);
      // An unknown operator becomes kNever, so the condition fails instead of matching by
      // accident.
      condition.Test = op == foContains || op == foNotContains ? CompiledSlot::kWords
                       : op == foIsEmpty                        ? CompiledSlot::kBlank
                       : op == foIsNotEmpty                     ? CompiledSlot::kNotBlank
                                                                : CompiledSlot::kNever;
      // A relation other than frAny is treated as "all" within a condition.
      condition.Any = c.AsInteger(cRelation) == frAny;
      // Under "any" the walk ends at the first word that fulfils the test, under "all" at the
      // first that fails it. So "contains" stops at a found word under "any" and at an absent one
      // under "all"; "does not contain" is the reverse, stopping at an absent word under "any" and
      // at a found one under "all".
      condition.Stop = (op == foContains) == condition.Any;
      condition.FirstWord = static_cast<uint32_t>(wordSpans[slotIndex].size());
      for (size_t w = 0; w < c.NestedRowCount(cWords); ++w) {
        std::string text = c.NestedRowAt(cWords, w).AsString(word);
        // The message texts are searched in capitals, so the words must be in capitals too.
        UpperAscii(text);
        // Notes the position before the text is appended. Offsets stay right when the buffer
        // moves; views would not.
        wordSpans[slotIndex].emplace_back(slot.WordText.size(), text.size());
        slot.WordText += text;
      }
      condition.WordCount = static_cast<uint32_t>(wordSpans[slotIndex].size() - condition.FirstWord);
      // A word test without words would hold for every message under "all"; it holds for none.
      if (condition.Test == CompiledSlot::kWords && condition.WordCount == 0) condition.Test = CompiledSlot::kNever;
      slot.Conditions.push_back(condition);
    }
    f.ConditionCount = static_cast<uint32_t>(slot.Conditions.size() - f.FirstCondition);
    slot.Filters.push_back(f);
    slot.Details.push_back(std::move(details));
  }
  // Second pass, when each slot's WordText has its final length and address.
  for (size_t s = 0; s < kFilterSlotCount; ++s) {
    CompiledSlot& slot = compiled_[s];
    slot.Words.reserve(wordSpans[s].size());
    for (const auto& [at, size] : wordSpans[s])
      slot.Words.emplace_back(std::string_view(slot.WordText).substr(at, size));
    // Done after all words of the slot are in, for the same reason. Conditions with two and three
    // words have FirstWord 0 and 2, and the second one covers the words [2, 5).
    for (CompiledSlot::Condition& c : slot.Conditions) {
      c.Begin = slot.Words.data() + c.FirstWord;
      c.End = c.Begin + c.WordCount;
    }
  }
}

namespace {
// The word test of one condition; `occurs` tells whether a word occurs in the text.
template <class Occurs>
bool MatchWords(size_t count, int relation, int op, Occurs&& occurs) {
  // With the words A and B and a text holding just A, "contains" is true under "any" and false
  // under "all". "Does not contain" is also true under "any", because B is absent. An operator
  // other than foContains is taken as "does not contain".
  const bool any = relation == frAny;
  if (count == 0) return false;  // nothing to look for: the test judges no message
  for (size_t i = 0; i < count; ++i) {
    const bool hit = op == foContains ? occurs(i) : !occurs(i);
    if (any && hit) return true;
    if (!any && !hit) return false;
  }
  // Reached when no word decided early: under "any" none fulfilled the test, under "all" each one
  // did.
  return !any;
}
}  // namespace

bool TdmAntiSpam::MatchConditionWords(std::string_view text, const std::vector<std::string>& words, int relation,
                                      int op) {
  // Text and words are compared as given, so the caller has to bring both to the same letter case.
  // An empty word counts as absent, which makes it a hit for "does not contain".
  return MatchWords(words.size(), relation, op, [&](size_t i) {
    const std::string& w = words[i];
    return !w.empty() && text.find(w) != std::string_view::npos;
  });
}

bool TdmAntiSpam::ApplyFilters(const TMlMessage& message, int priority, TKXFilterDetails& details,
                               int& mailStatus) {
  // Prepares the texts for this one call. To try several priorities on one message, use the other
  // overload with a shared TKXFilterTexts, so that each text is built once.
  TKXFilterTexts texts(message);
  return ApplyFilters(texts, priority, details, mailStatus);
}

bool TdmAntiSpam::ApplyFilters(TKXFilterTexts& texts, int priority, TKXFilterDetails& details, int& mailStatus) {
  // Set ahead of every return, whereas details is written on a match alone.
  mailStatus = 0;
  if (kx::ApplicationTerminating() || !IsFilterSlot(priority)) return false;
  TKXLockGuard guard(FilterLock);
  // The plain load keeps the usual case cheap. The flag is lowered before compiling and not after,
  // so a change reported in the meantime raises it again and is picked up by the next call.
  if (filtersStale_.load() && filtersStale_.exchange(false)) {
    try {
      CompileFilters();
    } catch (...) {
      // Compilation may have stopped halfway. Raising the flag again makes the next call start
      // over instead of using incomplete slots.
      filtersStale_.store(true);
      throw;
    }
  }
  const CompiledSlot& slot = compiled_[priority];
  const CompiledFilter* filters = slot.Filters.data();
  const CompiledSlot::Condition* conditions = slot.Conditions.data();
  // Filters are tried in UsageOrder and the first that holds wins; later ones are not looked at.
  for (size_t n = 0, count = slot.Filters.size(); n < count; ++n) {
    const CompiledFilter& f = filters[n];
    // A filter without conditions matches no message.
    if (f.ConditionCount == 0) continue;
    const CompiledSlot::Condition* c = conditions + f.FirstCondition;
    if (!FilterHolds(texts, c, c + f.ConditionCount, f.Relation)) continue;
    details = slot.Details[n];
    mailStatus = f.MailStatus;
    return true;
  }
  return false;
}

// The conditions of one filter in stored order: with relation "any" the first that holds
// decides, with "all" the first that does not; otherwise the last one does.
bool TdmAntiSpam::FilterHolds(TKXFilterTexts& texts, const CompiledCondition* c, const CompiledCondition* end,
                              int relation) {
  // The result that ends the walk: true under "any", false under "all" (none otherwise).
  const int decisive = relation == frAny ? 1 : relation == frAll ? 0 : -1;
  // For conditions that come out as false, true, false: "any" ends with true at the second, "all"
  // ends with false at the first, and another relation goes through to the last and gives false.
  bool result = false;
  for (; c != end; ++c) {
    if (c->Test == CompiledSlot::kWords) [[likely]]
      result = texts.WalkWords(c->Kind, c->Begin, c->End, c->Any, c->Stop);
    else
      result = c->Test == CompiledSlot::kBlank      ? texts.IsBlank(c->Kind)
               : c->Test == CompiledSlot::kNotBlank ? !texts.IsBlank(c->Kind)
                                                    : false;
    if (static_cast<int>(result) == decisive) break;
  }
  return result;
}

namespace {

// The table is turned into its file's text under its lock; the slow part, the write to
// disk, happens after the lock is let go, so no worker waits for the disk.
void SaveListTable(const TKXDataSet& table, TKXLock& lock, const std::string& path) {
  // While the program is ending over an unreadable file, nothing is written, so the files stay as
  // they are.
  if (kx::ProgramEnding()) return;
  std::string text;
  {
    TKXLockGuard guard(lock);
    if (!table.Active()) return;
    text = kx::DataPacketToString(table, TKXPacketFormat::Explicit);
  }
  // Mode 0600 lets the owner alone read and write the file.
  kx::WriteFileAtomic(path, text, 0600);
}

}  // namespace

void TdmAntiSpam::SaveEmailList() { SaveListTable(cdsEmailList, EmailListLock, dataFolder_ + EmailListFile); }

void TdmAntiSpam::SaveDomainList() { SaveListTable(cdsDomainList, DomainListLock, dataFolder_ + DomainListFile); }

void TdmAntiSpam::SaveFilters() {
  if (kx::ProgramEnding()) return;
  // Held until the file is written, so the table cannot change midway; filter evaluation waits for
  // that time.
  TKXLockGuard guard(FilterLock);
  cdsFilter.SaveToFile(dataFolder_ + FilterFile, TKXPacketFormat::Explicit);
}

// ---------------------------------------------------------------------------------------------
// HashCash

void TdmAntiSpam::SetHashCashOptions(const TKXHashCashOptions& options) {
  std::lock_guard guard(optionsLock_);
  hashCashOptions_ = options;
}

// Values given through SetHashCashOptions take precedence from then on. Until then each call reads
// the application settings, so a change there applies to the next stamp, and without settings the
// struct's own initial values are used. The result is a copy and needs no lock.
TKXHashCashOptions TdmAntiSpam::HashCashOptions() const {
  {
    std::lock_guard guard(optionsLock_);
    if (hashCashOptions_) return *hashCashOptions_;
  }
  TKXHashCashOptions options;
  if (AppSettings) {
    options.ValidBits = AppSettings->HashCashValidBits;
    options.GracePeriod = AppSettings->HashCashGracePeriod;
    options.ValidPeriod = AppSettings->HashCashValidPeriod;
  }
  return options;
}

// Version 0 has its date in field 1 and its resource in field 2; version 1 has them in fields 2
// and 3. "1:20:240315:R::abc:def" has seven fields and gives resource R and the date 15 March
// 2024. Readable tells that the layout fitted, HasDate that the date was a real one as well.
TKXHashCashStamp TdmAntiSpam::ParseStamp(std::string_view stamp) {
  TKXHashCashStamp parsed;
  const std::vector<std::string_view> fields = SplitFields(stamp, ':');
  // At most six digits are accepted, which an int holds easily; a longer number leaves Version at
  // its initial value.
  if (IsDigits(fields[0]) && fields[0].size() <= 6)
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), parsed.Version);
  std::string_view date;
  if (parsed.Version == 0 && fields.size() >= 4) {
    date = fields[1];
    parsed.Resource = std::string(fields[2]);
    parsed.Readable = true;
  } else if (parsed.Version == 1 && fields.size() >= 7) {
    date = fields[2];
    parsed.Resource = std::string(fields[3]);
    parsed.Readable = true;
  }
  // Only the first six digits are read, so a date followed by a time of day gives the same day.
  // The year is counted from 2000, and an impossible day such as 241340 leaves HasDate false.
  if (parsed.Readable && date.size() >= 6 && IsDigits(date.substr(0, 6))) {
    auto two = [&](size_t at) { return (date[at] - '0') * 10 + (date[at + 1] - '0'); };
    parsed.HasDate = kx::TryEncodeDate(2000 + two(0), two(2), two(4), parsed.Date);
  }
  return parsed;
}

// Tests whether the SHA-1 hash of the stamp begins with the given number of zero bits. The number
// is held between 0 and 160, the length of the hash, so the digest is not read past its end. If
// the hash cannot be computed, the answer is false.
bool TdmAntiSpam::StampHasBits(std::string_view stamp, int bits) {
  bits = std::clamp(bits, 0, 160);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(stamp.data(), stamp.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
    return false;
  const int full = bits / 8;
  const int rest = bits % 8;
  for (int i = 0; i < full; ++i)
    if (digest[i] != 0) return false;
  // For 20 bits, two whole bytes must be zero and 4 bits remain, so the third byte must be below
  // 16. For 160 bits rest is 0, and digest[20] is not touched.
  return rest == 0 || digest[full] < (1u << (8 - rest));
}

bool TdmAntiSpam::StampHasBits(std::string_view stamp) const { return StampHasBits(stamp, HashCashOptions().ValidBits); }

// A stamp counts as spent if it was stored for another day. A message that is checked again with
// the same received time thus does not lose its verdict to its own earlier check.
bool TdmAntiSpam::IsStampSpent(std::string_view stamp, double receivedTime) {
  if (kx::ApplicationTerminating()) return false;
  std::lock_guard guard(hashCashLock_);
  if (!cdsHashCash.Active()) return false;
  const TKXRowId id = cdsHashCash.Lookup("Stamp", TKXValue(stamp), {true});
  if (id == kNoRow) return false;
  const double stored = cdsHashCash.Row(id).AsDateTime(*fHashCash.ReceivedTime);
  return kx::DayNumber(stored) != kx::DayNumber(receivedTime);
}

// Keeps the day of the first use: a stamp already stored is left alone. The time of day is cut
// off, since IsStampSpent compares whole days.
void TdmAntiSpam::StoreStamp(std::string_view stamp, double receivedTime) {
  if (kx::ApplicationTerminating()) return;
  std::lock_guard guard(hashCashLock_);
  if (!cdsHashCash.Active()) return;
  if (cdsHashCash.Lookup("Stamp", TKXValue(stamp), {true}) != kNoRow) return;
  cdsHashCash.Append();
  fHashCash.Stamp->SetAsString(stamp);
  fHashCash.ReceivedTime->SetAsDateTime(kx::DateOf(receivedTime));
  cdsHashCash.Post();
}

void TdmAntiSpam::PurgeStamps(double date) {
  std::lock_guard guard(hashCashLock_);
  if (!cdsHashCash.Active()) return;
  const int64_t limit = kx::DayNumber(date);
  const size_t day = fHashCash.icReceivedTime->Index();
  // Rows of the given day itself stay; those of earlier days go.
  cdsHashCash.DeleteWhere([&](const TKXRowView& row) { return row.AsInteger(day) < limit; });
}

// Walks the headers for the first stamp that names the account and judges that one. It ends the
// search whatever the verdict, and stamps for other resources are passed over. False means that
// none was found, with verdict left at hcNotFound.
bool TdmAntiSpam::CheckHashCash(std::string_view accountAddress, const TMlHeaderList& headerLines,
                                double receivedTime, uint8_t& verdict) {
  verdict = hcNotFound;
  const double received = kx::DateOf(receivedTime);
  const std::vector<std::string>& lines = headerLines.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The name before the line's first colon is "X-Hashcash" (which holds no colon itself).
    constexpr std::string_view kName = "X-Hashcash";
    // The length is tested first, so the character behind the name can be read without running
    // past the line.
    if (line.size() <= kName.size() || line[kName.size()] != ':' ||
        !kx::SameTextAscii(std::string_view(line).substr(0, kName.size()), kName))
      continue;
    const size_t colon = kName.size();
    // The tool folds long stamps over several lines; a stamp holds no white space, so the
    // pieces are joined and every blank, tab and line break is dropped.
    std::string stamp;
    auto append = [&stamp](std::string_view piece) {
      for (char c : piece)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') stamp += c;
    };
    append(std::string_view(line).substr(colon + 1));
    // The outer loop does not skip the lines joined here; it passes over them by itself, because a
    // line starting with a blank cannot begin with the header's name.
    for (size_t j = i + 1; j < lines.size() && IsContinuation(lines[j]); ++j) append(lines[j]);
    if (stamp.empty()) continue;

    const TKXHashCashStamp parsed = ParseStamp(stamp);
    if (parsed.Version >= 2) continue;  // a later format names no resource we can read
    bool namesAccount;
    if (parsed.Readable) {
      // The comparison is exact, including letter case.
      namesAccount = parsed.Resource == accountAddress;
    } else {
      // Not a stamp of a known layout: it is judged (as invalid) only when it is plainly
      // meant for this account.
      const std::vector<std::string_view> fields = SplitFields(stamp, ':');
      // A whole field must equal the address; finding it inside a longer field is not enough.
      namesAccount = std::find(fields.begin(), fields.end(), accountAddress) != fields.end();
    }
    if (!namesAccount) continue;
    verdict = JudgeStamp(stamp, parsed, received);
    return true;
  }
  return false;
}

// The checks run from form to date to earlier use to work done, and the first that fails names the
// verdict. A stamp that was used before is therefore reported as spent, without its hash being
// looked at.
uint8_t TdmAntiSpam::JudgeStamp(std::string_view stamp, const TKXHashCashStamp& parsed, double received) {
  // A stamp wider than the field could not be stored whole, so its later reuse would go unnoticed.
  if (!parsed.Readable || !parsed.HasDate || stamp.size() > static_cast<size_t>(kStampWidth)) return hcInvalid;
  const TKXHashCashOptions options = HashCashOptions();
  const double grace = options.GracePeriod;
  const double valid = options.ValidPeriod;
  // The periods are in days. With a grace of 2 and a validity of 28, a message received on day 100
  // accepts stamps dated from day 70 to day 102.
  if (parsed.Date > received + grace) return hcFuturistic;
  if (parsed.Date < received - valid - grace) return hcExpired;
  if (IsStampSpent(stamp, received)) return hcSpent;
  if (!StampHasBits(stamp, options.ValidBits)) return hcInvalid;
  // Stored after all the checks have passed, so a stamp that was refused is not remembered as
  // used.
  StoreStamp(stamp, received);
  return hcValid;
}

// ---------------------------------------------------------------------------------------------
// Closing

void TdmAntiSpam::CloseTables() {
  // Ending over an unreadable file: the tables go without a word to their files.
  if (kx::ProgramEnding())
    for (TKXDataSet* t : {&cdsEmailList, &cdsDomainList, &cdsRBL, &cdsHashCash, &cdsFilter}) t->SetFileName({});
  std::exception_ptr firstError;
  // Runs one closing step and holds back its error, so that a table that fails does not keep the
  // following ones from being closed. The first error is the one reported.
  auto step = [&](auto&& work) {
    try {
      work();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  };
  // The filter table is written only when the user confirms the filter dialog.
  step([&] {
    TKXLockGuard guard(FilterLock);
    // Without a file name, Close has nowhere to write, and changes that were not confirmed are
    // dropped.
    cdsFilter.SetFileName({});
    cdsFilter.Close();
    // The compiled filters would otherwise live on; the next ApplyFilters now finds the table
    // closed and ends up with empty slots.
    filtersStale_.store(true);
  });
  step([&] { cdsResultIP.Close(); });
  step([&] {
    std::lock_guard guard(hashCashLock_);
    cdsHashCash.Close();
  });
  step([&] {
    TKXLockGuard guard(DomainListLock);
    cdsDomainList.Close();
  });
  step([&] {
    TKXLockGuard guard(WhiteIPLock);
    cdsWhiteIP.Close();
    cdsWhiteIPDomain.Close();
  });
  step([&] {
    TKXLockGuard guard(RBLLock);
    cdsRBL.Close();
    // From here on GetRBLServer answers false for every index.
    rblClone_.clear();
  });
  step([&] {
    TKXLockGuard guard(EmailListLock);
    cdsEmailList.Close();
  });
  // Set before the error is passed on, so that the destructor does not close everything a second
  // time after a failure.
  closed_ = true;
  if (firstError) std::rethrow_exception(firstError);
}
