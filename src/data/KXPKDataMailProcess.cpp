// Processing runs: which account is bounced or deleted next, and the end of a run.
//
// A run is a bounce run over every account with rows to bounce, then a delete run over
// every account with rows to delete. Each account is loaded at most once per run kind:
// loading it writes the run's number into its mark, and an account is due while its mark
// is below the run's number. The rows are chosen by a test on each row, never by a filter
// text, so no account name can change what is selected.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "platform/KXException.h"

namespace {

const TKXPKOptionValues& Options() {
  static const TKXPKOptionValues none;
  return AppSettings ? static_cast<const TKXPKOptionValues&>(*AppSettings) : none;
}

// In automatic mode only the kinds of junk that the Process options name are processed.
bool AdmittedAutomatically(int state, bool trusted) {
  const TKXPKOptionValues& o = Options();
  if (o.ProcessBLEmail && state == msBlacklistEmail) return true;
  if (o.ProcessBLDomain && state == msBlacklistDomain) return true;
  if (o.ProcessSpam && state == msSpam && (!o.ProcessTrustedRBL || trusted)) return true;
  if (o.ProcessBLFilter && state == msBlacklistFilter && (!o.ProcessTrustedFilter || trusted)) return true;
  return false;
}

// Run numbers only grow within a program run. Before one would pass the largest value its
// field can hold, every account's mark of that kind starts again from 0 and the number from
// 1: every account is then due again, exactly as a new run needs.
void AdvanceRun(TKXDataSet& accounts, std::int16_t& run, TKXField& mark) {
  if (run < std::numeric_limits<std::int16_t>::max()) {
    ++run;
    return;
  }
  if (accounts.Active()) {
    const TKXRowId kept = accounts.CurrentRowId();
    for (size_t i = 0; i < accounts.RowCount(); ++i) {
      accounts.GotoRow(accounts.RowAt(i).Id());
      accounts.Edit();
      mark.SetAsInteger(0);
      accounts.Post();
    }
    if (kept != kNoRow) accounts.GotoRow(kept);
  }
  run = 1;
}

}  // namespace

bool TdmMail::InBounceRun(const TKXRowView& row, bool automatic) const {
  if (!row.AsBoolean(*fMailBounce)) return false;
  if (!automatic) return true;
  return AdmittedAutomatically(static_cast<int>(row.AsInteger(*fMail.MailState)), row.AsBoolean(*fMail.TrustedSource));
}

bool TdmMail::InDeleteRun(const TKXRowView& row, bool automatic) const {
  if (!row.AsBoolean(*fMailDelete) || row.AsBoolean(*fMailBounce)) return false;
  if (!automatic) return true;
  return AdmittedAutomatically(static_cast<int>(row.AsInteger(*fMail.MailState)), row.AsBoolean(*fMail.TrustedSource));
}

void TdmMail::BeginProcessingRun() {
  AdvanceRun(cdsAccount, BounceRun, *fAccount.icBounceRun);
  AdvanceRun(cdsAccount, DeleteRun, *fAccount.icDeleteRun);
}

// Finds, loads and starts the next account due in the bounce (or delete) run; false when
// none is left. The accounts come in the order of their first due row in the list.
bool TdmMail::FindNextRunAccount(bool bounce) {
  if (!cdsMail.Active() || !cdsAccount.Active()) return false;
  const bool automatic = Control && Control->AutoProcessMode();
  const std::int16_t run = bounce ? BounceRun : DeleteRun;
  const TKXField& accountField = *fMail.Account;
  const TKXField& mark = bounce ? *fAccount.icBounceRun : *fAccount.icDeleteRun;
  const TKXField& autoProcess = *fAccount.AutoProcess;
  std::vector<std::string> passedOver;
  auto passed = [&passedOver](std::string_view account) {
    return std::any_of(passedOver.begin(), passedOver.end(),
                       [account](const std::string& name) { return kx::SameTextAscii(name, account); });
  };

  for (;;) {
    // The first row of the run whose account was not passed over yet.
    std::string account;
    bool any = false;
    for (size_t i = 0; i < cdsMail.RowCount() && !any; ++i) {
      const TKXRowView row = cdsMail.RowAt(i);
      if (!(bounce ? InBounceRun(row, automatic) : InDeleteRun(row, automatic))) continue;
      const std::string_view name = row.AsStringView(accountField);
      if (passed(name)) continue;
      account = std::string(name);
      any = true;
    }
    if (!any) return false;
    passedOver.push_back(account);

    if (!cdsAccount.Locate("Account", TKXValue(account), TKXLocateOptions{true})) continue;  // account gone
    if (automatic && !autoProcess.AsBoolean()) continue;
    if (mark.AsInteger() >= run) continue;  // already visited in this run

    bool loaded = false;
    bool& loading = bounce ? LoadingForBounceRun : LoadingForDeleteRun;
    loading = true;
    try {
      loaded = LoadCurrentAccount();
    } catch (const std::exception& e) {
      // An account that cannot be loaded (say, a stored password that no longer
      // deciphers) is passed over like a cancelled log-on, with an error line.
      PostError(account + ": " + e.what());
    }
    loading = false;
    if (!loaded) continue;
    if (Control) {
      if (bounce) {
        Control->StartBouncePhase();
      } else {
        Control->StartDeletePhase();
      }
    }
    return true;
  }
}

void TdmMail::NextBounceAccount() {
  if (!FindNextRunAccount(true)) NextDeleteAccount();
}

void TdmMail::NextDeleteAccount() {
  if (FindNextRunAccount(false)) return;
  // The end of the processing run.
  if (Control) Control->ProcessingEnded();
  if (Control) Control->SetAutoProcessMode(false);
  SetProcessingState(false);
  if (Options().GeneralLaunchMailClient && Control) Control->LaunchMailClient();
}
