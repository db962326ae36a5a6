// The probe's "classify" and "bounce" over a data folder written by the program's own
// stores, read back with Python's json and email packages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestSupport.h"

namespace {

// LETTERBELL_BINARY_DIR has to be a string literal, since the path is formed by joining adjacent
// literals.
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

// Accounts and the option come from the probe's own commands, the address list, domain state and
// filter from TdmAntiSpam on the same folder. A test therefore fails when the two sides disagree
// on where or how the data is kept.
class KXPKBufferProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Acme is added first, which makes it the account that classify uses when none is named. The
    // password goes in on standard input with its line end.
    for (auto [name, email] : {std::pair{"Acme", "me@account.test"}, std::pair{"Home", "home@account.test"}})
      ASSERT_EQ(Probe({"account", "add", "--data", data_, "--name", name, "--email", email, "--protocol", "pop3",
                       "--host", "pop.account.test", "--port", "110", "--user", name, "--password-stdin",
                       "--smtp-host", "smtp.account.test", "--smtp-port", "25"},
                      "pw\n")
                    .ExitCode,
                0);
    // The stamps in these tests are minted with 10 bits, so the option has to accept 10.
    ASSERT_EQ(Probe({"options", "set", "--data", data_, "HashCashValidBits", "10"}).ExitCode, 0);
    TdmAntiSpam store(data_);
    store.SetEmail("bad@known.test", "Bad", false);
    store.SetEmail("home@account.test", "Home", false);
    uint8_t state = dsBlacklisted;
    store.SetDomainState("baddomain.test", state);
    kxbuffertest::Filter{"Offers", fpBeforeEmailList, fsBlacklisted, "OFFER"}.AutoDelete(true).AddTo(store);
    store.SaveFilters();
  }
  // The arguments are taken by value because the program's path is put in front of them.
  // LETTERBELL_CONFIG_HOME points into the temporary folder, so the run keeps its configuration
  // there.
  kxtest::CommandResult Probe(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), kProbe);
    return kxtest::RunCommand(args, input, {"LETTERBELL_CONFIG_HOME=" + dir_.File("config")});
  }
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dir_.File(name);
    kxtest::WriteTextFile(path, text);
    return path;
  }
  // The fields of each JSON line, as "state reason bounce delete verified relay from".
  std::vector<std::string> Fields(const std::string& jsonLines) {
    // The script compares the whole sorted key list, so a field added to or removed from the
    // output fails here, not just a changed value. An empty or null reason or relay address
    // becomes a dash, which keeps the columns apart.
    auto r = kxtest::RunCommand({"python3", "-c",
                                 "import json, sys\n"
                                 "for line in sys.stdin:\n"
                                 "  d = json.loads(line)\n"
                                 "  assert sorted(d) == sorted(['file','mail_id','state','reason','from_address',"
                                 "'verified','delete','bounce','relay_ip'])\n"
                                 "  print(d['state'], d['reason'] or '-', d['bounce'], d['delete'], d['verified'],"
                                 " d['relay_ip'] or '-', d['from_address'])\n"},
                                jsonLines);
    EXPECT_EQ(r.ExitCode, 0) << r.Errors;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.Output.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(r.Output.substr(start, end - start));
    return lines;
  }

  // Declared before data_, whose initializer calls dir_.File; members are built in the order of
  // declaration.
  kxtest::TempDir dir_{"buffer-probe"};
  std::string data_ = dir_.File("data");
};

// With an empty extra the text ends in a blank line and a lone dot, the end mark of a POP3 answer.
// Text given in extra needs its own line end, or the blank line after the header would be lost.
std::string Header(const std::string& from, const std::string& subject, const std::string& extra = {}) {
  return "Received: from relay (relay [198.51.100.4]) by mx; Sat, 6 Jan 2007 10:00:00 +0100\r\n"
         "From: " + from + "\r\nTo: me@account.test\r\nSubject: " + subject + "\r\n" + extra + "\r\n.\r\n";
}

