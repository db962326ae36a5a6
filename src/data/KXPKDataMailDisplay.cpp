// What the user sees of a run outside the windows: the activity icon (checking or
// processing, animated), the spam, friend and error icons with their sounds, the run
// counters behind the icons' hints, and the status-bar texts the counters produce.
//
// Main thread only.

#include <cstdio>

#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "data/KXPKResource.h"
#include "platform/KXAppState.h"
#include "platform/KXDateTime.h"
#include "platform/desktop/KXSound.h"
#include "platform/desktop/KXTrayIcon.h"

namespace {

// Resource texts. The hints break their lines with "\n", which the desktop's tool tips show
// as line breaks.
constexpr const char* kCheckingHint =
    "Tolvane Letterbell\nStatus: Checking Mail...\nAccount: %s (%d of %d)\nReceived: %d\nVerified: %d";  // 64914
// ProcessingHint fills this by position: two texts, then four numbers, each finished count before
// its marked count. A changed order here needs the same change in its argument list.
constexpr const char* kProcessingHint =
    "Tolvane Letterbell\nStatus: %s\nAccount: %s\nBounced: %d of %d\nDeleted: %d of %d";  // 64918
constexpr const char* kProcessingMail = "Processing Mail...";                           // 64915
constexpr const char* kBouncingMail = "Bouncing Mail...";                               // 64916
constexpr const char* kDeletingMail = "Deleting Mail...";                               // 64917
constexpr const char* kSpamHint = "You've got SPAM";                                    // 64919
constexpr const char* kFriendHint = "You've got mail";                                  // 64920
constexpr const char* kErrorHint = "Error encountered...";                              // 64921
constexpr const char* kLastChecked = "Last checked: %s";                                // 64935
constexpr const char* kLastProcessed = "Last processed: %s";                            // 64936
constexpr const char* kVerifiedMessage = "Verified message %d of %d";                   // 64934

constexpr const char* kStop = "&Stop";
constexpr const char* kSkipCurrentAccount = "Skip &Current Account";
// The same text builds the spam menu's entry and later finds it in SetMenuItemEnabled, so both
// uses must keep sharing this constant.
constexpr const char* kProcessMail = "&Process Mail";
constexpr const char* kGotIt = "&Got It :-)";

// The desktop theme's sounds in place of the two system sounds.
constexpr const char* kFriendSound = "message-new-email";
constexpr const char* kErrorSound = "dialog-information";

// Animation of the activity icon.
constexpr int kActivityFrames = 8;
// Eight frames at 150 ms each give one round in 1.2 seconds.
constexpr int kActivityIntervalMs = 150;

// Without settings the caller gets default options. They are static so that the returned reference
// stays valid after the call.
const TKXPKOptionValues& Options() {
  static const TKXPKOptionValues none;
  return AppSettings ? static_cast<const TKXPKOptionValues&>(*AppSettings) : none;
}

std::string CurrentAccountName() { return CurrentAccount ? CurrentAccount->Name : std::string(); }

// SetNoticeIcon tests for the first two values and treats whatever remains as the error icon, so a
// fourth kind would need its own branch in each of its selections.
enum { kSpamIcon = 0, kFriendIcon = 1, kErrorIcon = 2 };

}  // namespace

// The four icons are created together on first use. wasBusy keeps the last value given to SetBusy,
// which is how the end of a busy spell is noticed.
struct TdmMail::Display {
  TKXTrayIcon activity, spam, friends, error;
  bool menusSet = false;
  bool wasBusy = false;
};

// Defined here because Display is complete only after the struct above; the delete has to see its
// destructor.
void TdmMail::DisplayDeleter::operator()(Display* display) const { delete display; }

// ---------------------------------------------------------------------------------------------
// Icons

namespace {

// Gives, for example, "09:05:07". A time that can't be decoded gives an empty text, so the status
// line then ends after its colon instead of the failure reaching the caller.
std::string TimeOfDayText(double now) {
  try {
    const kx::TKXDateTimeParts parts = kx::DecodeDateTime(now);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
    return buffer;
  } catch (...) {
    return {};
  }
}

// The format must hold exactly one %s. The result is cut at 255 characters.
std::string Format(const char* format, const std::string& text) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, text.c_str());
  return buffer;
}

}  // namespace

// Every route to an icon leads through here: the first call creates all four and wires their
// clicks, later calls only return the activity icon. The spam and friend menus are not set here
// but on each raise, in SetNoticeIcon; the activity pictures come from the state setters.
TKXTrayIcon& TdmMail::jvtyicoPK() {
  if (!display_) display_.reset(new Display);
  Display& d = *display_;
  if (!d.menusSet) {
    d.menusSet = true;
    d.activity.SetMenu({{kStop, [this] { miStopClick(); }},
                        {"-", nullptr},
                        {kSkipCurrentAccount, [this] { miSkipCurrentAccountClick(); }}});
    d.activity.OnClick = [this] { jvtyicoPKClick(); };
    d.spam.SetImages("spam");
    d.spam.OnClick = [this] { jvtyicoPKSpamClick(); };
    d.friends.SetImages("friend");
    d.friends.OnClick = [this] { jvtyicoPKFriendClick(); };
    d.error.SetImages("error");
    d.error.OnClick = [this] { jvtyicoPKErrClick(); };
    d.error.SetMenu({{kGotIt, [this] { miGotItClick(); }}});
  }
  return d.activity;
}

