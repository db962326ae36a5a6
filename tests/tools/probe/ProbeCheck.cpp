// letterbell-probe check --data DIR [--dns ADDRESS] [--assume-online] [--timeout SECONDS]
//                        [--view MAILID ...]
// letterbell-probe process --data DIR [--dns ADDRESS] [--assume-online] [--timeout SECONDS]
//                          [--mark MAILID=delete|bounce|keep ...] [--hold]
//
// check: runs a check of every managed account of the data folder DIR through the
// controller, exactly as the program's Check command does, waits until the check has ended
// (every header verified, or the run stopped), then prints one JSON line per mail row
//   {"mail_id":N,"account":...,"state":N,"status":...,"reason":...,"from":...,"subject":...,
//    "size_kb":N,"delete":B,"bounce":B,"friend":B,"blacklist":B}
// and last {"received":N,"verified":N,"errors":[...]} with the error lines of the run.
// With --view, before that last line, the content of each named row is opened as View Mail
// does (its own connection, the account's server and password) and shown as the viewer
// would, one line each:
//   {"view":{"mail_id":N,"html":B,"text":...,"attachments":[{"name":...,"bytes":N,
//    "size_kb":"12.35"}],"error":...}}
// "text" is null when no content arrived; "error" holds the error lines of that fetch, or
// null.
//
// process: checks as above, applies the marks as the user's ticks in the grid would (the
// mark's change rule runs and the row reaches the header buffer), runs Process Mail in
// manual mode to its end and prints the rows that remain, then the record the run wrote
// (mail-log rows it added, history and summary rows it added or counted in), one line each
//   {"mail_log":{"mail_id":N,"account":...,"from":...,"to":...,"subject":...,"size_kb":N,
//    "priority":...,"received":...,"reason":...,"state":N,"log_date":...}}
//   {"history":{"date":...,"account":...,"spam":N,"blacklisted":N}}
//   {"summary":{"account":...,"spam":N,"blacklisted":N}}
// and last {"bounced":N,"deleted":N,"errors":[...]}. As the main window does at its start,
// every account has a summary row before the run. With --hold the probe then waits,
// doing nothing, until it is killed (or the time-out passes): what a crash right after a
// run leaves in the data folder.
//
// The block-list workers ask the DNS server the program would choose (the system's), or
// ADDRESS when --dns names it: name one you may query (127.0.0.1 in a test namespace).
// --assume-online skips the system's network state, which counts a private test network
// with a loopback interface only as off-line.
// Nothing is shown and no sound plays. Exit status 0 unless the probe itself failed.

#include <QCoreApplication>
#include <QEventLoop>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKMailAccount.h"
#include "Objects/KXPKMailContent.h"
#include "Objects/KXPKPostkeeper.h"
#include "ProbeCommand.h"
#include "data/KXAppPath.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKSync.h"
#include "lib/KXLibInternet.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXDesktop.h"
#include "protocols/MlMessage.h"

namespace {

// With LETTERBELL_PROBE_TIMES set ("monotonic" for that clock, anything else for the
// wall clock) the probe writes to standard error when it reached each step of its run,
// one line each: "mark STEP SECONDS". What a benchmark uses to tell where the time goes.
void Mark(const char* step) {
  static const char* clock = std::getenv("LETTERBELL_PROBE_TIMES");
  if (!clock) return;
  timespec ts{};
  ::clock_gettime(std::string_view(clock) == "monotonic" ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ts);
  std::fprintf(stderr, "mark %s %ld.%09ld\n", step, static_cast<long>(ts.tv_sec), ts.tv_nsec);
}
struct ExitMark {
  ~ExitMark() { Mark("exit"); }
} exitMark;

const char kCheckUsage[] =
    "--data DIR [--dns ADDRESS] [--assume-online] [--timeout SECONDS] [--view MAILID ...]   check every managed "
    "account, open the named rows";
const char kProcessUsage[] =
    "--data DIR [--dns ADDRESS] [--assume-online] [--timeout SECONDS] [--mark MAILID=delete|bounce|keep ...] "
    "[--hold]   check, mark, process";

struct Options {
  std::string data;
  std::string dns;
  int timeoutSeconds = 600;
  bool assumeOnline = false;
  bool hold = false;
  std::vector<std::pair<int, std::string>> marks;
  std::vector<int> views;
};

int Fail(const char* command, const std::string& message) {
  std::fprintf(stderr, "letterbell-probe %s: %s\n", command, message.c_str());
  return 1;
}

bool ParseArgs(const std::vector<std::string>& args, bool process, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--data" && hasValue) {
      o.data = args[++i];
    } else if (a == "--dns" && hasValue) {
      o.dns = args[++i];
    } else if (a == "--assume-online") {
      o.assumeOnline = true;
    } else if (a == "--timeout" && hasValue) {
      o.timeoutSeconds = std::atoi(args[++i].c_str());
    } else if (a == "--mark" && hasValue && process) {
      const std::string& mark = args[++i];
      const size_t eq = mark.find('=');
      const std::string what = eq == std::string::npos ? std::string() : mark.substr(eq + 1);
      if (eq == 0 || eq == std::string::npos || (what != "delete" && what != "bounce" && what != "keep")) {
        error = "a mark is MAILID=delete, MAILID=bounce or MAILID=keep: " + mark;
        return false;
      }
      o.marks.emplace_back(std::atoi(mark.substr(0, eq).c_str()), what);
    } else if (a == "--hold" && process) {
      o.hold = true;
    } else if (a == "--view" && hasValue && !process) {
      o.views.push_back(std::atoi(args[++i].c_str()));
    } else {
      error = "unknown argument " + a;
      return false;
    }
  }
  if (o.data.empty()) {
    error = "--data is required";
    return false;
  }
  if (o.timeoutSeconds <= 0) o.timeoutSeconds = 600;
  return true;
}