TEST_F(KXPKBufferProbeTest, ClassifyJudgesEachFileAsTheProgramWould) {
  kxtest::HashcashMint mint;
  mint.Bits = 10;
  mint.Resource = "me@account.test";
  // The same day as the Received line in Header, 6 January 2007. Resource has to be Acme's address
  // for the stamp to count.
  mint.Date = "070106";
  const std::string stamp = kxtest::MintHashcashStamp(mint);
  std::vector<std::string> files = {
      File("listed.txt", Header("Bad <bad@known.test>", "hi")),
      File("filtered.txt", Header("friend@known.test", "Special offer")),
      File("domain.txt", Header("x@baddomain.test", "hi")),
      File("stamp.txt", Header("x@unknown.test", "hi", "X-Hashcash: " + stamp + "\r\n")),
      File("plain.txt", Header("o'hara@unknown.test", "hi")),
      File("bare.txt", "From: y@unknown.test\nSubject: no relay, no blank line\n"),
  };
  std::vector<std::string> args = {"classify", "--data", data_};
  args.insert(args.end(), files.begin(), files.end());
  auto r = Probe(args);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  // The filter was added with AutoDelete alone, hence Offers has a delete mark without a bounce
  // mark, while the listed address and domain get both. The bare file has no Received line, so its
  // relay address prints as a dash.
  EXPECT_EQ(Fields(r.Output), (std::vector<std::string>{
                                  "2 Email True True True 198.51.100.4 bad@known.test",
                                  "6 Offers False True True 198.51.100.4 friend@known.test",
                                  "4 Domain True True True 198.51.100.4 x@baddomain.test",
                                  "8 Valid Stamp False False True 198.51.100.4 x@unknown.test",
                                  "0 - False False False 198.51.100.4 o'hara@unknown.test",
                                  "0 - False False False - y@unknown.test",
                              }));
  // The stamp is spent now: the same stamp on another received day is spent.
  std::string later = Header("x@unknown.test", "hi", "X-Hashcash: " + stamp + "\r\n");
  // Both strings are ten characters long and name real weekdays, so the Received line stays well
  // formed. The probe runs as a new process here, so the first run must have left the spent stamp
  // in the data folder.
  later.replace(later.find("Sat, 6 Jan"), 10, "Sun, 7 Jan");
  r = Probe({"classify", "--data", data_, File("later.txt", later)});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(Fields(r.Output), std::vector<std::string>{"11 Spent Stamp False True True 198.51.100.4 x@unknown.test"});
}

TEST_F(KXPKBufferProbeTest, ClassifyForANamedAccount) {
  const std::string file = File("home.txt", Header("HOME@account.test", "hi"));
  auto acme = Probe({"classify", "--data", data_, file});
  auto home = Probe({"classify", "--data", data_, "--account", "home", file});
  ASSERT_EQ(acme.ExitCode, 0) << acme.Errors;
  ASSERT_EQ(home.ExitCode, 0) << home.Errors;
  // The first account in the table unless one is named. Blacklisted both times; no
  // letter to the account's own address, whatever its case.
  EXPECT_EQ(Fields(acme.Output), std::vector<std::string>{"2 Email True True True 198.51.100.4 HOME@account.test"});
  EXPECT_EQ(Fields(home.Output), std::vector<std::string>{"2 Email False True True 198.51.100.4 HOME@account.test"});
  EXPECT_NE(Probe({"classify", "--data", data_, "--account", "Nobody", file}).ExitCode, 0);
}

TEST_F(KXPKBufferProbeTest, BouncePrintsTheLetterAsSent) {
  auto r = Probe({"bounce", "--data", data_, File("junk.txt", Header("\"Bad, Sender\" <bad@known.test>", "hi"))});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_NE(r.Output.find("\r\n.... while talking to pop.account.test.:\r\n"), std::string::npos);  // dot doubled
  // Takes off the doubled leading dots, as a receiving server would, then lets Python parse the
  // letter. The second body line names the relay address.
  auto parsed = kxtest::RunCommand(
      {"python3", "-c",
       "import sys, email, email.policy, email.utils\n"
       "raw = sys.stdin.buffer.read().replace(b'\\r\\n..', b'\\r\\n.')\n"
       "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
       "print(email.utils.parseaddr(m['From'])[1], [a for _, a in email.utils.getaddresses(m.get_all('To'))])\n"
       "print(m['Subject'], len(m.defects))\n"
       "print(m.get_payload().splitlines()[1])\n"},
      r.Output);
  ASSERT_EQ(parsed.ExitCode, 0) << parsed.Errors;
  EXPECT_EQ(parsed.Output,
            "MAILER-DAEMON@smtp.account.test ['bad@known.test']\n"
            "Returned mail: see transcript for details 0\n"
            "from [198.51.100.4]\n");

  // The sender is the account's own address with part of the domain in capitals; no letter may be
  // built for it, so the command has to fail.
  EXPECT_NE(Probe({"bounce", "--data", data_, File("own.txt", Header("me@ACCOUNT.test", "hi"))}).ExitCode, 0);
}

}  // namespace
