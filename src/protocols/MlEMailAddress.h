#pragma once
// One e-mail address (display name and address) and the list of addresses of one header
// value. The parse is deliberately forgiving: every malformed input gives some name and
// address, and only an at sign found after a bracketed address raises.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"

KX_DECLARE_EXCEPTION(EMlEmailParseError, EMlException)

class TMlEMailAddressItem {
 public:
  TMlEMailAddressItem() = default;
  TMlEMailAddressItem(std::string name, std::string address) : Name(std::move(name)), Address(std::move(address)) {}

  std::string Name;     // display name, without quotes and escapes
  std::string Address;  // local part, at sign, domain; no angle brackets

  // The item as header text; writing parses a text into Name and Address.
  std::string Text() const;
  // May raise EMlEmailParseError "@ Outside address", with the text and the place of that "@".
  void SetText(std::string_view text);

  void Assign(const TMlEMailAddressItem& other) {
    Address = other.Address;
    Name = other.Name;
  }
  void Clear() {
    Name.clear();
    Address.clear();
  }

  // The address alone as it is written in a header (quoted local part, angle brackets
  // when a name goes with it).
  std::string AddressForm() const;
  // Text and AddressForm appended to `out`, for texts built of several items.
  void AppendText(std::string& out) const;
  void AppendAddressForm(std::string& out) const;
};

class TMlEMailAddressList {
 public:
  size_t Count() const { return items_.size(); }
  TMlEMailAddressItem& Items(size_t index) { return *items_[CheckedIndex(index, items_.size())]; }
  const TMlEMailAddressItem& Items(size_t index) const { return *items_[CheckedIndex(index, items_.size())]; }
  TMlEMailAddressItem& operator[](size_t index) { return Items(index); }
  const TMlEMailAddressItem& operator[](size_t index) const { return Items(index); }
  TMlEMailAddressItem& Add();
  void Delete(size_t index);
  void Clear();
  bool Empty() const { return items_.empty(); }

  // All items' Text joined with ", "; writing clears the list and parses a header value.
  std::string EMailAddresses() const;
  void SetEMailAddresses(std::string_view text);  // may raise EMlEmailParseError

  void Assign(const TMlEMailAddressList& other);

 private:
  // Puts an item that leaves the list aside, emptied, for the next Add.
  void Recycle(std::unique_ptr<TMlEMailAddressItem> item);

  std::vector<std::unique_ptr<TMlEMailAddressItem>> items_;
  // Items of earlier contents, kept with their text buffers: a list that is written again
  // and again (one message header after another) stops allocating.
  std::vector<std::unique_ptr<TMlEMailAddressItem>> spare_;
};
