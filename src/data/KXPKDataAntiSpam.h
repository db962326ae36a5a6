#pragma once
// The anti-spam store: the user's lists that judge a sender without reading the message
// body (friend and blacklisted addresses, friend, blacklisted and neutral domains), the
// DNS block-list servers with the answers that mean "listed", the user filters, the store
// of spent HashCash stamps and the block-list workers' clean-address caches.
//
// Files in the data folder: "EmailList.xml", "RBL.xml", "DomainList.xml",
// "HashCash.xml" and "Filter.xml". A missing file is created with its default rows; a file
// that exists but cannot be read shows a warning naming it and ends the program (see
// EKXProgramEnd); the program never runs on with a table that failed to load.
//
// THREADS. The account worker classifies headers here (LookupEmail, LookupDomain,
// ApplyFilters, CheckHashCash), the block-list workers read the server list and the
// clean-address caches, the main thread edits. Every table group has its own lock
// (EmailListLock, DomainListLock, FilterLock, RBLLock, WhiteIPLock); each operation takes
// at most one of them, releases it before it returns and calls no other module meanwhile,
// so a caller may hold the header buffer's lock while calling in. Dialogs that edit a
// list take that list's lock around every read or write of the table; the filter dialogs
// edit the filter tables only while no check runs.
//
// Addresses and domains are compared as written, ASCII letters without case.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/KXPKDataFile.h"  // EKXProgramEnd
#include "platform/KXDataSet.h"
#include "platform/KXException.h"
#include "platform/KXLock.h"

class TMlMessage;
class TMlHeaderList;

// What a matching filter hands to the classification.
struct TKXFilterDetails {
  std::string Name;        // the filter's name, shown as the verdict's source
  int32_t Foreground = 0;  // grid text colour
  int32_t Background = 0;  // grid background colour
  int32_t FontStyle = 0;   // ffBold, ffItalic or both
  bool AutoBounce = false;
  bool AutoDelete = false;
  bool Trusted = false;
};

// Filter condition kinds, operators and relations as the filter table stores them.
enum : int { ftSubject = 0, ftTo = 1, ftFrom = 2, ftCC = 3, ftAnyHeader = 4 };
enum : int { foContains = 0, foNotContains = 1, foIsEmpty = 2, foIsNotEmpty = 3 };
enum : int { frAll = 0, frAny = 1 };
// Filter slots (the filter's Priority) and verdicts (its MailStatus).
enum : int { fpBeforeEmailList = 0, fpBeforeDomainList = 1, fpAfterDomainList = 2 };
inline constexpr int kFilterSlotCount = fpAfterDomainList + 1;
inline constexpr bool IsFilterSlot(int64_t slot) { return slot >= fpBeforeEmailList && slot <= fpAfterDomainList; }
enum : int { fsFriend = 1, fsBlacklisted = 2 };
// A filter's font style (its FontStyle): bold, italic or both.
enum : int { ffBold = 1, ffItalic = 2 };

// A capitalised filter word made ready for searching, with the set of its characters and
// its first character pairs: a text must hold them all for the word to occur in it. The
// word's text is not copied; it must outlive this object.
struct TKXFilterWord {
  TKXFilterWord() = default;
  // `word` is taken as it stands (capitalised by the caller).
  explicit TKXFilterWord(std::string_view word);
  // The first kQuickPairs pairs are always there (a shorter word fills them with kAnyPair,
  // a slot that every text has), so they are tested without a loop.
  static constexpr size_t kQuickPairs = 4;
  static constexpr size_t kMaxPairs = 12;
  static constexpr uint16_t kAnyPair = 4096;
  uint64_t Chars = 0;
  uint32_t Size = 0;
  uint16_t PairCount = 0;  // pairs noted, kQuickPairs at least
  uint16_t Pairs[kMaxPairs] = {};
  std::string_view Text;
};