// Runs the main thread's loop until `done` holds; false when the time ran out.
bool RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end) {
  return ProbeLoopUntil(done, end, std::chrono::milliseconds(100));
}

// Waits until no worker is in the middle of a pass or a header, then handles what they
// posted: the error lines of the run are all in the log afterwards.
void WaitForLastReports(const TKXPostkeeper& pk, std::chrono::steady_clock::time_point end) {
  RunUntil(
      [&pk] {
        if (const auto* worker = dynamic_cast<const TKXMailAccount*>(pk.AccountWorker()))
          if (worker->PassesRun() != worker->PassesBegun()) return false;
        for (int slot = 1; slot <= 4; ++slot)
          if (const TKXAntiSpam* worker = pk.BlockListWorker(slot))
            if (worker->HeaderInHand()) return false;
        return kx::PendingMessageCount() == 0;
      },
      end);
}

void AppendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Every row of the mail list, the fields looked up once, texts read in place and the lines
// written in one go: a check of thousands of messages is timed to the probe's exit.
void PrintRows() {
  TKXDataSet& m = dmMail->cdsMail;
  const TKXField &mailID = m.FieldByName("MailID"), &account = m.FieldByName("Account"),
                 &state = m.FieldByName("MailState"), &status = m.FieldByName("Status"),
                 &reason = m.FieldByName("Reason"), &from = m.FieldByName("From"), &subject = m.FieldByName("Subject"),
                 &size = m.FieldByName("Size"), &del = m.FieldByName("Delete"), &bounce = m.FieldByName("Bounce"),
                 &isFriend = m.FieldByName("Friend"), &blacklist = m.FieldByName("Blacklist");
  auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string out;
  out.reserve(m.RowCount() * 512);
  for (size_t i = 0; i < m.RowCount(); ++i) {
    const TKXRowView row = m.RowAt(i);
    out += "{\"mail_id\":";
    AppendNumber(out, row.AsInteger(mailID));
    out += ",\"account\":";
    JsonAppend(out, row.AsStringView(account));
    out += ",\"state\":";
    AppendNumber(out, row.AsInteger(state));
    out += ",\"status\":";
    JsonAppend(out, row.AsStringView(status));
    out += ",\"reason\":";
    JsonAppend(out, row.AsStringView(reason));
    out += ",\"from\":";
    JsonAppend(out, row.AsStringView(from));
    out += ",\"subject\":";
    JsonAppend(out, row.AsStringView(subject));
    out += ",\"size_kb\":";
    out += kx::FormatCurrency(row.AsCurrency(size));
    out += ",\"delete\":";
    out += flag(row.AsBoolean(del));
    out += ",\"bounce\":";
    out += flag(row.AsBoolean(bounce));
    out += ",\"friend\":";
    out += flag(row.AsBoolean(isFriend));
    out += ",\"blacklist\":";
    out += flag(row.AsBoolean(blacklist));
    out += "}\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string ErrorList(const TKXPostkeeper& pk) {
  const std::string log = pk.GetStatusText(5);
  std::string list = "[";
  size_t start = 0;
  bool first = true;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    if (!first) list += ",";
    list += JsonString(log.substr(start, end - start));
    first = false;
    start = end + 2;
  }
  return list + "]";
}

