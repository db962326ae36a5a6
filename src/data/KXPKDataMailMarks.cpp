// The Bounce and Delete marks of the mail list and the two tests that guard them.

#include <string_view>

#include "data/KXPKDataMail.h"

namespace {

// Writes a mark on the current row with its change rule detached; true when it changed.
bool WriteMark(TKXDataSet& mail, TKXField& field, bool value) {
  if (field.AsBoolean() == value) return false;
  mail.Edit();
  TKXFieldChangeGuard detached(field);
  field.SetAsBoolean(value);
  return true;
}

}  // namespace

void TdmMail::SetBounceMark() {
  if (WriteMark(cdsMail, *fMail.Bounce, true)) ++MarkedForBounce;
}

void TdmMail::SetDeleteMark() {
  if (WriteMark(cdsMail, *fMail.Delete, true)) ++MarkedForDelete;
}

void TdmMail::ClearBounceMark() {
  if (WriteMark(cdsMail, *fMail.Bounce, false)) --MarkedForBounce;
}

void TdmMail::ClearDeleteMark() {
  if (WriteMark(cdsMail, *fMail.Delete, false)) --MarkedForDelete;
}

bool TdmMail::CanBlacklistRow() const {
  if (fMail.FromMyAccount->AsBoolean()) return false;
  return !fMail.FromAddress->AsString().empty() && !fMail.From->AsString().empty();
}

bool TdmMail::CanBounceRow() const {
  if (!CanBlacklistRow()) return false;
  const std::string address = fMail.FromAddress->AsString();
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  return address.rfind("*@", 0) != 0;
}