TKXTrayIcon& TdmMail::jvtyicoPKSpam() {
  // Called for its side effect: display_ may still be null before it.
  jvtyicoPK();
  return display_->spam;
}

TKXTrayIcon& TdmMail::jvtyicoPKFriend() {
  jvtyicoPK();
  return display_->friends;
}

TKXTrayIcon& TdmMail::jvtyicoPKErr() {
  jvtyicoPK();
  return display_->error;
}

// Like the other handlers that pass a request to Control, this does nothing while there is no
// Control.
void TdmMail::jvtyicoPKClick() {
  if (Control) Control->ShowMainWindow();
}

void TdmMail::jvtyicoPKSpamClick() {
  if (Control) Control->ShowSpamMail();
}

void TdmMail::jvtyicoPKFriendClick() {
  if (Control) Control->ShowFriendMail();
}

void TdmMail::jvtyicoPKErrClick() {
  if (Control) Control->ShowErrors();
}

void TdmMail::miStopClick() {
  if (Control) Control->StopAll();
}

void TdmMail::miSkipCurrentAccountClick() {
  if (Control) Control->SkipCurrentAccount();
}

void TdmMail::miProcessMailClick() {
  if (Control) Control->ProcessMail();
}

// Lowering the icon also clears its raised and played flags, so the next error shows and sounds
// again.
void TdmMail::miGotItClick() { SetErrorIcon(false); }

void TdmMail::mnuFriendGotItClick() { SetFriendIcon(false); }

// ---------------------------------------------------------------------------------------------
// Hints

std::string TdmMail::CheckingHint() const {
  // The name is copied first so that its characters outlive the formatting call. It is blank when
  // no account is current. A text beyond 511 characters loses its end, which is where the counters
  // stand.
  const std::string account = CurrentAccountName();
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kCheckingHint, account.c_str(), AccountNo, AccountTotal, Received, Verified);
  return buffer;
}

std::string TdmMail::ProcessingHint(const std::string& statusWord) const {
  const std::string account = CurrentAccountName();
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kProcessingHint, statusWord.c_str(), account.c_str(), BouncedCount,
                MarkedForBounce, DeletedCount, MarkedForDelete);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Activity: checking and processing

// The activity icon shows while a check or a processing run shows, with the pictures of the
// one switched on last; when one of them goes off while the other still shows, the icon
// goes back to the other's pictures instead of vanishing in the middle of a run.
void TdmMail::SetCheckingState(bool on) {
  // Set before the hints and menus are touched, since SetReceived and SetNoticeIcon read this flag
  // to choose their hint and the state of the menu entry.
  CheckingShown = on;
  SetBusy(on);
  TKXTrayIcon& activity = jvtyicoPK();
  if (on) {
    activity.SetHint(CheckingHint());
    activity.SetImages("check", kActivityFrames, kActivityIntervalMs);
    activity.Show();
    // Mail can't be processed from the spam menu during a check. SetNoticeIcon applies the same
    // condition when it rebuilds the menu, so it makes no difference whether the icon is raised
    // before or during the check.
    jvtyicoPKSpam().SetMenuItemEnabled(kProcessMail, false);
  } else {
    if (ProcessingShown) {
      activity.SetHint(ProcessingHint(kProcessingMail));
      activity.SetImages("process", kActivityFrames, kActivityIntervalMs);
    } else {
      activity.Hide();
    }
    jvtyicoPKSpam().SetMenuItemEnabled(kProcessMail, true);
  }
}

void TdmMail::SetProcessingState(bool on) {
  ProcessingShown = on;
  TKXTrayIcon& activity = jvtyicoPK();
  if (on) {
    activity.SetHint(ProcessingHint(kProcessingMail));
    activity.SetImages("process", kActivityFrames, kActivityIntervalMs);
    activity.Show();
  } else {
    if (CheckingShown) {
      activity.SetHint(CheckingHint());
      activity.SetImages("check", kActivityFrames, kActivityIntervalMs);
    } else {
      activity.Hide();
    }
    // Sent at every switch-off, also when a check still shows and the icon stays.
    SendStatus(ssLastRun, Format(kLastProcessed, TimeOfDayText(Now ? Now() : kx::Now())), scNone);
  }
}

void TdmMail::SetBusy(bool on) {
  // Makes sure display_ exists before wasBusy is read.
  jvtyicoPK();
  const bool was = display_->wasBusy;
  Busy = on;
  display_->wasBusy = on;
  // The time is reported only on the change from busy to idle, and only for a complete check: 12
  // verified of 12 received sends it, 11 of 12 or 0 of 0 does not.
  if (was && !on && Received > 0 && Verified == Received)
    SendStatus(ssLastRun, Format(kLastChecked, TimeOfDayText(Now ? Now() : kx::Now())), scNone);
}

// ---------------------------------------------------------------------------------------------
// Notice icons and their sounds

