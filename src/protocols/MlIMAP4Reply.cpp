/*
 * Turns what an IMAP server sends into TMlImapResponse values and writes such values back as text.
 * TMlImapResponseReader::Read collects the lines and literals of one response and hands them to
 * MlImapParseResponse, which fills either the status fields or, through ItemBuilder, the item
 * tree. One budget travels by reference through all these steps, so reading and parsing draw on
 * the same allowance. The two text writers go the opposite way and can report where one given item
 * landed.
 */
#include "protocols/MlIMAP4Reply.h"

#include <cstdint>
#include <limits>

#include "protocols/MlUtils.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lowers the budget by `cost`, or raises when it would go below zero.
void Spend(size_t& budget, size_t cost) {
  // The comparison must come before the subtraction: size_t has no negative values, so 10 - 32
  // would wrap to a huge budget instead of failing.
  if (cost > budget) {
    throw EMlCaptureLimitExceeded("The server sent more data in one reply than this program accepts.");
  }
  budget -= cost;
}

// Builds items out of text pieces and literals, keeping open lists on a stack rather than
// recursing, so that no input can run the parser out of stack.
class ItemBuilder {
 public:
  // The stack starts with one entry, the top-level list that stands in no parentheses, so
  // stack_.back() is valid from the start.
  explicit ItemBuilder(size_t& budget) : budget_(budget) { stack_.emplace_back(); }

  // May be called several times for one response. A list opened in one call stays open for the
  // next, which is how "(BODY {5}", its literal and a later ")" end up as one list.
  void Text(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
      char c = text[i];
      if (IsBlank(c)) {
        ++i;
      } else if (c == '(') {
        // The top-level list counts in size() too: with kMaxDepth 100, the stack holds 101 entries
        // when 100 lists are open, and the next "(" raises.
        if (stack_.size() > TMlImapResponseReader::kMaxDepth) {
          throw EMlException("The server's reply is nested too deeply.");
        }
        // A list pays when it opens, because Close() pushes it into its parent without going
        // through Add().
        Spend(budget_, TMlImapResponseReader::kItemCost);
        stack_.emplace_back();
        ++i;
      } else if (c == ')') {
        Close();
        ++i;
      } else if (c == '"') {
        TMlImapItem item;
        item.Kind = TMlImapItem::ikString;
        ++i;
        while (i < n && text[i] != '"') {
          // A backslash quotes the next character; one at the very end stands for itself.
          if (text[i] == '\\' && i + 1 < n) ++i;
          item.Text += text[i++];
        }
        if (i < n) ++i;  // the closing quote; an unclosed string ends with the line
        Add(std::move(item));
      } else {
        // Blanks and parentheses inside square brackets belong to the atom, so BODY[HEADER.FIELDS
        // (FROM TO)] stays one item. The first character is none of those handled above, so the
        // loop takes at least one and the outer loop moves on.
        size_t start = i;
        int brackets = 0;
        while (i < n) {
          char a = text[i];
          if (a == '[') {
            ++brackets;
          } else if (a == ']') {
            // The count must not drop below zero after a stray "]", or the brackets == 0 test
            // would fail and blanks would no longer end the atom.
            if (brackets > 0) --brackets;
          } else if (brackets == 0 && (IsBlank(a) || a == '(' || a == ')')) {
            break;
          }
          ++i;
        }
        TMlImapItem item;
        item.Text.assign(text.substr(start, i - start));
        Add(std::move(item));
      }
    }
  }

  // The bytes are stored without being scanned, and as a string: a literal holding NIL is text,
  // not the NIL atom.
  void Literal(std::string bytes) {
    TMlImapItem item;
    item.Kind = TMlImapItem::ikString;
    item.Text = std::move(bytes);
    Add(std::move(item));
  }

  // Closes what the text left open, so "(a (b" still gives one list with a and a nested list. The
  // result is moved out, so the builder is finished after this call.
  std::vector<TMlImapItem> Finish() {
    while (stack_.size() > 1) Close();
    return std::move(stack_.front());
  }

 private:
  void Add(TMlImapItem item) {
    Spend(budget_, TMlImapResponseReader::kItemCost);
    stack_.back().push_back(std::move(item));
  }

  void Close() {
    if (stack_.size() == 1) return;  // a stray ")" closes nothing
    TMlImapItem list;
    list.Kind = TMlImapItem::ikList;
    // The items leave the top entry before it is popped; after the pop, back() is the parent that
    // receives the finished list.
    list.Items = std::move(stack_.back());
    stack_.pop_back();
    stack_.back().push_back(std::move(list));
  }

  size_t& budget_;
  // Entry 0 is the top level; each further entry collects the items of a list that is still open,
  // innermost last.
  std::vector<std::vector<TMlImapItem>> stack_;
};