// The texts of one message that filter conditions test, capitalised (ASCII a-z only) on
// first use and kept, so one message is prepared once for all three filter slots. The
// message (and any text handed over with Use) must outlive this object's use of it and
// stay unchanged meanwhile. One object may serve message after message (Reset), keeping
// its storage.
class TKXFilterTexts {
 public:
  TKXFilterTexts() = default;
  explicit TKXFilterTexts(const TMlMessage& message) { Reset(message); }
  TKXFilterTexts(const TKXFilterTexts&) = delete;
  TKXFilterTexts& operator=(const TKXFilterTexts&) = delete;

  // Starts over with another message.
  void Reset(const TMlMessage& message);
  // A text of the kind ftTo, ftFrom or ftAnyHeader that the caller has already built from
  // the message, exactly as that kind is built (the "To" list, the sender's composed text,
  // every header line followed by CR LF), so it is not built twice.
  void Use(int type, std::string_view text);

  // The capitalised text of a condition kind (ftSubject ... ftAnyHeader); "" for others.
  const std::string& Text(int type);
  // Whether the text of that kind holds nothing but blanks and control characters.
  bool IsBlank(int type);

  // Whether a capitalised word occurs in the text of that kind (an empty word never does).
  bool Occurs(int type, std::string_view word) { return Occurs(type, TKXFilterWord(word)); }
  bool Occurs(int type, const TKXFilterWord& word);
  // The word test of one condition over the text of that kind: relation frAll / frAny,
  // operator foContains / foNotContains (see TdmAntiSpam::MatchConditionWords).
  inline bool MatchWords(int type, const TKXFilterWord* begin, const TKXFilterWord* end, int relation, int op);
  // The set of characters of a text, ASCII letters without case, folded into 64 bits.
  static uint64_t CharMask(std::string_view text);

 private:
  // Each text keeps the set of its characters and, when it is long, its character pairs
  // in a small table: a word with a character or a pair that the text lacks cannot occur
  // in it, which spares most searches through a whole header. Both are read off the text
  // as it stands; the capitalised copy is made only when a word gets past them.
  friend class TdmAntiSpam;  // its compiled filters test their words here directly
  static constexpr unsigned kKinds = 5;
  static constexpr unsigned kNoText = kKinds;  // a condition kind outside the five: no text
  static constexpr size_t kPairSlots = 4096;  // and one more, TKXFilterWord::kAnyPair
  static constexpr size_t kPairTableMin = 256;
  struct Prepared {
    std::string_view raw;  // the text as the message has it
    std::string built;     // storage of `raw` when it was built here
    std::string upper;     // capitalised copy, once asked for
    bool hasRaw = false, capitalised = false;
  };
  // What the sieve of a text needs, kept apart and small: it is read for every condition.
  struct Sieved {
    uint64_t lacking = 0;            // characters the text lacks (none for a long text)
    size_t size = 0;                 // the text's length
    const uint8_t* pairs = nullptr;  // long texts: which pair slots occur
    bool ready = false;
  };
  Prepared& Raw(int type);
  const Sieved& Sieve(int type) {
    const Sieved& s = sieved_[type];
    return s.ready ? s : SieveSlow(type);
  }
  // The word walk of a condition (see MatchWords) over a kind's text, kNoText included;
  // `stop` is the occurrence that ends the walk with `any`.
  bool WalkWords(unsigned kind, const TKXFilterWord* begin, const TKXFilterWord* end, bool any, bool stop) {
    const Sieved& s = Sieve(static_cast<int>(kind));
    const size_t size = s.size;
    const uint64_t lacking = s.lacking;
    // Most words are ruled out by the sieve, differently from header to header: the quick
    // tests are combined without branches, so that only the rare word that gets past them
    // takes one.
    if (const uint8_t* pairs = s.pairs) {
      for (const TKXFilterWord* w = begin; w != end; ++w) {
        bool occurs = (size_t{w->Size} - 1 < size) & ((w->Chars & lacking) == 0) &
                      (pairs[w->Pairs[0]] & pairs[w->Pairs[1]] & pairs[w->Pairs[2]] & pairs[w->Pairs[3]]);
        if (occurs) occurs = SearchRest(static_cast<int>(kind), *w);
        if (occurs == stop) return any;
      }
    } else {
      for (const TKXFilterWord* w = begin; w != end; ++w) {
        bool occurs = (size_t{w->Size} - 1 < size) & ((w->Chars & lacking) == 0);
        if (occurs) occurs = Search(static_cast<int>(kind), w->Text);
        if (occurs == stop) return any;
      }
    }
    return !any;
  }
  const Sieved& SieveSlow(int type);
  // Whether the word may occur in the sieved text (false for an empty word).
  static bool MayOccur(const Sieved& s, const TKXFilterWord& word) {
    if (word.Size == 0 || word.Size > s.size || (word.Chars & s.lacking) != 0) return false;
    if (s.pairs)
      for (uint16_t i = 0; i < word.PairCount; ++i)
        if (!s.pairs[word.Pairs[i]]) return false;
    return true;
  }
  bool Search(int type, std::string_view word);
  // The word's pairs past the quick ones, then the search itself.
  bool SearchRest(int type, const TKXFilterWord& word);

