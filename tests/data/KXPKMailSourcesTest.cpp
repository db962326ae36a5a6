// Accounts of other mail programs: prefs.js, profiles.ini and Evolution source files.

#include "data/KXPKMailSources.h"

#include <gtest/gtest.h>

#include "fixtures/KXTestSupport.h"

namespace {

const char kPrefs[] = R"(// Mozilla User Preferences
user_pref("mail.accountmanager.accounts", "account1,account2,account3,account4");
user_pref("mail.account.account1.identities", "id1,id9");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.identities", "id2");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.account.account3.server", "server3");
user_pref("mail.account.account4.server", "server4");
user_pref("mail.identity.id1.fullName", "Ann \"A\" Example \u00e9");
user_pref("mail.identity.id1.useremail", "ann@example.org");
user_pref("mail.identity.id1.smtpServer", "smtp2");
user_pref("mail.identity.id2.useremail", "bob@example.org");
user_pref("mail.server.server1.hostname", "pop.example.org");
user_pref("mail.server.server1.name", "Ann at work");
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "ann");
user_pref("mail.server.server2.hostname", "imap.example.org");
user_pref("mail.server.server2.name", "Bob");
user_pref("mail.server.server2.type", "imap");
user_pref("mail.server.server2.userName", "bob");
user_pref("mail.server.server2.check_all_folders_for_new", false);
user_pref("mail.server.server3.type", "none");
user_pref("mail.server.server4.type", "nntp");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "smtp.example.org");
user_pref("mail.smtpserver.smtp1.username", "bob");
user_pref("mail.smtpserver.smtp2.hostname", "out.example.org");
user_pref("mail.smtpserver.smtp2.username", "ann-out");
user_pref("broken", 
not a pref line
)";

TEST(KXPKMailSources, MozillaPrefsGivePop3AndImapAccountsInOrder) {
  const auto prefs = KXParseMozillaPrefs(kPrefs);
  EXPECT_EQ(prefs.at("mail.identity.id1.fullName"), "Ann \"A\" Example \xC3\xA9");
  // The bare word false is kept as text, because the map holds strings; ReadFlag turns it back
  // into a flag further down.
  EXPECT_EQ(prefs.at("mail.server.server2.check_all_folders_for_new"), "false");
  const auto accounts = KXMozillaAccounts(prefs);
  ASSERT_EQ(accounts.size(), 2u);  // local folders and news are no mail accounts
  const TKXImportedAccount& ann = accounts[0];
  EXPECT_EQ(ann.IncomingProtocol, 0);
  EXPECT_EQ(ann.Text("Account Name"), "Ann at work");
  EXPECT_EQ(ann.Text("POP3 Server"), "pop.example.org");
  EXPECT_EQ(ann.Text("POP3 User Name"), "ann");
  EXPECT_EQ(ann.Text("SMTP Email Address"), "ann@example.org");
  EXPECT_EQ(ann.Text("SMTP Server"), "out.example.org");  // the identity's own server
  EXPECT_EQ(ann.Text("SMTP User Name"), "ann-out");
  // smtp2 logs on as "ann-out" while the incoming server uses "ann", so the result is 3. Bob's two
  // names are both "bob", which gives 2.
  EXPECT_EQ(ann.Integers.at("SMTP Use Sicily"), 3);  // a log-on of its own
  const TKXImportedAccount& bob = accounts[1];
  EXPECT_EQ(bob.IncomingProtocol, 1);
  EXPECT_EQ(bob.Text("IMAP Server"), "imap.example.org");
  // An account carries the server text of its own protocol only, so the POP3 key must be absent,
  // not empty.
  EXPECT_FALSE(bob.Texts.count("POP3 Server"));
  EXPECT_EQ(bob.Text("SMTP Server"), "smtp.example.org");  // the default server
  EXPECT_EQ(bob.Integers.at("SMTP Use Sicily"), 2);        // the incoming log-on
  // Starts as true, so that the false found below can only have been written by ReadFlag.
  bool poll = true;
  ASSERT_TRUE(bob.ReadFlag("IMAP Poll All Folders", poll));
  EXPECT_FALSE(poll);
}

TEST(KXPKMailSources, ProfilesIniNamesRelativeAndAbsoluteFolders) {
  // Only the Profile sections may yield a folder, although General has a Path and Install123 names
  // a default too. The first profile is relative and gets the second argument put before it. The
  // second is absolute and has CRLF line ends, so a carriage return left on the value would break
  // the comparison.
  const auto folders = KXMozillaProfileFolders(
      "[General]\nPath=not-a-profile\n[Profile0]\nName=a\nIsRelative=1\nPath=abc.default\n\n[Profile1]\r\n"
      "IsRelative=0\r\nPath=/srv/profile\r\n[Install123]\nDefault=abc.default\n",
      "/home/u/.thunderbird");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], "/home/u/.thunderbird/abc.default");
  EXPECT_EQ(folders[1], "/srv/profile");
}