bool IsStatusWord(std::string_view word) {
  return ml::SameText(word, "OK") || ml::SameText(word, "NO") || ml::SameText(word, "BAD") ||
         ml::SameText(word, "PREAUTH") || ml::SameText(word, "BYE");
}

// "[CODE args] text" after a status word.
void ParseStatusText(std::string_view rest, TMlImapResponse& response, size_t& budget) {
  rest = ml::TrimLeft(rest);
  if (!rest.empty() && rest.front() == '[') {
    // In "[UIDVALIDITY 38] ok" the "]" is at 15, so the 14 characters between the brackets are
    // parsed. With no "]" at all, the whole rest becomes Text.
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      std::vector<TMlImapItem> items = MlImapParseItems(rest.substr(1, close - 1), budget);
      if (!items.empty() && items.front().Kind == TMlImapItem::ikAtom) {
        response.Code = ml::UpperCase(items.front().Text);
        items.erase(items.begin());
        response.CodeArgs = std::move(items);
      }
      rest.remove_prefix(close + 1);
    }
  }
  response.Text.assign(ml::Trim(rest));
}

// Writes `item` as IMAP text; notes where `word` starts.
void AppendItem(std::string& out, const TMlImapItem& item, const TMlImapItem* word, size_t* wordPosition) {
  // Items are matched by address, not by content, so `word` must point into the very tree being
  // written; a copy is not found. For a string the position is that of its opening quote.
  if (&item == word && wordPosition) *wordPosition = out.size();
  switch (item.Kind) {
    case TMlImapItem::ikAtom: out += item.Text; break;
    case TMlImapItem::ikString:
      out += '"';
      for (char c : item.Text) {
        // Puts back the backslashes that ItemBuilder::Text removed, so a quote inside the string
        // does not end it.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      break;
    case TMlImapItem::ikList:
      out += '(';
      for (size_t i = 0; i < item.Items.size(); ++i) {
        if (i > 0) out += ' ';
        // This recursion is bounded for parsed items, since ItemBuilder refuses lists nested
        // beyond kMaxDepth.
        AppendItem(out, item.Items[i], word, wordPosition);
      }
      out += ')';
      break;
  }
}

bool Holds(const std::vector<TMlImapItem>& items, const TMlImapItem* word) {
  for (const TMlImapItem& item : items)
    if (&item == word || Holds(item.Items, word)) return true;
  return false;
}

}  // namespace

std::string MlImapItemText(const TMlImapItem& item, const TMlImapItem* word, size_t* wordPosition) {
  if (wordPosition) *wordPosition = 0;
  std::string out;
  AppendItem(out, item, word, wordPosition);
  return out;
}

std::string MlImapResponseText(const TMlImapResponse& response, const TMlImapItem* word, size_t* wordPosition) {
  if (wordPosition) *wordPosition = 0;
  std::string out = response.Tag;
  if (response.IsStatus()) {
    // The line as the server wrote it; a word of the response code is looked up in it.
    if (!response.Line.empty()) out += ' ';
    const size_t lineStart = out.size();
    out += response.Line;
    // The line is copied whole, not built from items, so the word is searched for by its text,
    // starting behind the code's name. For "C2 OK [UNSEEN 12] done" lineStart is 3 and "12" is at
    // 11 in the line, which gives 14.
    if (word && wordPosition && Holds(response.CodeArgs, word)) {
      const size_t open = response.Line.find('[');
      const size_t at =
          open == std::string::npos ? std::string::npos : response.Line.find(word->Text, open + 1 + response.Code.size());
      if (at != std::string::npos) *wordPosition = lineStart + at;
    }
    return out;
  }
  for (const TMlImapItem& item : response.Items) {
    out += ' ';
    AppendItem(out, item, word, wordPosition);
  }
  return out;
}

