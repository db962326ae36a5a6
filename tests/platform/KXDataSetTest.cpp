/*
 * Exercises an in-memory table class with typed fields, sorted and unique indexes, filters, nested
 * detail tables, running totals, save points and change observers. A test defines fields and
 * indexes first, opens the table with CreateDataSet, then writes rows by Append or Edit, field
 * setters and Post. Field objects hold no row of their own: they read and write the table's
 * current row, so each check depends on where the last call left the cursor. Two fixtures supply
 * ready tables, one flat and one nested three levels deep; the last tests compare fast text
 * routines with slower reference versions on repeatable random data.
 */
#include "platform/KXDataSet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/KXDateTime.h"
#include "platform/KXException.h"

namespace {

// A small table like the account list: a unique, case-insensitive name key.
struct Accounts {
  // The table has to be declared before the field references, because members are initialised in
  // declaration order and each reference comes from a call on it.
  TKXDataSet t{"cdsAccount"};
  TKXField& name = t.AddField("Account", TKXFieldType::String, 20);
  TKXField& port = t.AddField("POP3Port", TKXFieldType::Integer);
  TKXField& manage = t.AddField("ManageMail", TKXFieldType::Boolean);
  Accounts() {
    t.AddIndex("AccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
    t.SetIndexName("AccountX");
    // Opening comes last: once the table is open, AddField throws.
    t.CreateDataSet();
  }
  // Leaves the cursor on the new row, so a test can call Edit straight after it. A duplicate name
  // makes Post throw and leaves the insert open.
  void Add(const std::string& n, int p = 110) {
    t.Append();
    name.SetAsString(n);
    port.SetAsInteger(p);
    t.Post();
  }
  // Walks the real cursor, so afterwards the table stands at Eof and no longer on the row that was
  // current before.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (t.First(); !t.Eof(); t.Next()) out.push_back(name.AsString());
    return out;
  }
};

TEST(KXDataSetTest, RowsRunInIndexOrderOrInInsertionOrder) {
  Accounts a;
  for (const char* n : {"work", "Home", "alpha", "Zulu"}) a.Add(n);
  // The index compares capitals, giving ALPHA, HOME, WORK, ZULU. A plain byte order would put
  // "Home" and "Zulu" ahead of "alpha".
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"alpha", "Home", "work", "Zulu"}));
  a.t.SetIndexName("");
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"work", "Home", "alpha", "Zulu"}));
  a.t.SetIndexName("AccountX");
  // An edit that changes the key moves the row, and the cursor stays with it.
  ASSERT_TRUE(a.t.Locate("Account", "alpha"));
  a.t.Edit();
  a.name.SetAsString("zz-last");
  a.t.Post();
  EXPECT_EQ(a.name.AsString(), "zz-last");
  // "zz-last" now sorts behind "Zulu", so a single step from it must reach the end. Had the cursor
  // stayed at the old first position, Eof would still be false.
  a.t.Next();
  EXPECT_TRUE(a.t.Eof());
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"Home", "work", "Zulu", "zz-last"}));
}

TEST(KXDataSetTest, UniqueKeysIgnoreCaseOnAppendAndEdit) {
  Accounts a;
  a.Add("Work");
  a.Add("Home");
  a.t.Append();
  a.name.SetAsString("WORK");
  EXPECT_THROW(a.t.Post(), EKeyViolation);
  EXPECT_EQ(a.t.State(), TKXDataSetState::Insert);  // the edit stays open for the user to fix
  a.name.SetAsString("Other");
  a.t.Post();
  ASSERT_TRUE(a.t.Locate("Account", "home", {.caseInsensitive = true}));
  a.t.Edit();
  a.name.SetAsString("work");
  EXPECT_THROW(a.t.Post(), EKeyViolation);
  // The refused Post left this edit open with "work" in it. Cancel brings back "Home", so that the
  // next Edit starts from the stored row.
  a.t.Cancel();
  // Renaming a row to its own name in another case is no violation.
  a.t.Edit();
  a.name.SetAsString("HOME");
  EXPECT_NO_THROW(a.t.Post());
  // "Work", "Other" and "HOME" remain: the refused posts added nothing.
  EXPECT_EQ(a.t.RecordCount(), 3u);
}