TEST(KXPKMailSources, ReadsProfilesFromAHome) {
  kxtest::TempDir home;
  kxtest::MakeDirectory(home.Path() + "/.thunderbird");
  kxtest::MakeDirectory(home.Path() + "/.thunderbird/p1.default");
  kxtest::WriteTextFile(home.Path() + "/.thunderbird/profiles.ini", "[Profile0]\nPath=p1.default\nIsRelative=1\n");
  kxtest::WriteTextFile(home.Path() + "/.thunderbird/p1.default/prefs.js", kPrefs);
  EXPECT_EQ(KXReadMozillaAccounts(home.Path()).size(), 2u);
  kxtest::TempDir empty;
  // A home without profiles.ini gives an empty list, not an exception.
  EXPECT_TRUE(KXReadMozillaAccounts(empty.Path()).empty());
}

TEST(KXPKMailSources, KeyFilesUndoEscapesAndSkipTranslations) {
  const TKXKeyFile file =
      KXParseKeyFile("# comment\nloose=1\n[Data Source]\nDisplayName=Work\\smail\\\\x\nDisplayName[de]=Arbeit\n");
  EXPECT_EQ(file.at("Data Source").at("DisplayName"), "Work mail\\x");
  // The [de] entry neither replaces DisplayName nor is stored under a key of its own.
  EXPECT_EQ(file.at("Data Source").size(), 1u);
  EXPECT_EQ(file.size(), 1u);
}

TEST(KXPKMailSources, EvolutionAccountsFollowIdentityAndTransport) {
  kxtest::TempDir config;
  const std::string sources = config.Path() + "/evolution/sources";
  kxtest::MakeDirectory(config.Path() + "/evolution");
  kxtest::MakeDirectory(sources);
  // Starts a chain through three files: IdentityUid=id1 leads to id1.source, whose
  // TransportUid=tr1 leads to tr1.source with the outgoing server. The file name without .source
  // is the id that the links use.
  kxtest::WriteTextFile(sources + "/acc1.source",
                        "[Data Source]\nDisplayName=Work\nEnabled=true\n[Mail Account]\nBackendName=imapx\n"
                        "IdentityUid=id1\n[Authentication]\nHost=imap.example.org\nUser=ann\n");
  // Has no Enabled key and still counts as enabled. It names no identity, so there is no way from
  // it to an outgoing server.
  kxtest::WriteTextFile(sources + "/acc2.source",
                        "[Data Source]\nDisplayName=Old\n[Mail Account]\nBackendName=pop\n[Authentication]\n"
                        "Host=pop.example.org\nUser=old\n");
  // Left out because of Enabled=false, although its backend is one that can be imported.
  kxtest::WriteTextFile(sources + "/acc3.source",
                        "[Data Source]\nDisplayName=Off\nEnabled=false\n[Mail Account]\nBackendName=pop\n");
  // Left out because of its backend: maildir is neither POP3 nor IMAP.
  kxtest::WriteTextFile(sources + "/local.source", "[Data Source]\nDisplayName=On This Computer\n"
                                                   "[Mail Account]\nBackendName=maildir\n");
  kxtest::WriteTextFile(sources + "/id1.source",
                        "[Data Source]\nDisplayName=Ann\n[Mail Identity]\nAddress=ann@example.org\nName=Ann E\n"
                        "[Mail Submission]\nTransportUid=tr1\n");
  kxtest::WriteTextFile(sources + "/tr1.source", "[Mail Transport]\nBackendName=smtp\n[Authentication]\n"
                                                 "Host=smtp.example.org\nUser=ann\n");
  const auto accounts = KXReadEvolutionAccounts(config.Path());
  // Six source files give two accounts; the identity and the transport only add to the account
  // that points to them.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].Text("Account Name"), "Work");
  EXPECT_EQ(accounts[0].IncomingProtocol, 1);
  EXPECT_EQ(accounts[0].Text("IMAP Server"), "imap.example.org");
  EXPECT_EQ(accounts[0].Text("SMTP Email Address"), "ann@example.org");
  EXPECT_EQ(accounts[0].Text("SMTP Display Name"), "Ann E");
  EXPECT_EQ(accounts[0].Text("SMTP Server"), "smtp.example.org");
  // The account and its transport both log on as ann, hence 2, as for Bob in the Mozilla test.
  EXPECT_EQ(accounts[0].Integers.at("SMTP Use Sicily"), 2);
  EXPECT_EQ(accounts[1].Text("POP3 Server"), "pop.example.org");
  EXPECT_FALSE(accounts[1].Texts.count("SMTP Server"));
}

}  // namespace
