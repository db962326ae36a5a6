/*
 * Keeps a short printable excerpt of the input in an error that has a position, and turns
 * exceptions into report text. The constructor cuts the excerpt with ShownInput, PlaceText puts it
 * into words, ExceptionText appends that to the message and ExceptionLine puts the class name in
 * front. HasPlace decides whether the place appears at all.
 */
#include "platform/KXException.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void AppendVisible(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Compared as a signed char, a byte from 0x80 up could be negative and be escaped as a control
    // character; as unsigned it passes through, which keeps UTF-8 readable.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string ShownInput(std::string_view input, size_t position) {
  if (position > input.size()) position = input.size();
  size_t from = 0;
  size_t to = input.size();
  if (to - from > kShownInputLength) {
    // Half of the room before the position and half after; what one side does not need
    // goes to the other.
    const size_t half = kShownInputLength / 2;
    // With 200 bytes of input, position 100 shows bytes 60 to 140. Position 190 starts at 150, is
    // stopped at 200, and the next lines move the start back to 120.
    from = position > half ? position - half : 0;
    to = std::min(input.size(), from + kShownInputLength);
    from = to - kShownInputLength;
    // No UTF-8 sequence cut in two at either end.
    while (from > 0 && from < input.size() && IsContinuationByte(input[from])) --from;
    while (to < input.size() && to > from && IsContinuationByte(input[to])) --to;
  }
  std::string shown;
  if (from > 0) shown += "...";
  // Escaping comes after the cut, so the shown text can be longer than kShownInputLength.
  AppendVisible(shown, input.substr(from, to - from));
  if (to < input.size()) shown += "...";
  return shown;
}

// A position past the end, kNoPosition included, is pulled back to the end, so an error built this
// way has a place.
Exception::Exception(std::string message, std::string_view input, size_t position)
    : message_(std::move(message)),
      input_(ShownInput(input, position)),
      position_(position > input.size() ? input.size() : position) {}

std::string Exception::PlaceText() const {
  if (!HasPlace()) return {};
  return "at offset " + std::to_string(position_) + " of \"" + input_ + "\"";
}

void Exception::TakePlaceOf(const std::exception& cause) noexcept {
  const auto* own = dynamic_cast<const Exception*>(&cause);
  if (!own || !own->HasPlace()) return;
  try {
    // The string copy can throw and so comes first: if it fails, position_ still has its old
    // value.
    input_ = own->input_;
    position_ = own->position_;
  } catch (...) {
    // Without memory for the excerpt the error goes on without its place.
  }
}

void ThrowListIndexError(long long index) {
  throw ERangeError("List index out of bounds (" + std::to_string(index) + ")");
}

const char* ExceptionClassName(const std::exception& error) noexcept {
  if (auto own = dynamic_cast<const Exception*>(&error)) return own->ClassName();
  // What the standard library and the libraries below us raise, by the kind our own
  // classes would have.
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "EOutOfMemory";
  // Each cast matches derived classes too, so a std::filesystem::filesystem_error is reported as
  // EOSError.
  if (dynamic_cast<const std::system_error*>(&error)) return "EOSError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "ERangeError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "EConvertError";
  return "Exception";
}

std::string ExceptionText(const std::exception& error) {
  std::string text = error.what();
  if (const auto* own = dynamic_cast<const Exception*>(&error); own && own->HasPlace()) {
    text += " (";
    text += own->PlaceText();
    text += ")";
  }
  return text;
}

std::string ExceptionLine(const std::exception& error) {
  std::string line = ExceptionClassName(error);
  line += ": ";
  line += ExceptionText(error);
  return line;
}