TEST(KXDataSetTest, FieldValuesConvertAndCheckTheirRange) {
  TKXDataSet t("values");
  auto& s = t.AddField("S", TKXFieldType::String, 5);
  auto& i2 = t.AddField("I2", TKXFieldType::SmallInt);
  auto& i4 = t.AddField("I4", TKXFieldType::Integer);
  auto& b = t.AddField("B", TKXFieldType::Boolean);
  auto& d = t.AddField("D", TKXFieldType::Date);
  auto& dt = t.AddField("DT", TKXFieldType::DateTime);
  auto& c = t.AddField("C", TKXFieldType::Currency);
  auto& m = t.AddField("M", TKXFieldType::Memo);
  t.CreateDataSet();
  t.Append();
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(i4.AsInteger(), 0);  // null reads as zero

  // Size counts UTF-8 characters, not bytes: the five kept here, two accented letters, "t", "s"
  // and a space, take seven bytes.
  s.SetAsString("\xC3\xA9t\xC3\xA9s longer");  // cut after five characters, never inside one
  EXPECT_EQ(s.AsString(), "\xC3\xA9t\xC3\xA9s ");
  // The literal is split because "c" to "f" are hex digits and would otherwise be read as part of
  // the \xFE escape.
  s.SetAsString("ab\xFF\xFE" "cdef");  // stray bytes count as characters
  EXPECT_EQ(s.AsString(), "ab\xFF\xFE" "c");
  // A memo is declared without a size, and its text is not cut.
  m.SetAsString(std::string(100000, 'x'));
  EXPECT_EQ(m.AsString().size(), 100000u);

  i2.SetAsInteger(-32768);
  // 32768 is one above the 16-bit maximum. A refused value must leave the old one in place, which
  // the next line reads back.
  EXPECT_THROW(i2.SetAsInteger(32768), EDatabaseError);
  EXPECT_EQ(i2.AsInteger(), -32768);
  // 2147483648 is one more than a 32-bit integer holds. The shift is done in 64 bits, so the value
  // reaches the setter intact instead of overflowing beforehand.
  EXPECT_THROW(i4.SetAsInteger(int64_t(1) << 31), EDatabaseError);
  // Blanks around a number are accepted, but a foreign character inside it, as in "4x2", is an
  // error and does not end the number early.
  i4.SetAsString(" 42 ");
  EXPECT_EQ(i4.AsInteger(), 42);
  EXPECT_THROW(i4.SetAsString("4x2"), EDatabaseError);

  b.SetAsString("true");
  EXPECT_TRUE(b.AsBoolean());
  EXPECT_EQ(b.AsString(), "True");
  EXPECT_THROW(b.SetAsString("maybe"), EDatabaseError);

  // 18:00 is three quarters of a day, and that fraction is dropped on assignment.
  d.SetAsDateTime(kx::EncodeDateTime(2024, 3, 1, 18, 0, 0));
  EXPECT_DOUBLE_EQ(d.AsDateTime(), kx::EncodeDate(2024, 3, 1));  // a date keeps whole days
  dt.SetAsString("2024-03-01 12:30:05.007");
  EXPECT_DOUBLE_EQ(dt.AsDateTime(), kx::EncodeDateTime(2024, 3, 1, 12, 30, 5, 7));
  EXPECT_THROW(dt.SetAsFloat(1e9), EDatabaseError);
  // 2023 is not a leap year, so this day does not exist. It is refused, not rolled over to 1
  // March.
  EXPECT_THROW(dt.SetAsString("2023-02-29"), EDatabaseError);

  // Currency is a 64-bit count of ten-thousandths: 12.34567 becomes 123456.7 and rounds to 123457.
  // Text output leaves out trailing zeros, so 30000 is shown as "3".
  c.SetAsFloat(12.34567);
  EXPECT_EQ(c.AsCurrency(), 123457);
  EXPECT_EQ(c.AsString(), "12.3457");
  c.SetAsString("-0.5");
  EXPECT_EQ(c.AsCurrency(), -5000);
  c.SetAsInteger(3);
  EXPECT_EQ(c.AsString(), "3");
  t.Post();
  EXPECT_FALSE(c.IsNull());
  EXPECT_THROW(c.SetAsInteger(1), EDatabaseError);  // not in edit mode
}

TEST(KXDataSetTest, CurrencyTextsAreExact) {
  // The expected values are ten-thousandths. 0.00005 is half a unit and rounds up to 1, while
  // 0.00004 rounds to 0. The INT64_MAX text has more digits than a double can keep, so parsing
  // through floating point would miss it. 922337203685478 has to fail because scaling it by 10000
  // passes the 64-bit limit.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"12.5", true, 125000},  {"-3", true, -30000},        {"0.00005", true, 1},
      {"0.00004", true, 0},    {"1.5E3", true, 15000000},   {"922337203685477.5807", true, INT64_MAX},
      {"abc", false, 0},       {"", false, 0},              {"1.2.3", false, 0},
      {"922337203685478", false, 0},
  };
  for (const auto& c : cases) {
    // Puts the text into any failure message, since the cases share the same check lines.
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(kx::TryParseCurrency(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_EQ(kx::FormatCurrency(-1), "-0.0001");
  // INT64_MIN has no positive counterpart in 64 bits, so the formatter cannot simply negate the
  // value and put a minus sign in front.
  EXPECT_EQ(kx::FormatCurrency(INT64_MIN), "-922337203685477.5808");
}

TEST(KXDataSetTest, FilterRestrictsTheCursorAndPostedRowsLeaveIt) {
  Accounts a;
  // Odd numbers get port 995, so acc1, acc3 and acc5 pass the filter below.
  for (int i = 0; i < 6; ++i) a.Add("acc" + std::to_string(i), i % 2 ? 995 : 110);
  a.t.SetFilter([&](const TKXRowView& r) { return r.AsInteger(a.port) == 995; });
  EXPECT_EQ(a.t.RecordCount(), 3u);
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"acc1", "acc3", "acc5"}));
  EXPECT_EQ(a.t.RowCount(), 6u);  // direct access sees every row
  // Editing every row out of the filter, the way a "while not Eof: edit, post" loop does.
  int visits = 0;
  // There is no Next here: posting port 143 takes the row out of the filter, and the cursor moves
  // to the following match by itself. An added Next would skip acc3. The limit of 10 ends the loop
  // should the cursor ever stand still.
  for (a.t.First(); !a.t.Eof() && visits < 10; ++visits) {
    a.t.Edit();
    a.port.SetAsInteger(143);
    a.t.Post();
  }
  EXPECT_EQ(visits, 3);
  EXPECT_TRUE(a.t.IsEmpty());
  a.t.ClearFilter();
  EXPECT_EQ(a.t.RecordCount(), 6u);
}