bool TMlImapItem::IsNil() const { return Kind == ikAtom && ml::SameText(Text, "NIL"); }

bool TMlImapItem::IsAtom(std::string_view name) const { return Kind == ikAtom && ml::SameText(Text, name); }

bool MlImapLiteralAnnounced(std::string_view line, size_t& size, size_t& start) {
  if (line.size() < 3 || line.back() != '}') return false;
  size_t open = line.rfind('{');
  // Refuses "{}", where no digit stands between the braces.
  if (open == std::string_view::npos || open + 2 >= line.size()) return false;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  size_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    size_t digit = static_cast<size_t>(c - '0');
    // Tests for overflow before multiplying. The loop goes on afterwards, so a later character
    // that is no digit still makes the line no announcement.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  size = overflow ? std::numeric_limits<size_t>::max() : value;
  start = open;
  return true;
}

std::vector<TMlImapItem> MlImapParseItems(std::string_view text, size_t& budget) {
  ItemBuilder builder(budget);
  builder.Text(text);
  return builder.Finish();
}

TMlImapResponse MlImapParseResponse(const std::vector<std::string>& lines, std::vector<std::string> literals,
                                    size_t& budget) {
  TMlImapResponse response;
  if (lines.empty()) return response;
  // `first` and `rest` are views into lines.front(), so they hold only while `lines` is unchanged.
  std::string_view first = ml::Trim(lines.front());
  size_t blank = first.find(' ');
  response.Tag.assign(first.substr(0, blank));
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
  response.Line.assign(ml::Trim(rest));

  std::string_view word = ml::TrimLeft(rest);
  word = word.substr(0, word.find(' '));
  if (response.Tag == "+") {
    response.Status = "+";
    response.Text = response.Line;
    return response;
  }
  // A tagged response is read as a status whatever its word is; an untagged one only when the word
  // is a status word, so "* 3 EXISTS" goes on to the item parser.
  if (response.Tag != "*" || IsStatusWord(word)) {
    response.Status.assign(word);
    std::string_view after = ml::TrimLeft(rest);
    after.remove_prefix(word.size());
    // A status response carries text, not data: literals it announces were read and
    // counted, and are left out.
    size_t size = 0, start = 0;
    if (!literals.empty() && MlImapLiteralAnnounced(ml::TrimRight(after), size, start)) after = after.substr(0, start);
    ParseStatusText(after, response, budget);
    return response;
  }

  // One builder serves all lines, since a list may open before a literal and close after it.
  ItemBuilder builder(budget);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = i == 0 ? rest : std::string_view(lines[i]);
    if (i < literals.size()) {
      size_t size = 0, start = 0;
      // The announcement is cut off, or "{5}" would turn up as an atom beside the literal it
      // announces.
      if (MlImapLiteralAnnounced(ml::TrimRight(text), size, start)) text = text.substr(0, start);
      builder.Text(text);
      builder.Literal(std::move(literals[i]));
    } else {
      builder.Text(text);
    }
  }
  response.Items = builder.Finish();
  return response;
}

TMlImapResponse TMlImapResponseReader::Read(size_t& budget) {
  std::vector<std::string> lines;
  std::vector<std::string> literals;
  std::string line;
  do {
    line = source_.ReadLn();
    // Empty lines are charged as well, so an endless run of them ends with an exception.
    Spend(budget, line.size() + kLineCost);
  } while (ml::Trim(line).empty());
  Spend(budget, kResponseCost);
  for (;;) {
    size_t size = 0, start = 0;
    bool literal = MlImapLiteralAnnounced(ml::TrimRight(line), size, start);
    lines.push_back(std::move(line));
    if (!literal) break;
    Spend(budget, size);
    literals.push_back(source_.ReadBytes(size));
    // The line after a literal is kept even when empty, which keeps one more line than literals.
    // It may announce the next literal itself.
    line = source_.ReadLn();
    Spend(budget, line.size() + kLineCost);
  }
  return MlImapParseResponse(lines, std::move(literals), budget);
}