  const TMlMessage* message_ = nullptr;
  Sieved sieved_[kKinds + 1];  // kNoText: always ready, empty
  Prepared prepared_[kKinds];
  std::unique_ptr<uint8_t[]> pairTables_[kKinds];
};

bool TKXFilterTexts::MatchWords(int type, const TKXFilterWord* begin, const TKXFilterWord* end, int relation,
                                int op) {
  const bool any = relation == frAny;
  // A hit is a word that occurs ("contains") or one that does not ("does not contain");
  // "any" ends at the first hit, "all" at the first word that is not one. So the walk ends
  // with `any` at the first word whose occurrence is `stop`, and with !any otherwise.
  const bool stop = (op == foContains) == any;
  if (begin == end) return false;  // no words: the test judges no message
  return WalkWords(static_cast<unsigned>(type) < kKinds ? static_cast<unsigned>(type) : kNoText, begin, end, any,
                   stop);
}

// E-mail list states.
enum : uint8_t { esNone = 0, esFriend = 1, esBlacklisted = 2 };
// Domain list states.
enum : uint8_t { dsNone = 0, dsNeutral = 1, dsFriend = 2, dsBlacklisted = 3 };

// HashCash verdicts.
enum : uint8_t {
  hcNotFound = 0,
  hcValid = 1,
  hcFuturistic = 2,
  hcExpired = 3,
  hcSpent = 4,
  hcInvalid = 5,
};

// The settings the stamp check reads.
struct TKXHashCashOptions {
  int ValidBits = 20;    // leading zero bits required (0..160 are meaningful)
  int GracePeriod = 2;   // days
  int ValidPeriod = 28;  // days
};

// One stamp taken apart (see TdmAntiSpam::ParseStamp).
struct TKXHashCashStamp {
  int Version = -1;       // -1: the first field is not a number
  bool Readable = false;  // version 0 or 1 with every field the version needs
  bool HasDate = false;   // the date field starts with a possible YYMMDD
  double Date = 0;        // midnight of that day
  std::string Resource;   // the recipient the stamp was made for
};

// One block-list server as the block-list workers see it.
struct TKXRBLServer {
  std::string Zone;         // RBLServer
  std::string DisplayName;  // ServerName
  std::string ResultIP;     // accepted answers, "127.0.0.2;127.0.0.3"
  bool Trusted = false;
};

