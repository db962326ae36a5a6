#include "data/KXPKCurrentAccount.h"

#include <algorithm>

TKXCurrentAccount* CurrentAccount = nullptr;

namespace {

// A password leaves no copy behind in memory that was given back to the heap.
void Replace(std::string& target, std::string value) {
  std::fill(target.begin(), target.end(), '\0');
  target = std::move(value);
}

}  // namespace

void TKXCurrentAccount::SetPassword(std::string value) { Replace(Password, std::move(value)); }

void TKXCurrentAccount::SetSMTPPassword(std::string value) { Replace(SMTPPassword, std::move(value)); }

void TKXCurrentAccount::SetIMAPRootFolder(std::string value) {
  IMAPRootFolder = value.empty() ? std::string("INBOX") : std::move(value);
}