TEST(KXDataSetTest, DeleteMovesToTheNextRowOrToTheLastWithEof) {
  Accounts a;
  for (const char* n : {"a", "b", "c"}) a.Add(n);
  ASSERT_TRUE(a.t.Locate("Account", "b"));
  a.t.Delete();
  EXPECT_EQ(a.name.AsString(), "c");
  EXPECT_FALSE(a.t.Eof());
  // "c" is the last row, so there is nothing to move forward to. The cursor falls back to "a" but
  // reports Eof, which is what ends a loop that deletes as it goes.
  a.t.Delete();
  EXPECT_EQ(a.name.AsString(), "a");
  EXPECT_TRUE(a.t.Eof());
  int n = 0;
  // First clears the Eof left by the previous deletion. Without it the loop would end at once and
  // "a" would stay.
  for (a.t.First(); !a.t.Eof() && n < 5; ++n) a.t.Delete();
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(a.t.IsEmpty());
  EXPECT_THROW(a.t.Delete(), EDatabaseError);
}

TEST(KXDataSetTest, LocateAndLookupByOneOrTwoFields) {
  TKXDataSet t("cdsHistory");
  auto& date = t.AddField("Date", TKXFieldType::Date);
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  auto& spam = t.AddField("Spam", TKXFieldType::Integer);
  t.AddIndex("DateX", {"Date"});
  t.SetIndexName("DateX");
  t.CreateDataSet();
  const double d1 = kx::EncodeDate(2024, 3, 3), d2 = kx::EncodeDate(2024, 3, 5);
  int k = 0;
  for (double d : {d2, d1, d1})
    for (const char* acc : {"Work", "Home"}) {
      // Stops after five rows, numbered by Spam: 1 Work and 2 Home on d2, then 3 Work, 4 Home and
      // 5 Work on d1. The later dates go in first, so date order differs from insertion order.
      if (k == 5) break;
      t.Append();
      date.SetAsDateTime(d);
      account.SetAsString(acc);
      spam.SetAsInteger(++k);
      t.Post();
    }
  ASSERT_TRUE(t.Locate("Date", TKXValue::DateTime(d1), "Account", "home", {.caseInsensitive = true}));
  EXPECT_EQ(spam.AsInteger(), 4);  // the first such row in date order
  // Matching is exact unless the option is given, and the stored text is "Home".
  EXPECT_FALSE(t.Locate("Date", TKXValue::DateTime(d1), "Account", "home"));
  EXPECT_EQ(spam.AsInteger(), 4);  // a failed locate keeps the cursor
  // The conditions need not follow the order of the fields, and the result is a row id to be read
  // through Row, not a cursor move.
  const TKXRowId id = t.Lookup({{"Account", "WORK"}, {"Date", TKXValue::DateTime(d2)}}, {.caseInsensitive = true});
  ASSERT_NE(id, kNoRow);
  EXPECT_EQ(t.Row(id).AsInteger(spam), 1);
  EXPECT_EQ(spam.AsInteger(), 4);  // Lookup leaves the cursor alone
  // Text that cannot be converted to the field's type matches no row; it does not throw as the
  // setter would.
  EXPECT_EQ(t.Lookup("Spam", "not a number"), kNoRow);
  // FindKey takes its values for the active index, here DateX. Two rows share d2, and it lands on
  // the one that was added first.
  ASSERT_TRUE(t.FindKey({TKXValue::DateTime(d2)}));
  EXPECT_EQ(spam.AsInteger(), 1);
}

