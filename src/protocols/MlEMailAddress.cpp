/*
 * Parses mail addresses with display names, comments, quotes and groups, and writes them back with
 * quoting where needed. SetEMailAddresses cuts a list into entries and SetText splits an entry
 * into Name and Address; both walk a shrinking view and choose by state which characters to search
 * for next. AppendText rebuilds the text, and the list parser also uses it to test whether an
 * entry held anything. FindFirstOf and FindFirstNotOf count positions from 1, with 0 for no match.
 */
#include "protocols/MlEMailAddress.h"

#include "protocols/MlUtils.h"

using namespace ml;

namespace {

constexpr std::string_view kAddressChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?_{}|~`";
// The address characters plus the space. The dot is in neither set, so a name such as Sales Dept.
// is written in quotes.
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?_{}|~` ";
constexpr std::string_view kBlankTab = " \t";
constexpr CharSet kAddressSet(kAddressChars);
constexpr CharSet kNameSet(kNameChars);
// What the item parser looks for, by state.
constexpr CharSet kInComment("()\\");
constexpr CharSet kInQuote("\"\\");
constexpr CharSet kDomainInBrackets(".>(");
constexpr CharSet kBareDomain(".( ");
constexpr CharSet kInAddress("\"(@>");
constexpr CharSet kOutside(std::string_view("(\"< @\t", 6));
// What the list parser looks for.
constexpr CharSet kListInComment("(\\)");
constexpr CharSet kListOutside(":;(\", \t");

bool IsEscaped(char c) { return c == '\\' || c == '"'; }

// Appends `text` quoted: every character outside `allowed` is kept, a backslash and a
// double quote get a backslash in front. (The opening and closing quotes are the caller's.)
void AppendQuoted(std::string& out, std::string_view text, const CharSet& allowed) {
  for (;;) {
    size_t i = FindFirstNotOf(allowed, text);
    if (i == 0) break;
    out.append(text.substr(0, i - 1));
    char c = text[i - 1];
    if (IsEscaped(c)) out += '\\';
    out += c;
    text = text.substr(i);
  }
  out.append(text);
}

// Whether `name` is `address` in capitals.
bool IsCapitalsOf(std::string_view name, std::string_view address) {
  if (name.size() != address.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] != UpChar(address[i])) return false;
  return true;
}

}  // namespace

void TMlEMailAddressItem::AppendAddressForm(std::string& out) const {
  if (Address.empty()) {
    // A name without an address still gets empty brackets, so it reads back as a name.
    if (!Name.empty()) out += "<>";
    return;
  }
  std::string_view local, domain;
  // The last @ splits, as a quoted local part may contain one. Without an @ both parts stay empty
  // and no address is written, which is how addChecked comes to drop a lone word.
  size_t at = Address.rfind('@');
  if (at != std::string::npos) {
    local = std::string_view(Address).substr(0, at);
    domain = std::string_view(Address).substr(at);
  }
  size_t i = FindFirstNotOf(kAddressSet, local);
  // A dot is outside kAddressSet but needs no quotes, so stopping at one still gives the plain
  // form.
  if (i == 0 || local[i - 1] == '.') {
    if (!Name.empty()) out += '<';
    out.append(local).append(domain);
    if (!Name.empty()) out += '>';
    return;
  }
  out += "<\"";
  AppendQuoted(out, local, kAddressSet);
  out += '"';
  out.append(domain);
  out += '>';
}

std::string TMlEMailAddressItem::AddressForm() const {
  std::string out;
  AppendAddressForm(out);
  return out;
}

void TMlEMailAddressItem::AppendText(std::string& out) const {
  // A name that merely repeats the address in capitals is left out.
  if (Name.empty() || IsCapitalsOf(Name, Address)) return AppendAddressForm(out);
  size_t i = FindFirstNotOf(kNameSet, Name);
  if (i < 1) {
    out.append(Name).append(" ");
  } else {
    out += '"';
    AppendQuoted(out, Name, kNameSet);
    out += "\" ";
  }
  AppendAddressForm(out);
}

