// The probe's "account add" and "options set", checked by loading what they wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXFileUtil.h"
#include "platform/KXRegistry.h"

namespace {

// The build directory is a string literal macro, so the compiler joins it to the path after it.
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

// Gives a test its own temporary folder for the registry file, the probe's configuration and the
// data. The probe runs as a separate process, so it is judged by its exit code, its error text and
// the files it leaves in data_.
class KXPKStoreProbeTest : public testing::Test {
 protected:
  void SetUp() override { kx::SetRegistryFile(dir_.File("registry.txt")); }
  void TearDown() override {
    kx::SetRegistryFile("");
    // The pass phrase is shared by the whole process, so one set during a test would carry over
    // into the next.
    TKXLibLBSecurity::SetPassPhrase(TKXLibLBSecurity::DefaultPassPhrase());
  }

  // args is a copy, so putting the program's path in front does not shift the indexes a caller
  // works with.
  kxtest::CommandResult Probe(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), kProbe);
    return kxtest::RunCommand(args, input, {"LETTERBELL_CONFIG_HOME=" + dir_.File("config")});
  }
  // A complete POP3 request. Callers depend on the layout: the protocol's value sits at index 9,
  // and --password-stdin is the one switch here with no value after it.
  std::vector<std::string> AddArgs(const std::string& name) {
    return {"account", "add", "--data", data_, "--name", name, "--email", "me@example.org", "--protocol", "pop3",
            "--host", "127.0.0.1", "--port", "10110", "--user", "me", "--password-stdin"};
  }

  kxtest::TempDir dir_{"store-probe"};
  // Built from dir_, so it must be declared after it. Only the path is made here; a first "account
  // add" also has to create the folder.
  std::string data_ = dir_.File("data");
};

TEST_F(KXPKStoreProbeTest, AccountAddWritesARowTheStoreReads) {
  std::vector<std::string> args = AddArgs("O'Brien & Co");
  for (const char* more : {"--ssl", "--imap-all-folders", "--smtp-ssl", "--smtp-auth", "--managed", "--auto-process"})
    args.push_back(more);
  // The switches added above went to the end, so index 9 still holds the protocol.
  args[9] = "imap";
  for (const char* more : {"--imap-root", "Lists/Work", "--smtp-host", "127.0.0.2", "--smtp-port", "10025"})
    args.push_back(more);
  // The newline ends the input line and must not become part of the password, as the decrypted
  // text below shows.
  auto r = Probe(args, "s3cret p\xC3\xA4ss\n");
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  for (const char* name : {"MailAccounts.xml", "Options.xml", "OptionsEx.xml", "History.xml", "Summary.xml",
                           "MailLog.xml"}) {
    EXPECT_TRUE(kx::FileExists(data_ + "/" + name)) << name;
    EXPECT_EQ(kxtest::RunCommand({"xmllint", "--noout", data_ + "/" + name}).ExitCode, 0) << name;
  }
  // A run against existing files without the optional switches; its row shows the defaults, such
  // as SMTP port 25.
  ASSERT_EQ(Probe(AddArgs("Second"), "pw\n").ExitCode, 0);

  TdmMail store(data_);
  TKXDataSet& t = store.cdsAccount;
  ASSERT_EQ(t.RowCount(), 2u);
  // The key ignores case, while the name keeps the spelling it was added with.
  ASSERT_TRUE(t.FindKey({TKXValue("o'brien & co")}));
  EXPECT_EQ(t.FieldByName("Account").AsString(), "O'Brien & Co");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.FieldByName("POP3Pwd").AsString()), "s3cret p\xC3\xA4ss");
  EXPECT_TRUE(t.FieldByName("POP3RememberPwd").AsBoolean());
  EXPECT_EQ(t.FieldByName("IncomingProtocol").AsInteger(), 1);
  // The incoming server goes into the POP3 fields even for an IMAP account.
  EXPECT_EQ(t.FieldByName("POP3").AsString(), "127.0.0.1");
  EXPECT_EQ(t.FieldByName("POP3Port").AsInteger(), 10110);
  EXPECT_EQ(t.FieldByName("SMTP").AsString(), "127.0.0.2");
  EXPECT_EQ(t.FieldByName("SMTPPort").AsInteger(), 10025);
  EXPECT_EQ(t.FieldByName("IMAPRootFolder").AsString(), "Lists/Work");
  for (const char* flag : {"POPSSL", "SMTPSSL", "SMTPAuthRequired", "ManageMail", "IMAPPollAllFolders", "AutoProcess"})
    EXPECT_TRUE(t.FieldByName(flag).AsBoolean()) << flag;
  EXPECT_FALSE(t.FieldByName("SMTPUseNewSMTPLogonInfo").AsBoolean());

  ASSERT_TRUE(t.FindKey({TKXValue("Second")}));
  EXPECT_EQ(t.FieldByName("IncomingProtocol").AsInteger(), 0);
  EXPECT_EQ(t.FieldByName("SMTPPort").AsInteger(), 25);
  for (const char* flag : {"POPSSL", "SMTPSSL", "SMTPAuthRequired", "ManageMail", "IMAPPollAllFolders", "AutoProcess"})
    EXPECT_FALSE(t.FieldByName(flag).AsBoolean()) << flag;
}