class TdmAntiSpam {
 public:
  // Loads (or creates) every file from `dataFolder` ("" = the application's data folder,
  // AppPath->DataFolder), in the order e-mail list, servers, domains, stamps, filters.
  // Throws EKXProgramEnd after the warning when a file exists but cannot be read, or when
  // a missing file cannot be created.
  explicit TdmAntiSpam(std::string dataFolder = {});
  // Closes the tables (writing the list files) when CloseTables has not run; never throws.
  ~TdmAntiSpam();
  TdmAntiSpam(const TdmAntiSpam&) = delete;
  TdmAntiSpam& operator=(const TdmAntiSpam&) = delete;

  const std::string& DataFolder() const { return dataFolder_; }

  // ---- E-mail list -----------------------------------------------------------------------
  // Found (true) with state esFriend or esBlacklisted; false and esNone otherwise, and at
  // once while the application is terminating.
  bool LookupEmail(std::string_view address, uint8_t& state);
  // Adds the address unless it is listed; true when added.
  bool AddEmail(std::string_view email, std::string_view name, bool isFriend);
  // Adds the address, or overwrites Email, Name and Friend of its row.
  void SetEmail(std::string_view email, std::string_view name, bool isFriend);
  // True when the row was there.
  bool RemoveEmail(std::string_view email);
  // Start-up upgrade: rows named "cdsEmailList" get their address as their name.
  void RepairEmailList();
  // Writes "EmailList.xml" (UTF-8 form, replaced in one step) after a confirmed change, so
  // that the change outlives a crash. Write failures reach the caller (EOSError).
  void SaveEmailList();

  // ---- Domain list -------------------------------------------------------------------------
  // The text after the first at-sign; the whole text when there is none.
  static std::string ExtractDomain(std::string_view address);
  // Listed (true) only for dsFriend and dsBlacklisted; state is the row's State (dsNeutral
  // for a neutral domain, which reads as unlisted) or dsNone.
  bool LookupDomain(std::string_view domain, uint8_t& state);
  // Sets a domain's state: false (and `state` := the row's state) when the domain is
  // neutral or already has that state; true when it was changed or added.
  bool SetDomainState(std::string_view domain, uint8_t& state);
  bool RemoveDomain(std::string_view domain);
  // Writes "DomainList.xml" as SaveEmailList writes its file.
  void SaveDomainList();
  // Default rows: the program's own mail domain as a friend (unless that exact text is
  // listed) and the neutral public web-mail domains. Start-up only; no lock.
  void AddOwnDomain();
  void LoadDefaultDomains();
  static const char* OwnMailDomain();

  // ---- Block-list servers --------------------------------------------------------------------
  // The index-th server in use (0 = first, in UsageOrder) of the workers' list; false past
  // its end and while the application is terminating.
  bool GetRBLServer(int index, TKXRBLServer& server);
  // Gives the workers a fresh copy of the servers in use (in UsageOrder).
  void CloneRBLServers();
  // Only into an empty server table: the ten built-in servers, four of them in use.
  void LoadDefaultRBLServers();
  // The server table is normally restricted to rows in use; the server setup dialog lifts
  // the restriction while it is open. Both take RBLLock.
  void RestrictRBLToInUse(bool restrict);

  // Clean-address caches of the block-list workers. RecordCleanIP counts `misses` failed
  // queries for the address and for its /24; ForgetCleanIP drops what was counted for both,
  // once a list names the address.
  void RecordCleanIP(std::string_view address, int misses = 1);
  void ForgetCleanIP(std::string_view address);
  bool IsWhiteIP(std::string_view address);
  // After the server dialog closed: fresh server list, empty caches.
  void ResetRBLCache();

  // ---- Filters -------------------------------------------------------------------------------
  // The first filter of slot `priority` (in UsageOrder, in use) whose conditions hold:
  // true with its details and its MailStatus. The filter tables are left as they were.
  bool ApplyFilters(const TMlMessage& message, int priority, TKXFilterDetails& details, int& mailStatus);
  // The same for a message already prepared for the three slots.
  bool ApplyFilters(TKXFilterTexts& texts, int priority, TKXFilterDetails& details, int& mailStatus);
  // The word test of one condition over an already capitalised text, with capitalised
  // words: relation frAll / frAny, operator foContains / foNotContains. An empty word never
  // occurs.
  static bool MatchConditionWords(std::string_view text, const std::vector<std::string>& words, int relation,
                                  int op);
  // Filters were changed outside the table hooks (for example restored wholesale): the
  // next evaluation reads the tables again.
  void FiltersChanged() { filtersStale_.store(true); }
  // Writes "Filter.xml" (UTF-8), as the filter dialog's OK does.
  void SaveFilters();

