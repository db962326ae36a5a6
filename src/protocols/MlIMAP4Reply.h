#pragma once
// Reading IMAP4 server responses. A response is one line, or several when it announces
// literals: "{n}" at the end of a line is followed by exactly n bytes and then by the rest
// of the response on the next line. Literals are always read by their byte count, so
// message text inside them (a header line ")", a line that looks like a tagged reply) can
// never be taken for protocol. Every response is split into items the way IMAP writes
// data: atoms, quoted strings, literals and parenthesised lists.
//
// Everything a server sends is bounded: each line by the source's line limit, and the
// responses of one command together by a byte budget (lines, literals and the items
// parsed out of them), so a hostile server cannot make us hold more than that.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"
#include "protocols/MlStream.h"

// One data item: an atom (numbers, NIL and flag names included), a string (quoted or
// literal, as its bytes) or a parenthesised list.
struct TMlImapItem {
  enum TKind : uint8_t { ikAtom, ikString, ikList };
  TKind Kind = ikAtom;
  std::string Text;                 // atom text or string bytes; empty for a list
  std::vector<TMlImapItem> Items;   // a list's items

  bool IsNil() const;
  bool IsList() const { return Kind == ikList; }
  // An atom equal to `name`, ignoring case.
  bool IsAtom(std::string_view name) const;
  // An atom or a string (not NIL, not a list).
  bool IsText() const { return Kind == ikString || (Kind == ikAtom && !IsNil()); }
};

// One response of the server.
struct TMlImapResponse {
  std::string Tag;   // "*" for untagged data and status, "+" for a continuation, else a command's tag
  std::string Line;  // the first line after the tag and a blank, trimmed (literal data not included)

  // Status responses (OK, NO, BAD, PREAUTH, BYE) and continuations:
  std::string Status;                  // the status word as sent ("+" for a continuation)
  std::string Code;                    // the response code in brackets, upper-cased ("UIDVALIDITY")
  std::vector<TMlImapItem> CodeArgs;   // what follows the code inside the brackets
  std::string Text;                    // the human-readable text after the code

  // Data responses ("* 3 EXISTS", "* LIST (...) "/" INBOX", "* 2 FETCH (...)"): every item
  // after the tag. Empty for status responses.
  std::vector<TMlImapItem> Items;

  bool IsUntagged() const { return Tag == "*"; }
  bool IsContinuation() const { return Tag == "+"; }
  bool IsStatus() const { return !Status.empty(); }
};

class TMlImapResponseReader {
 public:
  // Lists nested deeper than this are refused; real body structures stay far below it.
  static constexpr size_t kMaxDepth = 100;
  // What one line, one response and one parsed item count against the budget besides
  // their bytes, so that many tiny items cannot hide a large amount of memory.
  static constexpr size_t kLineCost = 32;
  static constexpr size_t kResponseCost = 256;
  static constexpr size_t kItemCost = 64;

  // The source gives lines and exact byte counts: the connection, or bytes held in memory
  // (tests, fuzzing).
  explicit TMlImapResponseReader(TMlLineSource& source) : source_(source) {}

  // Reads one response and every literal it announces. `budget` is what the reply may
  // still hold; it is lowered by what this response costs, and a response that would
  // exceed it raises EMlCaptureLimitExceeded (before a too-large literal is read).
  // Empty lines between responses are skipped.
  TMlImapResponse Read(size_t& budget);

 private:
  TMlLineSource& source_;
};

// Builds a response from its lines and literals as read: lines.size() == literals.size() + 1,
// literal i following line i. Raises EMlException for lists nested too deeply and
// EMlCaptureLimitExceeded when the parsed items exceed `budget`.
TMlImapResponse MlImapParseResponse(const std::vector<std::string>& lines, std::vector<std::string> literals,
                                    size_t& budget);

// Splits text (with no literals) into items, as inside a response code "[...]" or a test's
// sample. Unclosed lists are closed at the end, unmatched ")" are ignored.
std::vector<TMlImapItem> MlImapParseItems(std::string_view text, size_t& budget);

// A response written out again as one line, the way an error about it shows it: a status
// response as its tag and first line ("C2 OK [UNSEEN x] done"), a data response as its tag
// and items ("* 3 EXISTS"), strings and literals written as quoted strings. When `word` is
// one of the response's items (at any depth), `wordPosition` gets its offset in that line,
// else 0.
std::string MlImapResponseText(const TMlImapResponse& response, const TMlImapItem* word = nullptr,
                               size_t* wordPosition = nullptr);
// One item (a list with everything in it) written out the same way.
std::string MlImapItemText(const TMlImapItem& item, const TMlImapItem* word = nullptr, size_t* wordPosition = nullptr);

// True when a line ends with a literal announcement ("{123}"); `size` is then the announced
// count, SIZE_MAX for one too large to be a size (no budget allows it), and `start` the
// position of its "{".
bool MlImapLiteralAnnounced(std::string_view line, size_t& size, size_t& start);