// The history and summary counts before the run, to tell which rows the run wrote.
struct Record {
  int32_t lastLogID = 0;
  std::map<TKXRowId, std::pair<int64_t, int64_t>> history;  // row: spam, blacklisted
  std::map<std::string, std::pair<int64_t, int64_t>> summary;

  static std::pair<int64_t, int64_t> Counts(const TKXRowView& row) {
    return {row.AsInteger("Spam"), row.AsInteger("Blacklisted")};
  }
  void Take() {
    const TKXDataSet& log = dmMail->cdsMailLog;
    for (size_t i = 0; i < log.RowCount(); ++i)
      lastLogID = std::max(lastLogID, static_cast<int32_t>(log.RowAt(i).AsInteger("MailID")));
    for (size_t i = 0; i < dmMail->cdsHistory.RowCount(); ++i)
      history[dmMail->cdsHistory.RowAt(i).Id()] = Counts(dmMail->cdsHistory.RowAt(i));
    for (size_t i = 0; i < dmMail->cdsSummary.RowCount(); ++i)
      summary[dmMail->cdsSummary.RowAt(i).AsString("Account")] = Counts(dmMail->cdsSummary.RowAt(i));
  }
  void PrintWritten() const {
    // A date or date-time field as ISO text ("" when empty).
    auto date = [](const TKXRowView& row, const char* field, bool withTime = false) {
      const TKXValue v = row.Value(field);
      if (v.IsNull()) return JsonString("");
      return JsonString(withTime ? kx::FormatIsoDateTime(v.AsDateTime()) : kx::FormatIsoDate(v.AsDateTime()));
    };
    const TKXDataSet& log = dmMail->cdsMailLog;
    for (size_t i = 0; i < log.RowCount(); ++i) {
      const TKXRowView row = log.RowAt(i);
      if (row.AsInteger("MailID") <= lastLogID) continue;
      std::printf(
          "{\"mail_log\":{\"mail_id\":%lld,\"account\":%s,\"from\":%s,\"to\":%s,\"subject\":%s,\"size_kb\":%s,"
          "\"priority\":%s,\"received\":%s,\"reason\":%s,\"state\":%lld,\"log_date\":%s}}\n",
          static_cast<long long>(row.AsInteger("MailID")), JsonString(row.AsString("Account")).c_str(),
          JsonString(row.AsString("From")).c_str(), JsonString(row.AsString("To")).c_str(),
          JsonString(row.AsString("Subject")).c_str(), kx::FormatCurrency(row.Value("Size").AsCurrency()).c_str(),
          JsonString(row.AsString("MsgPriority")).c_str(), date(row, "Received", true).c_str(),
          JsonString(row.AsString("Reason")).c_str(), static_cast<long long>(row.AsInteger("MailState")),
          date(row, "LogDate").c_str());
    }
    const TKXDataSet& h = dmMail->cdsHistory;
    for (size_t i = 0; i < h.RowCount(); ++i) {
      const TKXRowView row = h.RowAt(i);
      const auto before = history.find(row.Id());
      if (before != history.end() && before->second == Counts(row)) continue;
      std::printf("{\"history\":{\"date\":%s,\"account\":%s,\"spam\":%lld,\"blacklisted\":%lld}}\n",
                  date(row, "Date").c_str(), JsonString(row.AsString("Account")).c_str(),
                  static_cast<long long>(row.AsInteger("Spam")), static_cast<long long>(row.AsInteger("Blacklisted")));
    }
    const TKXDataSet& s = dmMail->cdsSummary;
    for (size_t i = 0; i < s.RowCount(); ++i) {
      const TKXRowView row = s.RowAt(i);
      const auto before = summary.find(row.AsString("Account"));
      if (before != summary.end() && before->second == Counts(row)) continue;
      std::printf("{\"summary\":{\"account\":%s,\"spam\":%lld,\"blacklisted\":%lld}}\n",
                  JsonString(row.AsString("Account")).c_str(), static_cast<long long>(row.AsInteger("Spam")),
                  static_cast<long long>(row.AsInteger("Blacklisted")));
    }
  }
};