  // ---- HashCash -------------------------------------------------------------------------------
  // Looks for an "X-Hashcash" stamp made for `accountAddress` (exact text) and judges it
  // against `receivedTime` (the message's received day): true with the verdict, or false
  // and hcNotFound. A valid stamp is remembered as spent. Never throws for a bad stamp.
  bool CheckHashCash(std::string_view accountAddress, const TMlHeaderList& headerLines, double receivedTime,
                     uint8_t& verdict);
  // Date and resource of a stamp (white space already removed).
  static TKXHashCashStamp ParseStamp(std::string_view stamp);
  // The SHA-1 of the stamp starts with ValidBits zero bits (at most 160).
  bool StampHasBits(std::string_view stamp) const;
  static bool StampHasBits(std::string_view stamp, int bits);
  // Spent: stored (letter case ignored) with another received day.
  bool IsStampSpent(std::string_view stamp, double receivedTime);
  void StoreStamp(std::string_view stamp, double receivedTime);
  // Deletes the stamps received on a day before the day of `date`.
  void PurgeStamps(double date);
  // The stamp check's settings: those of the process's settings object (AppSettings),
  // read at every check, unless SetHashCashOptions gave others; the built-in defaults
  // when there is neither.
  void SetHashCashOptions(const TKXHashCashOptions& options);
  TKXHashCashOptions HashCashOptions() const;
  // The longest stamp the store keeps; a longer one is judged invalid.
  static constexpr int kStampWidth = 1024;

  // ---- Life cycle ----------------------------------------------------------------------------
  // Closes every table, each under its lock; the list files and the stamp store are
  // written, the filter table never (only SaveFilters writes it). Throws the first write
  // failure after closing what it could.
  void CloseTables();

  // ---- Tables ---------------------------------------------------------------------------------
  TKXDataSet cdsEmailList{"cdsEmailList"};
  TKXDataSet cdsDomainList{"cdsDomainList"};
  TKXDataSet cdsRBL{"cdsRBL"};
  TKXDataSet cdsResultIP{"cdsResultIP"};
  TKXDataSet cdsWhiteIP{"cdsWhiteIP"};
  TKXDataSet cdsWhiteIPDomain{"cdsWhiteIPDomain"};
  TKXDataSet cdsHashCash{"cdsHashCash"};
  TKXDataSet cdsFilter{"cdsFilter"};
  TKXDataSet& cdsFilterType;       // conditions, nested in cdsFilter's "Filter"
  TKXDataSet& cdsFilterCondition;  // words, nested in cdsFilterType's "Condition"
  TKXDataSet& cdsFilterOption;     // options, nested in cdsFilter's "Option"

