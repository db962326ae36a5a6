/*
 * Collects an anti-spam filter's settings through chained calls and writes them as rows into a
 * store's tables, so that a test can set up a filter in one expression. The store is untouched
 * until AddTo runs, which takes the store's FilterLock, posts the rows and reports the change
 * before it lets the lock go. Two free functions give text for expected results: a short month
 * name in the system's locale and a message as the client sends it.
 */
#pragma once
// Helpers for the header-buffer tests: a filter builder and the text a letter takes on the
// wire. The stand-in controller window is in data/MessageRecorder.h.

#include <unistd.h>

#include <QLocale>
#include <QString>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Objects/BlockListPhase.h"
#include "Objects/WireCapture.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/MessageRecorder.h"
#include "platform/KXEvent.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageClient.h"

namespace kxbuffertest {

// A filter with conditions, written into the anti-spam store's tables the way the filter
// dialog does. The one-word constructor makes a "Subject contains WORD" filter.
class Filter {
 public:
  struct Condition {
    int Type, Operator, Relation;
    std::vector<std::string> Words;
  };

  Filter(std::string name, int slot, int status) : name_(std::move(name)), slot_(slot), status_(status) {}
  Filter(std::string name, int slot, int status, std::string subjectWord) : Filter(std::move(name), slot, status) {
    conditions_.push_back({ftSubject, foContains, frAny, {std::move(subjectWord)}});
  }
  Filter& Add(Condition condition) {
    conditions_.push_back(std::move(condition));
    return *this;
  }
  Filter& Relation(int relation) {
    relation_ = relation;
    return *this;
  }
  Filter& InUse(bool on) {
    inUse_ = on;
    return *this;
  }
  Filter& Trusted(bool on) {
    // An option call adds an entry and replaces none: Trusted(true) followed by Trusted(false)
    // makes AddTo append two FilterTrusted rows. An option that was not called gets no row at all.
    options_.push_back({"FilterTrusted", on});
    return *this;
  }
  Filter& AutoBounce(bool on) {
    options_.push_back({"FilterAutoBounce", on});
    return *this;
  }
  Filter& AutoDelete(bool on) {
    options_.push_back({"FilterAutoDelete", on});
    return *this;
  }
  Filter& Colours(int foreground, int background, int fontStyle) {
    foreground_ = foreground;
    background_ = background;
    fontStyle_ = fontStyle;
    return *this;
  }

  void AddTo(TdmAntiSpam& store) const {
    TKXLockGuard guard(store.FilterLock);
    TKXDataSet& f = store.cdsFilter;
    // The rows are posted from the outside in: the filter, then a condition followed at once by
    // its words, then the options. No parent key is set on the detail rows here, so keep this
    // order; words posted after the next condition would no longer follow their own.
    f.Append();
    f.FieldByName("Name").SetAsString(name_);
    f.FieldByName("Relation").SetAsInteger(relation_);
    f.FieldByName("InUse").SetAsBoolean(inUse_);
    f.FieldByName("Priority").SetAsInteger(slot_);
    f.FieldByName("MailStatus").SetAsInteger(status_);
    f.FieldByName("Foreground").SetAsInteger(foreground_);
    f.FieldByName("Background").SetAsInteger(background_);
    f.FieldByName("FontStyle").SetAsInteger(fontStyle_);
    f.Post();
    for (const Condition& c : conditions_) {
      TKXDataSet& t = store.cdsFilterType;
      t.Append();
      t.FieldByName("Type").SetAsInteger(c.Type);
      t.FieldByName("Operator").SetAsInteger(c.Operator);
      t.FieldByName("Relation").SetAsInteger(c.Relation);
      t.Post();
      for (const std::string& word : c.Words) {
        TKXDataSet& w = store.cdsFilterCondition;
        w.Append();
        w.FieldByName("Condition").SetAsString(word);
        w.Post();
      }
    }
    for (const auto& [option, on] : options_) {
      TKXDataSet& o = store.cdsFilterOption;
      o.Append();
      o.FieldByName("Option").SetAsString(option);
      o.FieldByName("Value").SetAsInteger(on ? 1 : 0);
      o.Post();
    }
    // Runs after the last post and with FilterLock still held, so no other holder of the lock sees
    // the new rows before the change is reported.
    store.FiltersChanged();
  }

 private:
  std::string name_;
  int slot_, status_;
  int relation_ = frAll;
  bool inUse_ = true;
  int foreground_ = 0, background_ = 0, fontStyle_ = 0;
  std::vector<Condition> conditions_;
  std::vector<std::pair<std::string, bool>> options_;
};

// Counts months from 1, as QLocale does. The name depends on the machine's locale, so compare
// against this and not against a fixed "Jan".
inline std::string ShortMonthName(int month) {
  return QLocale::system().monthName(month, QLocale::ShortFormat).toStdString();
}

// What the message client writes for `message` in a DATA phase.
inline std::string WireText(TMlMessage& message) { return CaptureWireText(message); }

}  // namespace kxbuffertest