// A content viewer without a window: shows what arrives the way the viewer window does
// (the body of a single-part message, else every text part), and lists the attachments.
class ProbeViewer : public TKXMailContentViewer {
 public:
  void ShowContent(TMlMessage& message) override {
    arrived = true;
    auto lines = [](const std::vector<std::string>& body) {
      std::string text;
      for (size_t i = 0; i < body.size(); ++i) text += (i ? "\n" : "") + body[i];
      return text;
    };
    std::string type = message.ContentType;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!message.Body.empty() && type.find("multipart") == std::string::npos) {
      text = lines(message.Body);
      html = ForceHTML() || message.ContentType.find("text/html") != std::string::npos;
      return;
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < message.MessageParts.Count(); ++i) {
      TMlMessagePart& part = message.MessageParts.Items(i);
      if (auto* t = dynamic_cast<TMlText*>(&part)) {
        texts.push_back(lines(t->Body));
      } else if (auto* a = dynamic_cast<TMlAttachment*>(&part)) {
        struct stat st {};
        const long long bytes = ::stat(a->StoredPathName.c_str(), &st) == 0 ? st.st_size : 0;
        attachments.emplace_back(a->FileName, bytes);
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
    html = !texts.empty();
  }

  bool arrived = false;
  bool html = false;
  std::string text;
  std::vector<std::pair<std::string, long long>> attachments;
};

// Opens each row's content as View Mail does and prints what its viewer shows.
void PrintViews(TKXPostkeeper& pk, const std::vector<int>& mailIDs, std::chrono::steady_clock::time_point end) {
  for (int mailID : mailIDs) {
    std::unique_ptr<ProbeViewer> viewer;
    TKXMailContentViewer::SetFactory([&viewer]() -> TKXMailContentViewer* {
      viewer = std::make_unique<ProbeViewer>();
      return viewer.get();
    });
    const std::string errorsBefore = pk.GetStatusText(5);
    std::string error;
    TKXDataSet& m = dmMail->cdsMail;
    if (!m.Locate("MailID", TKXValue(mailID))) {
      error = "no mail row " + std::to_string(mailID);
    } else {
      pk.ViewMail();
      // Done when the fetch has ended, or when no viewer opened (the row's account is gone).
      const bool ended = RunUntil(
          [&viewer] {
            return viewer ? viewer->FetchDone()
                          : TKXThread::RunningFreeThreads() == 0 && kx::PendingMessageCount() == 0;
          },
          end);
      RunUntil([] { return kx::PendingMessageCount() == 0; }, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      const std::string errors = pk.GetStatusText(5);
      if (errors.size() > errorsBefore.size() && errors.compare(0, errorsBefore.size(), errorsBefore) == 0) {
        error = errors.substr(errorsBefore.size());
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
      } else if (!ended) {
        error = "the fetch did not end in time";
      } else if (!viewer) {
        error = "no account for this row";
      }
    }
    std::string attachments = "[";
    if (viewer) {
      for (size_t i = 0; i < viewer->attachments.size(); ++i) {
        const auto& [fileName, bytes] = viewer->attachments[i];
        char size[32];
        std::snprintf(size, sizeof size, "%.2f", static_cast<double>(bytes) / 1024.0);
        attachments += std::string(i ? "," : "") + "{\"name\":" + JsonString(fileName) +
                       ",\"bytes\":" + std::to_string(bytes) + ",\"size_kb\":\"" + size + "\"}";
      }
    }
    attachments += "]";
    const bool shown = viewer && viewer->arrived;
    std::printf("{\"view\":{\"mail_id\":%d,\"html\":%s,\"text\":%s,\"attachments\":%s,\"error\":%s}}\n", mailID,
                shown && viewer->html ? "true" : "false", shown ? JsonString(viewer->text).c_str() : "null",
                attachments.c_str(), error.empty() ? "null" : JsonString(error).c_str());
    TKXMailContentViewer::SetFactory({});
    viewer.reset();  // closing the viewer ends a fetch that is still running
  }
}

// The user's tick in the grid: the field's change rule runs, posts the row and hands it to
// the header buffer.
void ApplyMark(int mailID, const std::string& what) {
  TKXDataSet& m = dmMail->cdsMail;
  if (!m.Locate("MailID", TKXValue(mailID))) throw Exception("no mail row " + std::to_string(mailID));
  auto set = [&m, mailID](const char* field, bool value) {
    if (!m.Locate("MailID", TKXValue(mailID))) return;
    TKXField& f = m.FieldByName(field);
    if (f.AsBoolean() == value) return;
    m.Edit();
    f.SetAsBoolean(value);
    if (m.State() != TKXDataSetState::Browse) m.Post();
  };
  if (what == "bounce") {
    set("Bounce", true);
  } else if (what == "delete") {
    set("Bounce", false);
    set("Delete", true);
  } else {
    set("Bounce", false);
    set("Delete", false);
  }
}

int RunCheck(const std::vector<std::string>& args, bool process) {
  const char* command = process ? "process" : "check";
  Options o;
  std::string error;
  if (!ParseArgs(args, process, o, error))
    return Fail(command, error + "\nusage: letterbell-probe " + command + " " + (process ? kProcessUsage : kCheckUsage));

  int argc = 1;
  char name[] = "letterbell-probe";
  char* argv[] = {name, nullptr};
  Mark("main");
  QCoreApplication app(argc, argv);
  Mark("app");
  // A probe shows nothing and plays nothing.
  kx::desktop::SetTestMode(true);
  if (!o.dns.empty()) TKXAntiSpam::SetDNSServer(o.dns);
  if (o.assumeOnline) TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);

  TKXAppPath paths(TKXAppPath::RunningExeName(), o.data);
  AppPath = &paths;
  int status = 0;
  try {
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths.DataFolder;
    TKXPostkeeper pk(setup);
    Mark("loaded");
    // The main window gives every account its summary row when it opens.
    for (size_t i = 0; i < dmMail->cdsAccount.RowCount(); ++i)
      dmMail->AddSummaryAccount(dmMail->cdsAccount.RowAt(i).AsString("Account"));

    pk.CheckAllAccounts();
    Mark("check-started");
    bool firstRow = false, accountsDone = false;
    const bool checked = RunUntil(
        [&pk, &firstRow, &accountsDone] {
          if (!firstRow && dmMail->Received > 0) {
            firstRow = true;
            Mark("first-row");
          }
          if (!accountsDone && pk.AccountsDone) {
            accountsDone = true;
            Mark("accounts-done");
          }
          return pk.AccountsDone && !pk.CheckPhase &&
                 (pk.Stopped || dmMail->Verified >= dmMail->Received) && !dmMail->CheckingShown;
        },
        end);
    if (!checked) {
      pk.StopAll();
      throw Exception("the check did not end in time");
    }
    // The check has ended once the last verdict and the last account's end have arrived;
    // a worker may still be posting the error line of that account or header.
    Mark("checked");
    WaitForLastReports(pk, end);
    Mark("reports");
    if (!process) {
      PrintRows();
      Mark("printed");
      PrintViews(pk, o.views, end);
      std::printf("{\"received\":%d,\"verified\":%d,\"errors\":%s}\n", dmMail->Received, dmMail->Verified,
                  ErrorList(pk).c_str());
    } else {
      for (const auto& [mailID, what] : o.marks) ApplyMark(mailID, what);
      // The corrections reach the buffer before the processing reads it.
      if (TKXSync::Instance()) TKXSync::Instance()->WaitIdle(std::chrono::seconds(30));
      Record record;
      record.Take();
      pk.ProcessMail();
      const bool processed = RunUntil(
          [&pk] { return !pk.Processing() && !pk.BouncePhase && !pk.DeletePhase; }, end);
      if (!processed) {
        pk.StopAll();
        throw Exception("the processing did not end in time");
      }
      WaitForLastReports(pk, end);
      PrintRows();
      record.PrintWritten();
      std::printf("{\"bounced\":%d,\"deleted\":%d,\"errors\":%s}\n", dmMail->BouncedCount, dmMail->DeletedCount,
                  ErrorList(pk).c_str());
      if (o.hold) {
        std::fflush(stdout);
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::fflush(stdout);
    Mark("flushed");
  } catch (const std::exception& e) {
    status = Fail(command, ExceptionLine(e));
  }
  Mark("destroyed");
  AppPath = nullptr;
  return status;
}

int RunCheckCommand(const std::vector<std::string>& args) { return RunCheck(args, false); }
int RunProcessCommand(const std::vector<std::string>& args) { return RunCheck(args, true); }

ProbeCommand checkCommand("check", kCheckUsage, &RunCheckCommand);
ProbeCommand processCommand("process", kProcessUsage, &RunProcessCommand);

}  // namespace