TEST(KXDataSetTest, ChangeCallbacksFireOnRealChangesAndGuardsDetachThem) {
  Accounts a;
  std::vector<std::string> seen;
  a.manage.OnChange = [&](TKXField& f) { seen.push_back(f.AsString()); };
  a.Add("x");  // ManageMail untouched
  a.t.Edit();
  // The field goes from null to true, which counts as a change and records the first entry.
  a.manage.SetAsBoolean(true);
  a.manage.SetAsBoolean(true);  // same value: no rule runs twice
  {
    TKXFieldChangeGuard outer(a.manage);
    {
      // Guards nest: when the inner one ends, the callback has to stay detached because the outer
      // one still holds it. The change to false and the one back to true therefore both go
      // unrecorded.
      TKXFieldChangeGuard inner({&a.manage, &a.port});
      a.manage.SetAsBoolean(false);
    }
    a.manage.SetAsBoolean(true);
    EXPECT_TRUE(a.manage.ChangeDetached());
  }
  try {
    // The guard's destructor runs while the exception unwinds, so a failing write cannot leave the
    // callback switched off.
    TKXFieldChangeGuard g(a.manage);
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(a.manage.ChangeDetached());
  // The field still holds the true set under the outer guard, so false is a real change and
  // records the second entry.
  a.manage.SetAsBoolean(false);
  a.t.Post();
  EXPECT_EQ(seen, (std::vector<std::string>{"True", "False"}));
}

TEST(KXDataSetTest, ACallbackMayPostAndMoveTheCursor) {
  Accounts a;
  a.Add("a");
  a.Add("b");
  // Like the mail list's rules: the callback posts its row and then edits the others.
  a.manage.OnChange = [&](TKXField& f) {
    // The loop below sets this same field on other rows. Without the guard each of those writes
    // would call the callback again from within itself.
    TKXFieldChangeGuard g(f);
    // Remembers the row by id because the loop moves the cursor to the end; GotoRow brings it back
    // to where the caller was.
    const TKXRowId self = a.t.CurrentRowId();
    a.t.Post();
    // Only ManageMail is written, which is not part of the active index, so rows keep their places
    // and the loop meets each one once.
    for (a.t.First(); !a.t.Eof(); a.t.Next()) {
      a.t.Edit();
      a.manage.SetAsBoolean(true);
      a.t.Post();
    }
    a.t.GotoRow(self);
  };
  ASSERT_TRUE(a.t.Locate("Account", "b"));
  a.t.Edit();
  // The callback runs inside this setter and posts the row, so the edit begun above is already
  // closed when the call returns. A Post here would find no edit open.
  a.manage.SetAsBoolean(true);
  EXPECT_EQ(a.t.State(), TKXDataSetState::Browse);
  EXPECT_EQ(a.name.AsString(), "b");
  for (a.t.First(); !a.t.Eof(); a.t.Next()) EXPECT_TRUE(a.manage.AsBoolean());
}

TEST(KXDataSetTest, HooksRunAroundPostCancelAndDelete) {
  Accounts a;
  std::vector<std::string> log;
  a.t.OnNewRecord = [&](TKXDataSet&) {
    log.push_back("new");
    a.port.SetAsInteger(110);
  };
  a.t.BeforePost = [&](TKXDataSet&) {
    log.push_back("before-post");
    // Throwing from BeforePost vetoes the post: AfterPost does not run and the insert stays open.
    // That is why the log has "before-post" twice but "after-post" once.
    if (a.name.AsString().empty()) throw EDatabaseError("name missing");
  };
  a.t.AfterPost = [&](TKXDataSet&) { log.push_back("after-post"); };
  a.t.BeforeCancel = [&](TKXDataSet&) { log.push_back("before-cancel"); };
  a.t.AfterCancel = [&](TKXDataSet&) { log.push_back("after-cancel"); };
  // The row can still be read at this point, which puts its name "n" into the log.
  a.t.BeforeDelete = [&](TKXDataSet&) { log.push_back("before-delete " + a.name.AsString()); };
  a.t.AfterDelete = [&](TKXDataSet&) { log.push_back("after-delete"); };

  a.t.Append();
  EXPECT_EQ(a.port.AsInteger(), 110);
  EXPECT_FALSE(a.t.Modified());  // values from OnNewRecord alone do not count as changes
  EXPECT_THROW(a.t.Post(), EDatabaseError);
  EXPECT_EQ(a.t.State(), TKXDataSetState::Insert);
  a.name.SetAsString("n");
  a.t.Post();
  a.t.Append();
  a.t.Cancel();
  a.t.First();
  a.t.Delete();
  EXPECT_EQ(log, (std::vector<std::string>{"new", "before-post", "before-post", "after-post", "new", "before-cancel",
                                           "after-cancel", "before-delete n", "after-delete"}));
  // Moving away from an untouched append cancels it instead of posting an empty row.
  a.t.Append();
  a.t.First();
  EXPECT_TRUE(a.t.IsEmpty());
}

TEST(KXDataSetTest, CalculatedAndInternalFields) {
  TKXDataSet t("cdsMailLog");
  auto& priority = t.AddField("Priority", TKXFieldType::SmallInt);
  // Seven characters are just enough for "Highest", the longest text the calculation writes.
  auto& text = t.AddField("MsgPriority", TKXFieldType::String, 7, TKXFieldKind::Calculated);
  auto& temp = t.AddField("TempPwd", TKXFieldType::String, 100, TKXFieldKind::Internal);
  int calls = 0;
  t.OnCalcFields = [&](TKXDataSet&) {
    ++calls;
    static const char* names[] = {"Highest", "High", "Normal", "Low", "Lowest"};
    const int64_t p = priority.AsInteger();
    // The range check keeps the index inside the five names: 1 gives "High", while 99 gives an
    // empty text instead of a read past the array.
    text.SetAsString(p >= 0 && p <= 4 ? names[p] : "");
  };
  t.CreateDataSet();
  t.Append();
  priority.SetAsInteger(1);
  temp.SetAsString("secret");
  EXPECT_THROW(text.SetAsString("x"), EDatabaseError);  // only the calculation writes it
  t.Post();
  EXPECT_EQ(text.AsString(), "High");
  EXPECT_EQ(temp.AsString(), "secret");
  t.Edit();
  priority.SetAsInteger(99);
  t.Post();
  EXPECT_EQ(text.AsString(), "");
  // Two posts, with an Append, an Edit and two reads of the text around them, run the calculation
  // only twice.
  EXPECT_EQ(calls, 2);
}

TEST(KXDataSetTest, AggregatesStayCurrentThroughEveryChange) {
  TKXDataSet t("cdsHistory");
  auto& date = t.AddField("Date", TKXFieldType::Date);
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  auto& spam = t.AddField("Spam", TKXFieldType::Integer);
  t.AddIndex("DateX", {"Date"});
  t.AddIndex("AccountX", {"Account"}, kxixCaseInsensitive);
  t.SetIndexName("DateX");
  auto& perDate = t.AddAggregate("TotalSpam", "Spam", "DateX", 1);
  // An aggregate tied to an index keeps one sum per key of that index. AccountX ignores case, so
  // "home" and "HOME" share a group with 3 + 5 = 8. The aggregate without an index sums the whole
  // table.
  auto& perAccount = t.AddAggregate("ByAccount", "Spam", "AccountX", 1);
  auto& total = t.AddAggregate("aggSpam", "Spam");
  t.CreateDataSet();
  // With nothing to add up the sum is null, not zero.
  EXPECT_TRUE(total.Value().IsNull());
  const double d1 = kx::EncodeDate(2024, 3, 3), d2 = kx::EncodeDate(2024, 3, 4);
  auto add = [&](double d, const char* acc, int n) {
    t.Append();
    date.SetAsDateTime(d);
    account.SetAsString(acc);
    if (n >= 0) spam.SetAsInteger(n);
    t.Post();
  };
  add(d1, "Work", 2);
  add(d1, "home", 3);
  add(d2, "HOME", 5);
  add(d2, "Work", -1);  // null: left out
  const TKXSavePoint sp = t.SavePoint();
  EXPECT_EQ(total.Value().AsInteger(), 10);
  EXPECT_EQ(perDate.GroupValue(TKXValue::DateTime(d1)).AsInteger(), 5);
  EXPECT_EQ(perAccount.GroupValue("Home").AsInteger(), 8);
  ASSERT_TRUE(t.Locate("Date", TKXValue::DateTime(d2)));
  EXPECT_EQ(perDate.Value().AsInteger(), 5);  // the current row's group

  // Locate stopped on the HOME row, the first one on d2. Raising its 5 to 7 takes the total from
  // 10 to 12.
  t.Edit();
  spam.SetAsInteger(7);
  t.Post();
  EXPECT_EQ(total.Value().AsInteger(), 12);
  t.Edit();
  date.SetAsDateTime(d1);  // a row that changes group
  t.Post();
  // The moved row leaves one sum and joins the other: d1 now has 2 + 3 + 7 = 12. On d2 only the
  // row with a null Spam is left, so its sum is null although the group still has a row.
  EXPECT_EQ(perDate.GroupValue(TKXValue::DateTime(d1)).AsInteger(), 12);
  EXPECT_TRUE(perDate.GroupValue(TKXValue::DateTime(d2)).IsNull());
  t.First();
  // The first row in date order is Work with 2, so 12 drops to 10; removing the row with 3 then
  // leaves 7.
  t.Delete();
  EXPECT_EQ(total.Value().AsInteger(), 10);
  EXPECT_EQ(t.DeleteWhere([&](const TKXRowView& r) { return r.AsInteger(spam) == 3; }), 1u);
  EXPECT_EQ(total.Value().AsInteger(), 7);
  t.Restore(sp);
  // Restoring has to bring back the sums along with the rows: 2 + 3 + 5 = 10 again.
  EXPECT_EQ(total.Value().AsInteger(), 10);
  EXPECT_EQ(perAccount.GroupValue("work").AsInteger(), 2);
  t.EmptyDataSet();
  EXPECT_TRUE(total.Value().IsNull());
}

TEST(KXDataSetTest, SavePointRestoresRowsCursorButNotAutoIncNumbers) {
  TKXDataSet t("cdsMailLog");
  auto& id = t.AddField("MailID", TKXFieldType::AutoInc);
  auto& subject = t.AddField("Subject", TKXFieldType::String, 256);
  t.CreateDataSet();
  for (const char* s : {"one", "two", "three"}) {
    t.Append();
    subject.SetAsString(s);
    t.Post();
  }
  ASSERT_TRUE(t.Locate("Subject", "two"));
  const TKXSavePoint sp = t.SavePoint();
  t.Edit();
  subject.SetAsString("changed");
  t.Post();
  t.Append();
  subject.SetAsString("four");
  t.Post();
  EXPECT_EQ(id.AsInteger(), 4);
  t.First();
  // Deletes "one" and leaves the cursor on "two", which the restore below finds again with its old
  // text.
  t.Delete();
  t.Append();
  subject.SetAsString("pending");  // an open edit is dropped by the restore
  t.Restore(sp);
  EXPECT_EQ(t.State(), TKXDataSetState::Browse);
  EXPECT_EQ(t.RecordCount(), 3u);
  EXPECT_EQ(subject.AsString(), "two");  // the current row is kept
  t.Append();
  subject.SetAsString("five");
  t.Post();
  t.Restore(sp);  // a save point restores more than once
  EXPECT_EQ(t.RecordCount(), 3u);
  EXPECT_EQ(subject.AsString(), "one");  // the current row was gone from the save point
  t.Append();
  t.Post();
  // "four" took 4, the dropped "pending" row took 5 and "five" took 6. Restore does not wind the
  // counter back, so a number is not handed out twice.
  EXPECT_EQ(id.AsInteger(), 7);  // 4 to 6 were handed out after the save point
  TKXDataSet other("other");
  other.AddField("X", TKXFieldType::Integer);
  other.CreateDataSet();
  // A save point belongs to the table it was taken from; another table refuses it.
  EXPECT_THROW(other.Restore(sp), EDatabaseError);
}

// The filter store: filters with nested conditions, which hold nested words, and options.
struct Filters {
  // Declaration order matters here as well: each nested table is obtained from its parent, so the
  // parent has to come first. Only the outermost table is opened, and the nested ones open with
  // it.
  TKXDataSet filter{"cdsFilter"};
  TKXField& order = filter.AddField("UsageOrder", TKXFieldType::Integer);
  TKXField& name = filter.AddField("Name", TKXFieldType::String, 30);
  TKXDataSet& conditions = filter.AddNestedField("Filter");
  TKXField& type = conditions.AddField("Type", TKXFieldType::SmallInt);
  TKXDataSet& words = conditions.AddNestedField("Condition");
  TKXField& word = words.AddField("Condition", TKXFieldType::String, 100);
  TKXDataSet& options = filter.AddNestedField("Option");
  TKXField& option = options.AddField("Option", TKXFieldType::String, 30);
  Filters() {
    filter.AddIndex("NameX", {"Name"}, kxixUnique | kxixCaseInsensitive);
    filter.AddIndex("UsageOrderX", {"UsageOrder"}, kxixUnique);
    filter.SetIndexName("UsageOrderX");
    filter.CreateDataSet();
  }
  // Builds a filter from the outside in while its own row is still an open insert. Each condition
  // is posted before its words are added, so the words attach to that condition. {{"FREE",
  // "offer"}, {"viagra"}} gives conditions of type 0 and 1 with two words and one word.
  void Add(int usage, const std::string& n, std::vector<std::vector<std::string>> conds) {
    filter.Append();
    order.SetAsInteger(usage);
    name.SetAsString(n);
    for (size_t c = 0; c < conds.size(); ++c) {
      conditions.Append();
      type.SetAsInteger(static_cast<int>(c));
      conditions.Post();
      for (const auto& w : conds[c]) {
        words.Append();
        word.SetAsString(w);
        words.Post();
      }
    }
    options.Append();
    option.SetAsString("FilterTrusted");
    options.Post();
    filter.Post();
  }
  // Moving the condition cursor changes which words are visible, so the inner loop starts afresh
  // with First for each condition. Both cursors end up moved.
  std::vector<std::string> Words() {
    std::vector<std::string> out;
    for (conditions.First(); !conditions.Eof(); conditions.Next())
      for (words.First(); !words.Eof(); words.Next()) out.push_back(word.AsString());
    return out;
  }
};

TEST(KXDataSetTest, NestedTablesShowTheCurrentParentsRows) {
  Filters f;
  EXPECT_THROW(f.conditions.Append(), EDatabaseError);  // no parent row yet
  f.Add(1, "Cheap", {{"FREE", "offer"}, {"viagra"}});
  f.Add(2, "Boss", {{"boss@example.com"}});
  ASSERT_TRUE(f.filter.Locate("Name", "cheap", {.caseInsensitive = true}));
  EXPECT_EQ(f.conditions.RecordCount(), 2u);
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"FREE", "offer", "viagra"}));
  f.filter.Next();
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"boss@example.com"}));
  EXPECT_EQ(f.options.RecordCount(), 1u);

  // Rows added to a parent under edit belong to that parent; a cancelled new parent takes
  // its children with it.
  f.filter.Edit();
  f.conditions.Append();
  f.type.SetAsInteger(4);
  f.conditions.Post();
  f.filter.Post();
  // Boss had one condition and gained one; the new one has no words.
  EXPECT_EQ(f.conditions.RecordCount(), 2u);
  f.filter.Append();
  f.conditions.Append();
  f.conditions.Post();
  EXPECT_EQ(f.conditions.RecordCount(), 1u);
  f.filter.Cancel();
  EXPECT_EQ(f.filter.RecordCount(), 2u);
  EXPECT_EQ(f.conditions.RecordCount(), 2u);

  // Deleting a parent drops its rows; the detail then shows the new current parent's.
  f.filter.First();
  f.filter.Delete();
  EXPECT_EQ(f.name.AsString(), "Boss");
  EXPECT_EQ(f.conditions.RecordCount(), 2u);
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"boss@example.com"}));
}