std::string TMlEMailAddressItem::Text() const {
  std::string out;
  out.reserve(Name.size() + Address.size() + 8);
  AppendText(out);
  return out;
}

void TMlEMailAddressItem::SetText(std::string_view input) {
  // Cleared before input is read, so input must not point into this item's own strings.
  Address.clear();
  Name.clear();
  std::string_view s = Trim(input);
  if (s.empty()) return;
  if (FindFirstOf(kOutside, s) == 0) {
    Address.assign(s);
    return;
  }
  // angle stays set after the closing bracket while inAddress ends there; together they expose an
  // @ that follows the bracket.
  int depth = 0;
  bool inAddress = false, angle = false, inQuote = false, afterAt = false;
  for (;;) {
    // Comments win over quotes and quotes over the address states, so other delimiters inside them
    // are plain text.
    const CharSet& set = depth > 0             ? kInComment
                         : inQuote             ? kInQuote
                         : afterAt && angle    ? kDomainInBrackets
                         : afterAt             ? kBareDomain
                         : inAddress           ? kInAddress
                                               : kOutside;
    size_t p = FindFirstOf(set, s);
    if (p == 0) break;
    const char c = s[p - 1];
    std::string_view before = s.substr(0, p - 1);
    std::string_view after = s.substr(p);
    switch (c) {
      case ' ':
      case '\t':
        if (p == 1) {
          s.remove_prefix(1);
        } else {
          if (afterAt)
            Address.append(Trim(before));
          else
            Name.append(s.substr(0, p));
          s = after;
        }
        break;
      case '(':
        ++depth;
        if (p == 1) {
          s.remove_prefix(1);
        } else {
          if (inAddress)
            Address.append(Trim(before));
          else if (depth == 1)
            Name.append(before);
          s = after;
        }
        break;
      case ')':
        // Searched for only inside a comment, so depth cannot fall below 0; the comment text
        // before it is dropped.
        --depth;
        s = after;
        break;
      case '"':
        if (inQuote) {
          (angle ? Address : Name).append(Trim(before));
          s = after;
          inQuote = false;
        } else {
          // A quote normally opens the remaining text. Text standing directly before it
          // (as in Smith"Jr") joins the name, and the quote itself is what opens.
          inQuote = true;
          if (p > 1) (angle ? Address : Name).append(before);
          s = after;
        }
        break;
      case '<':
        Name.append(before);
        Name = std::string(TrimAllOf(kBlankTab, Trim(Name)));
        angle = inAddress = true;
        s = after;
        break;
      case '>':
        inAddress = afterAt = false;
        Address.append(TrimAllOf(kBlankTab, Trim(before)));
        s = after;
        break;
      case '@':
        afterAt = true;
        if (inAddress) {
          Address.append(s.substr(0, p));
          s = after;
        } else if (angle) {
          // s is still a view into input, so the pointer difference is the zero-based position of
          // the @.
          throw EMlEmailParseError("@ Outside address", input, static_cast<size_t>(s.data() + p - 1 - input.data()));
        } else {
          // A bare address: the word before the @ belongs to it, while earlier words have already
          // gone to Name.
          inAddress = true;
          Address.append(s.substr(0, p));
          s = after;
        }
        break;
      case '.':
        if (angle) {
          Address.append(TrimAllOf(kBlankTab, Trim(before)));
          Address += '.';
          s = TrimLeft(after);
        } else {
          Address.append(s.substr(0, p));
          s = after;
        }
        break;
      case '\\':
        // In a quote the next character is kept without its backslash; in a comment both go, so an
        // escaped parenthesis does not close it.
        if (inQuote) {
          std::string& target = inAddress ? Address : Name;
          target.append(before);
          if (!after.empty()) target += after[0];
        }
        // A backslash at the very end escapes nothing: the text simply ends there.
        s = after.empty() ? after : after.substr(1);
        break;
    }
  }
  // A bare address has no closing mark, so the rest of the text completes it.
  if (inAddress && !angle) Address.append(TrimAllOf(kBlankTab, Trim(s)));
}