TEST_F(KXPKStoreProbeTest, OptionsSetStoresOneRow) {
  // The same option is set again below in another spelling; the later value, 10, must replace this
  // 5.
  ASSERT_EQ(Probe({"options", "set", "--data", data_, "mailcheckmailinterval", "5"}).ExitCode, 0);
  ASSERT_EQ(Probe({"options", "set", "--data", data_, "SpamAutoBounce", "1"}).ExitCode, 0);
  ASSERT_EQ(Probe({"options", "set", "--data", data_, "GeneralCustomApp", "/usr/bin/mail -f"}).ExitCode, 0);
  ASSERT_EQ(Probe({"options", "set", "--data", data_, "MailCheckMailInterval", "10"}).ExitCode, 0);
  TdmMail store(data_);
  EXPECT_EQ(store.cdsOptions.RowCount(), 2u);
  TKXPKAppSettings settings(store.cdsOptions, store.cdsOptionsEx);
  settings.Load();
  EXPECT_EQ(settings.MailCheckMailInterval, 10);
  EXPECT_TRUE(settings.SpamAutoBounce);
  EXPECT_EQ(settings.GeneralCustomApp, "/usr/bin/mail -f");
}

TEST_F(KXPKStoreProbeTest, PasswordsAreSealedUnderTheConfiguredPhrase) {
  // Must come before the account is added, because the password is sealed during that run, which
  // gets no phrase on its command line.
  ASSERT_EQ(Probe({"options", "set", "--data", data_, "SecurityPassPhrase", "our own phrase"}).ExitCode, 0);
  ASSERT_EQ(Probe(AddArgs("A"), "pw\n").ExitCode, 0);
  TdmMail store(data_);
  const std::string sealed = store.cdsAccount.RowAt(0).AsString("POP3Pwd");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(sealed, "our own phrase"), "pw");
  // Not sealed under the built-in phrase: that one does not give the password back. Nearly
  // always it finds no well-formed stream at all, but the sealed text starts with a random
  // block, and about one in 256 of those opens as noise under any phrase.
  std::string underDefault;
  // On an exception underDefault stays empty, which also differs from "pw", so either outcome
  // passes.
  try {
    underDefault = TKXLibLBSecurity::DecryptString(sealed, TKXLibLBSecurity::DefaultPassPhrase());
  } catch (const EKXCipherError&) {
  }
  EXPECT_NE(underDefault, "pw");
}

TEST_F(KXPKStoreProbeTest, BadRequestsFailWithAMessage) {
  ASSERT_EQ(Probe(AddArgs("A"), "pw\n").ExitCode, 0);
  // Drops a flag together with its value, so "--host" takes out entries 10 and 11;
  // --password-stdin has no value and loses one entry.
  auto without = [&](const std::string& flag) {
    std::vector<std::string> args = AddArgs("B");
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag) args.erase(args.begin() + i, args.begin() + i + (flag == "--password-stdin" ? 1 : 2));
    return args;
  };
  // Overwrites the entry after the flag, so it may be used only with flags that have a value.
  auto with = [&](std::vector<std::string> args, const std::string& flag, const std::string& value) {
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i] == flag) args[i + 1] = value;
    return args;
  };
  // Each request has one fault. Of the numbers, 70000 is above the highest port, 65535, and 40000
  // is above 32767, the most a signed 16-bit field holds.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  } const cases[] = {
      {"same name in another case", AddArgs("a"), "pw\n"},
      {"no password switch", without("--password-stdin"), "pw\n"},
      {"no host", without("--host"), "pw\n"},
      {"port out of range", with(AddArgs("B"), "--port", "70000"), "pw\n"},
      {"port not a number", with(AddArgs("B"), "--port", "110x"), "pw\n"},
      {"unknown protocol", with(AddArgs("B"), "--protocol", "nntp"), "pw\n"},
      {"password too long to store", AddArgs("B"), std::string(80, 'p') + "\n"},
      {"name too long", AddArgs(std::string(101, 'n')), "pw\n"},
      {"unknown option", {"options", "set", "--data", data_, "NoSuchOption", "1"}, ""},
      {"flag out of range", {"options", "set", "--data", data_, "AutoProcess", "2"}, ""},
      {"number not a number", {"options", "set", "--data", data_, "HistoryLogDuration", "ten"}, ""},
      {"number beyond 16 bits", {"options", "set", "--data", data_, "HistoryLogDuration", "40000"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.args, c.input);
    EXPECT_EQ(r.ExitCode, 1) << c.what;
    EXPECT_FALSE(r.Errors.empty()) << c.what;
  }
  // Opened after the last probe run, so the counts cover all the cases: only "A" is there and no
  // option was stored.
  TdmMail store(data_);
  EXPECT_EQ(store.cdsAccount.RowCount(), 1u);
  EXPECT_EQ(store.cdsOptions.RowCount(), 0u);
}

TEST_F(KXPKStoreProbeTest, UnreadableDataFileFailsAndIsLeftAlone) {
  kxtest::MakeDirectory(data_, 0700);
  // The tag is never closed, so this is not well-formed XML.
  kxtest::WriteTextFile(data_ + "/Options.xml", "<DATAPACKET");
  auto r = Probe(AddArgs("A"), "pw\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Errors.find("Options.xml"), std::string::npos) << r.Errors;
  EXPECT_EQ(kxtest::ReadTextFile(data_ + "/Options.xml"), "<DATAPACKET");
  // The accounts file does get written before the run fails, but its row section is empty.
  EXPECT_NE(kxtest::ReadTextFile(data_ + "/MailAccounts.xml").find("<ROWDATA></ROWDATA>"), std::string::npos)
      << "created, but the account was not added";
}

}  // namespace