// A parent without detail rows gets its first ones while under edit: they belong to the
// stored parent at once (the edit shares its detail rows), so they outlive a cancelled
// edit, and they go when the parent is deleted.
TEST(KXDataSetTest, FirstDetailRowsOfAParentUnderEditBelongToTheStoredParent) {
  Filters f;
  f.Add(1, "Empty", {});
  ASSERT_EQ(f.conditions.RecordCount(), 0u);
  f.filter.Edit();
  f.name.SetAsString("Renamed");
  f.conditions.Append();
  f.type.SetAsInteger(7);
  f.conditions.Post();
  f.words.Append();
  f.word.SetAsString("a word too long to sit in its cell");
  f.words.Post();
  f.filter.Cancel();
  // Cancel takes back the parent's own fields, such as the name, but not the detail rows that were
  // already posted beneath it.
  EXPECT_EQ(f.name.AsString(), "Empty");
  EXPECT_EQ(f.type.AsInteger(), 7);
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"a word too long to sit in its cell"}));

  f.Add(2, "Other", {{"x"}});
  ASSERT_TRUE(f.filter.Locate("Name", "Empty"));
  EXPECT_EQ(f.conditions.RecordCount(), 1u);
  f.filter.Delete();
  EXPECT_EQ(f.name.AsString(), "Other");
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"x"}));
}