TMlEMailAddressItem& TMlEMailAddressList::Add() {
  // Reuses a spare item, which Recycle has cleared. The returned reference survives growth of
  // items_, because the items live on the heap.
  if (spare_.empty()) {
    items_.push_back(std::make_unique<TMlEMailAddressItem>());
  } else {
    items_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  return *items_.back();
}

void TMlEMailAddressList::Recycle(std::unique_ptr<TMlEMailAddressItem> item) {
  constexpr size_t kMaxSpare = 64;
  if (spare_.size() >= kMaxSpare) return;
  item->Clear();
  spare_.push_back(std::move(item));
}

void TMlEMailAddressList::Clear() {
  for (auto& item : items_) Recycle(std::move(item));
  // The moves left null pointers behind, so the slots must go at once.
  items_.clear();
}

void TMlEMailAddressList::Delete(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TMlEMailAddressList::Assign(const TMlEMailAddressList& other) {
  // Clearing items_ would destroy the source of a self-assignment.
  if (&other == this) return;
  items_.clear();
  for (const auto& item : other.items_) Add().Assign(*item);
}

std::string TMlEMailAddressList::EMailAddresses() const {
  std::string out;
  for (size_t k = 0; k < items_.size(); ++k) {
    if (k > 0) out += ", ";
    items_[k]->AppendText(out);
  }
  return out;
}

void TMlEMailAddressList::SetEMailAddresses(std::string_view input) {
  Clear();
  if (Trim(input).empty()) return;
  if (FindFirstOf(kListOutside, input) == 0) {
    // A single entry without separators is kept unchecked, even with no @.
    Add().SetText(TrimLeft(input));
    return;
  }
  // Adds an item for one entry and drops it again when it holds no address.
  std::string readBack;
  auto addChecked = [this, &readBack](std::string_view entry) {
    TMlEMailAddressItem& item = Add();
    item.SetText(entry);
    readBack.clear();
    item.AppendText(readBack);
    std::string_view back = Trim(readBack);
    if (back.empty() || back == "<>") {
      // The new item is the last one; its emptied slot is popped right after the move.
      Recycle(std::move(items_.back()));
      items_.pop_back();
    }
  };
  std::string a;
  bool inQuote = false;
  int depth = 0;
  std::string_view s = input;
  for (;;) {
    // Commas in quotes or comments do not separate: "Smith, J" stays one name.
    const CharSet& set = depth > 0 ? kListInComment : inQuote ? kInQuote : kListOutside;
    size_t p = FindFirstOf(set, s);
    if (p == 0) break;
    const char c = s[p - 1];
    std::string_view before = s.substr(0, p - 1);
    std::string_view after = s.substr(p);
    switch (c) {
      case ' ':
      case '\t':
      case '"':
      case '(':
      case ')':
        a.append(s.substr(0, p));
        s = after;
        if (c == '"') inQuote = !inQuote;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        break;
      case ',':
        a.append(before);
        addChecked(a);
        a.clear();
        s = after;
        break;
      case ':':
        // Text before a colon is a group's name and is dropped.
        s = after;
        a.clear();
        break;
      case ';':
        a.append(before);
        if (!Trim(a).empty()) {
          Add().SetText(TrimLeft(a));
          a.clear();
        }
        s = after;
        break;
      case '\\':
        // The escaped character travels with its backslash; at the very end there is none.
        a.append(s.substr(0, after.empty() ? p : p + 1));
        // Skipped together, so an escaped quote does not end the quote; SetText removes the
        // backslash later.
        s = after.empty() ? after : after.substr(1);
        break;
    }
  }
  // Nothing is left after a final separator, so no empty entry is made.
  if (Trim(a).empty() && Trim(s).empty()) return;
  a.append(s);
  addChecked(TrimLeft(a));
}