  // Each table's fields, bound once when the tables are defined. The tables keep their
  // fields for the store's whole life: the files load into the designed fields and nothing
  // defines a table again.
  struct EmailListFields {
    TKXField *Email = nullptr, *Name = nullptr, *Friend = nullptr;
  };
  struct DomainListFields {
    TKXField *Domain = nullptr, *State = nullptr;
  };
  struct RBLFields {
    TKXField *UsageOrder = nullptr, *RBLServer = nullptr, *ServerName = nullptr, *InUse = nullptr,
             *Trusted = nullptr, *ResultIP = nullptr;
  };
  struct ResultIPFields {
    TKXField* IP = nullptr;
  };
  struct WhiteIPFields {
    TKXField *IP = nullptr, *Reliability = nullptr;
  };
  struct WhiteIPDomainFields {
    TKXField *IPDomain = nullptr, *Reliability = nullptr;
  };
  struct HashCashFields {
    TKXField *Stamp = nullptr, *ReceivedTime = nullptr, *icReceivedTime = nullptr;
  };
  struct FilterFields {
    TKXField *UsageOrder = nullptr, *Name = nullptr, *Description = nullptr, *Relation = nullptr, *InUse = nullptr,
             *Priority = nullptr, *MailStatus = nullptr, *Foreground = nullptr, *Background = nullptr,
             *FontStyle = nullptr;
    TKXField* Conditions = nullptr;  // nested "Filter": the rows of cdsFilterType
    TKXField* Options = nullptr;     // nested "Option": the rows of cdsFilterOption
  };
  struct FilterTypeFields {
    TKXField *Index = nullptr, *Type = nullptr, *Operator = nullptr, *Relation = nullptr;
    TKXField* Words = nullptr;  // nested "Condition": the rows of cdsFilterCondition
  };
  struct FilterConditionFields {
    TKXField *Condition = nullptr, *Value = nullptr;
  };
  struct FilterOptionFields {
    TKXField *Option = nullptr, *Value = nullptr;
  };
  EmailListFields fEmailList;
  DomainListFields fDomainList;
  RBLFields fRBL;
  ResultIPFields fResultIP;
  WhiteIPFields fWhiteIP;
  WhiteIPDomainFields fWhiteIPDomain;
  HashCashFields fHashCash;
  FilterFields fFilter;
  FilterTypeFields fFilterType;
  FilterConditionFields fFilterCondition;
  FilterOptionFields fFilterOption;

  // UsageOrder of the next appended server and filter row (the tables' new-record events
  // hand them out and count up).
  int NextRBLUsageOrder = 1;
  int NextFilterUsageOrder = 1;

  TKXLock FilterLock{"FilterLock"};
  TKXLock DomainListLock{"DomainListLock"};
  TKXLock RBLLock{"RBLLock"};
  TKXLock EmailListLock{"EmailListLock"};
  TKXLock WhiteIPLock{"WhiteIPLock"};

  static constexpr const char* EmailListFile = "EmailList.xml";
  static constexpr const char* RBLFile = "RBL.xml";
  static constexpr const char* DomainListFile = "DomainList.xml";
  static constexpr const char* HashCashFile = "HashCash.xml";
  static constexpr const char* FilterFile = "Filter.xml";

 private:
  struct CompiledFilter;
  struct CompiledCondition;
  struct FilterWatch;

  void DefineTables();
  void LoadOrCreate(TKXDataSet& table, const char* fileName, void (TdmAntiSpam::*fillDefaults)());
  void FillDefaultDomains();
  void NoDefaults() {}
  void CompileFilters();
  static bool FilterHolds(TKXFilterTexts& texts, const CompiledCondition* c, const CompiledCondition* end,
                          int relation);
  uint8_t JudgeStamp(std::string_view stamp, const TKXHashCashStamp& parsed, double received);

  void BindFields();

  std::string dataFolder_;
  std::vector<TKXRBLServer> rblClone_;  // the workers' server list, under RBLLock
  bool closed_ = false;

  // Filters read from the tables, by slot, in UsageOrder; rebuilt under FilterLock when a
  // table hook marked them stale.
  struct CompiledSlot;
  std::unique_ptr<CompiledSlot[]> compiled_;
  std::atomic<bool> filtersStale_{true};
  std::unique_ptr<FilterWatch> filterWatch_;

  // The stamp store is used by the account worker and, at start-up and at the end, by the
  // main thread.
  mutable std::mutex hashCashLock_;
  mutable std::mutex optionsLock_;
  std::optional<TKXHashCashOptions> hashCashOptions_;
};

// The process's anti-spam store, set by the controller that creates it.
extern TdmAntiSpam* dmAntiSpam;