TEST(KXDataSetTest, SavePointOfTheMasterCoversNestedRows) {
  Filters f;
  f.Add(1, "Cheap", {{"FREE"}});
  const TKXSavePoint sp = f.filter.SavePoint();
  // Nested rows are saved and restored through the outermost table only.
  EXPECT_THROW(f.conditions.SavePoint(), EDatabaseError);
  f.conditions.First();
  f.words.Append();
  f.word.SetAsString("extra");
  f.words.Post();
  f.Add(2, "New", {{"x"}});
  f.filter.First();
  f.filter.Edit();
  f.name.SetAsString("Renamed");
  f.filter.Post();
  f.filter.Restore(sp);
  EXPECT_EQ(f.filter.RecordCount(), 1u);
  EXPECT_EQ(f.name.AsString(), "Cheap");
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"FREE"}));
  // Moving the usage orders of two filters through a placeholder, as the list dialog does.
  f.Add(2, "Second", {});
  ASSERT_TRUE(f.filter.Locate("UsageOrder", 2));
  f.filter.Edit();
  // UsageOrder is unique, so giving "Second" the 1 directly would collide with "Cheap". The steps
  // are 2 to -9999, then 1 to 2, then -9999 to 1, and no two rows share a value at any post.
  f.order.SetAsInteger(-9999);
  f.filter.Post();
  ASSERT_TRUE(f.filter.Locate("UsageOrder", 1));
  f.filter.Edit();
  f.order.SetAsInteger(2);
  f.filter.Post();
  ASSERT_TRUE(f.filter.Locate("UsageOrder", -9999));
  f.filter.Edit();
  f.order.SetAsInteger(1);
  f.filter.Post();
  f.filter.First();
  EXPECT_EQ(f.name.AsString(), "Second");
}