void TdmMail::SetNoticeIcon(int which, bool on) {
  // Clears the flags without creating four icons merely to hide one.
  if (!on && !display_) {  // nothing was ever shown
    (which == kSpamIcon ? SpamIconRaised : which == kFriendIcon ? FriendIconRaised : ErrorIconRaised) = false;
    (which == kSpamIcon ? SpamSoundPlayed : which == kFriendIcon ? FriendSoundPlayed : ErrorSoundPlayed) = false;
    return;
  }
  TKXTrayIcon& icon = which == kSpamIcon ? jvtyicoPKSpam() : which == kFriendIcon ? jvtyicoPKFriend() : jvtyicoPKErr();
  bool& raised = which == kSpamIcon ? SpamIconRaised : which == kFriendIcon ? FriendIconRaised : ErrorIconRaised;
  bool& played = which == kSpamIcon ? SpamSoundPlayed : which == kFriendIcon ? FriendSoundPlayed : ErrorSoundPlayed;
  // Must be read before the next line, because raised is a reference to the member itself.
  const bool wasRaised = raised;
  raised = on;
  if (!on) {
    icon.Hide();
    played = false;  // the next raise plays the sound again
    return;
  }
  // Raising a raised icon changes nothing, so ten spam messages in a row give one icon and one
  // sound. During shutdown the flag is still set, but nothing is shown or played.
  if (wasRaised || kx::ApplicationTerminating()) return;
  const TKXPKOptionValues& options = Options();
  bool show = false;
  bool sound = false;
  switch (which) {
    case kSpamIcon:
      icon.SetHint(kSpamHint);
      // The last value is the entry's enabled state, taken at this moment; SetCheckingState
      // adjusts it afterwards.
      icon.SetMenu({{kProcessMail, [this] { miProcessMailClick(); }, !CheckingShown}});
      show = options.GeneralShowIconForSpam;
      sound = options.GeneralPlaySoundForSpam;
      break;
    case kFriendIcon:
      icon.SetHint(kFriendHint);
      icon.SetMenu({{kGotIt, [this] { mnuFriendGotItClick(); }}});
      show = options.GeneralShowIconForFriend;
      sound = options.GeneralPlaySoundForFriend;
      break;
    // The error icon's menu never changes, so jvtyicoPK has already set it.
    default:
      icon.SetHint(kErrorHint);
      show = options.GeneralShowIconForError;
      sound = options.GeneralPlaySoundForError;
      break;
  }
  // Icon and sound are separate options: with the icon switched off, the sound can still play.
  if (show) icon.Show();
  if (!played) {
    if (sound) {
      if (which == kSpamIcon) {
        TKXSound::PlayFile(TdmResource::SpamSoundFile());
      } else {
        TKXSound::PlayTheme(which == kFriendIcon ? kFriendSound : kErrorSound);
      }
    }
    // Set even when the sound option is off, so the notice counts as announced until the icon is
    // lowered.
    played = true;
  }
}

void TdmMail::SetSpamIcon(bool on) { SetNoticeIcon(kSpamIcon, on); }

void TdmMail::SetFriendIcon(bool on) { SetNoticeIcon(kFriendIcon, on); }

void TdmMail::SetErrorIcon(bool on) { SetNoticeIcon(kErrorIcon, on); }

// ---------------------------------------------------------------------------------------------
// Counters

void TdmMail::SetAccountTotal(std::int32_t value) { AccountTotal = value; }

// Stores the number only. The hint shows it when next rebuilt, for example by SetReceived.
void TdmMail::SetAccountNo(std::int32_t value) { AccountNo = value; }

void TdmMail::SetReceived(std::int32_t value) {
  Received = value;
  // The check's hint wins when both runs show, and also when neither does; the processing hint
  // appears only when processing shows alone.
  jvtyicoPK().SetHint(CheckingShown || !ProcessingShown ? CheckingHint() : ProcessingHint(kProcessingMail));
}

void TdmMail::SetVerified(std::int32_t value) {
  // Capped at Received as it stands now, so that count has to be raised first: with 3 received, a
  // value of 4 is stored as 3. The cap also lets the equality test in SetBusy hold when more
  // verdicts than messages are counted.
  Verified = value > Received ? Received : value;
  // A reset to zero sends no status text.
  if (Verified > 0) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, kVerifiedMessage, Verified, Received);
    SendStatus(ssVerified, buffer, scNone);
  }
  // Unlike in SetReceived, a processing run keeps its hint here even while a check shows too.
  if (!ProcessingShown) jvtyicoPK().SetHint(CheckingHint());
  // Comes last so that the end test runs with the new count already stored.
  if (Control) Control->TestCheckDone();
}

void TdmMail::SetBouncedCount(std::int32_t value) {
  // Stored before the hint is built, because ProcessingHint reads the member.
  BouncedCount = value;
  jvtyicoPK().SetHint(ProcessingHint(kBouncingMail));
}

void TdmMail::SetDeletedCount(std::int32_t value) {
  DeletedCount = value;
  jvtyicoPK().SetHint(ProcessingHint(kDeletingMail));
}