// Records what a grid model would be told.
struct Recorder : TKXDataSetObserver {
  std::vector<std::string> events;
  void RowInserted(TKXDataSet&, size_t p) override { events.push_back("ins " + std::to_string(p)); }
  void RowRemoved(TKXDataSet&, size_t p) override { events.push_back("del " + std::to_string(p)); }
  void RowChanged(TKXDataSet&, size_t p) override { events.push_back("chg " + std::to_string(p)); }
  void DataReset(TKXDataSet&) override { events.push_back("reset"); }
};

TEST(KXDataSetTest, ObserversHearOfChangesOnceControlsAreEnabled) {
  Accounts a;
  Recorder r;
  a.t.AddObserver(&r);
  a.Add("b");
  a.Add("a");
  ASSERT_TRUE(a.t.Locate("Account", "b"));
  a.t.Edit();
  a.port.SetAsInteger(1);
  a.t.Post();
  a.t.Edit();
  a.name.SetAsString("0");  // moves from 1 to 0
  a.t.Post();
  a.t.Delete();
  // "a" sorts ahead of "b", so both inserts report position 0 and the port edit reports "b" at 1.
  // An edit that moves a row is told as a removal at the old position followed by an insertion at
  // the new one.
  EXPECT_EQ(r.events, (std::vector<std::string>{"ins 0", "ins 0", "chg 1", "del 1", "ins 0", "del 0"}));

  r.events.clear();
  a.Add("c");
  {
    TKXControlsFreeze outer(a.t);
    TKXControlsFreeze inner(a.t);
    ASSERT_TRUE(a.t.Locate("Account", "c"));
    for (int i = 0; i < 3; ++i) {
      a.t.Edit();
      a.port.SetAsInteger(200 + i);
      a.t.Post();
    }
  }
  // Three posts of the same row during the freeze are told as a single change once both guards
  // have ended.
  EXPECT_EQ(r.events, (std::vector<std::string>{"ins 1", "chg 1"}));
  r.events.clear();
  a.t.DisableControls();
  a.Add("d");
  a.t.Edit();
  a.port.SetAsInteger(5);
  a.t.Post();
  EXPECT_TRUE(r.events.empty());
  // An insertion followed by an edit is no longer one simple change, so observers get a reset and
  // have to read everything again.
  a.t.EnableControls();
  EXPECT_EQ(r.events, (std::vector<std::string>{"reset"}));
  a.t.RemoveObserver(&r);
  a.Add("e");
  EXPECT_EQ(r.events.size(), 1u);
}

TEST(KXDataSetTest, DirectAccessAndSelection) {
  Accounts a;
  // The port is the letter's character code, so the selection below, greater than 'a', picks b and
  // c. The ids come back in index order, not in the order of adding.
  for (const char* n : {"c", "a", "b"}) a.Add(n, n[0]);
  ASSERT_EQ(a.t.RowCount(), 3u);
  EXPECT_EQ(a.t.RowAt(0).AsStringView(a.name), "a");
  EXPECT_FALSE(a.t.RowAt(3));
  const auto ids = a.t.Select([&](const TKXRowView& r) { return r.AsInteger(a.port) > 'a'; });
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(a.t.Row(ids[0]).AsString("Account"), "b");
  EXPECT_EQ(a.t.PositionOf(ids[1]), 2u);
  ASSERT_TRUE(a.t.GotoRow(ids[1]));
  EXPECT_EQ(a.name.AsString(), "c");
  a.t.Delete();
  // The id of a deleted row is recognised as gone: Row gives an empty view, GotoRow returns false,
  // and PositionOf returns the row count, one past the last position.
  EXPECT_FALSE(a.t.Row(ids[1]));
  EXPECT_FALSE(a.t.GotoRow(ids[1]));
  EXPECT_EQ(a.t.PositionOf(ids[1]), a.t.RowCount());
}

// The lean text look-up (with its hash of a unique index's keys) finds what the general
// look-up finds, through appends, key edits, deletions and changes of the active order.
TEST(KXDataSetTest, TextLookupAgreesWithTheGeneralLookup) {
  TKXDataSet t("cdsList");
  TKXField& email = t.AddField("Email", TKXFieldType::String, 12);
  TKXField& code = t.AddField("Code", TKXFieldType::String, 12);
  TKXField& group = t.AddField("Group", TKXFieldType::String, 12);
  TKXField& note = t.AddField("Note", TKXFieldType::Memo);
  TKXField& number = t.AddField("Number", TKXFieldType::Integer);
  t.AddIndex("EmailX", {"Email"}, kxixUnique | kxixCaseInsensitive);
  t.AddIndex("CodeX", {"Code"}, kxixUnique);
  t.AddIndex("GroupX", {"Group"}, kxixCaseInsensitive);
  t.AddIndex("CodeGroupX", {"Number", "Code"}, kxixUnique);
  t.SetIndexName("EmailX");
  t.CreateDataSet();

  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 random(3);
  auto key = [&] {
    static const std::string letters = "aAbBzZ@.9\xC3\xA9";
    std::string k;
    // Lengths run from 0 to 13, one past the field size of 12, so some keys are cut when stored.
    // Picking single bytes also splits the two-byte letter and produces stray bytes.
    for (size_t n = random() % 14; n > 0; --n) k += letters[random() % letters.size()];
    return k;
  };
  std::vector<std::string> used;
  auto fill = [&](TKXField& f) {
    // During an edit this leaves the field's earlier value as it was.
    if (random() % 10 == 0) return;  // left null
    // About a third of the keys are taken from earlier ones, which provokes unique violations and
    // repeated groups. Changing letters to capitals at random then stores the same key in
    // different spellings.
    std::string k = random() % 3 == 0 && !used.empty() ? used[random() % used.size()] : key();
    for (char& c : k)
      if (random() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    used.push_back(k);
    f.SetAsString(k);
  };
  auto write = [&](bool append) {
    if (append) {
      t.Append();
      number.SetAsInteger(static_cast<int>(random() % 4));
    } else {
      if (t.RowCount() == 0) return;
      if (!t.GotoRow(t.RowAt(random() % t.RowCount()).Id())) return;
      t.Edit();
    }
    for (TKXField* f : {&email, &code, &group, &note})
      if (append || random() % 3 == 0) fill(*f);
    try {
      t.Post();
    } catch (const EKeyViolation&) {
      // Collisions are expected here. The failed Post leaves the edit open, so it must be
      // cancelled before the next write.
      t.Cancel();
    }
  };
  for (int i = 0; i < 150; ++i) write(true);

  TKXField* fields[] = {&email, &code, &group, &note, &number};
  int found = 0;
  for (int step = 0; step < 3000; ++step) {
    // Busy stretches change the table often; in quiet ones it stays as it is for long
    // enough to be looked up by hash.
    const bool quiet = step / 250 % 2 == 1;
    // Actions from 5 up are look-ups, so a quiet stretch of 250 steps never writes, deletes or
    // changes the order. Steps 0 to 249 are busy, 250 to 499 quiet, and so on.
    const unsigned action = quiet ? 5 + random() % 95 : random() % 100;
    if (action < 3) {
      write(random() % 2 == 0);
    } else if (action < 4 && t.RowCount() > 0) {
      if (t.GotoRow(t.RowAt(random() % t.RowCount()).Id())) t.Delete();
    } else if (action < 5) {
      static const char* const orders[] = {"", "EmailX", "CodeX", "GroupX"};
      t.SetIndexName(orders[random() % 4]);
    } else {
      TKXField& f = *fields[random() % std::size(fields)];
      std::string k = random() % 2 && !used.empty() ? used[random() % used.size()] : key();
      if (random() % 3 == 0)
        for (char& c : k)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (&f == &number) k = std::to_string(random() % 4);
      const TKXLocateOptions options{random() % 2 == 0};
      const TKXRowView row = t.LookupText(f, k, options);
      const TKXRowId expected = t.Lookup(f.FieldName(), TKXValue(k), options);
      // Several rows may match in a field without a unique index, and both look-ups must then
      // choose the same one, whichever order is active.
      EXPECT_EQ(row ? row.Id() : kNoRow, expected) << f.FieldName() << " '" << k << "' " << options.caseInsensitive;
      found += expected != kNoRow;
    }
  }
  EXPECT_GT(found, 500);  // the keys asked for are often there
}

// Keys that ignore case are ordered by their capitals, byte by byte.
TEST(KXDataSetTest, CaseInsensitiveOrderComparesCapitalsByteByByte) {
  auto plain = [](std::string_view a, std::string_view b) {
    // Only "a" to "z" are raised, and the result is unsigned. With a signed char, bytes from 0x80
    // up would sort before the letters.
    auto up = [](char c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  };
  std::mt19937 random(17);
  // Holds pairs that differ by 32 as letter cases do but are not ASCII letters: "@" and "`", "["
  // and "{", 0xC1 and 0xE1. A comparison that merely ignores that bit would treat them as equal.
  const std::string letters = "aAzZ@[`{\x7F\x80\xC1\xE1\xFA 0";
  for (int i = 0; i < 20000; ++i) {
    std::string a;
    for (size_t n = random() % 20; n > 0; --n) a += letters[random() % letters.size()];
    // Starting from a copy with at most one byte replaced gives long common beginnings, so
    // differences turn up at every depth. Two independent random strings would mostly differ in
    // the first few bytes.
    std::string b = a;
    if (!b.empty() && random() % 4) b[random() % b.size()] = letters[random() % letters.size()];
    if (random() % 3 == 0) b += letters[random() % letters.size()];
    EXPECT_EQ(kx::CompareTextAscii(a, b), plain(a, b)) << a << " / " << b;
    EXPECT_EQ(kx::SameTextAscii(a, b), plain(a, b) == 0);
  }
}

TEST(KXDataSetTest, DefinitionsAreFixedWhileOpen) {
  Accounts a;
  EXPECT_THROW(a.t.AddField("More", TKXFieldType::Integer), EDatabaseError);
  EXPECT_THROW(a.t.FieldByName("Missing"), EDatabaseError);
  // Names are matched without regard to case, and the result is the very same field object, not a
  // copy.
  EXPECT_EQ(&a.t.FieldByName("account"), &a.name);
  EXPECT_THROW(a.t.SetIndexName("NoSuchIndex"), EDatabaseError);
  a.t.Close();
  EXPECT_FALSE(a.t.Active());
  EXPECT_THROW(a.t.First(), EDatabaseError);
  a.t.ClearFields();
  // The same name may be defined anew with another size once the old fields are cleared. The
  // result is fetched by name below because a.name was bound to the earlier definition.
  a.t.AddField("Account", TKXFieldType::String, 128);
  a.t.CreateDataSet();
  EXPECT_EQ(a.t.FieldByName("Account").Size(), 128);
}

}  // namespace
