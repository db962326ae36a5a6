// letterbell-screenshot OUT.png [VIEWER.png [STATISTICS.png]]
//
// The README's pictures of the main window, (with VIEWER.png) of the message viewer
// showing the first sample message with its two attachments and (with STATISTICS.png) of
// the Statistics window after a check: starts a private dovecot (the test fixture) with a
// small sample mailbox, makes a data folder with one account on it and a few list entries,
// and has `letterbell-probe ui --check --shot` check the mailbox through the main window and
// write the window as the program draws it. Nothing leaves 127.0.0.1.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXRegistry.h"

using namespace kxtest;

namespace {

// The path is joined from adjacent literals at compile time, so LETTERBELL_BINARY_DIR has to be
// defined as a string literal.
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

// Builds a plain message with CRLF line ends. `n` makes the Message-ID unique and sets the minute,
// 10 + n, so n = 1 gives 09:11 and n must stay below 50 for a valid time. Each step of `kilobytes`
// adds 16 body lines of 42 or 43 bytes, about 680 bytes.
std::string Message(int n, const std::string& from, const std::string& subject, int kilobytes = 2) {
  std::string body;
  for (int i = 0; i < kilobytes * 16; ++i) body += "Sample text of the message body, line " + std::to_string(i) + ".\r\n";
  return "Received: from relay.example (relay.example [10.1.2.3]) by mx.example; Fri, 4 Dec 2026 09:" +
         std::to_string(10 + n) + ":00 +0000\r\n"
         "Message-ID: <" + std::to_string(n) + ".sample@example>\r\n"
         "From: " + from + "\r\n"
         "To: Robin <robin@home.example>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Fri, 4 Dec 2026 09:" + std::to_string(10 + n) + ":00 +0000\r\n"
         "\r\n" + body;
}

// The first sample: a short note with two pictures attached.
std::string WithPhotos(const std::string& head) {
  // 40 * 1024 / 57 is 718 in integer division, so the attachment data is one line of 64 base64
  // characters repeated 718 times. Only its name, type and size matter here.
  std::string photo;
  for (int i = 0; i < 40 * 1024 / 57; ++i) photo += "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoH\r\n";
  // Keeps the headers up to and including the line end of the last one, but drops the blank line
  // and the old body, so the MIME headers can follow directly. `head` must contain a blank line,
  // as what Message returns does.
  const std::string cut = head.substr(0, head.find("\r\n\r\n") + 2);
  return cut +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"sample\"\r\n\r\n"
         "--sample\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Hi Robin,\r\n\r\nhere are the two best pictures from Saturday at the lake.\r\n"
         "The rest are on the shared album <https://photos.example/lake>.\r\n\r\nSee you soon,\r\nAlex\r\n"
         "--sample\r\nContent-Type: image/jpeg; name=\"beach.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"beach.jpg\"\r\n\r\n" + photo +
         "--sample\r\nContent-Type: image/jpeg; name=\"picnic.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"picnic.jpg\"\r\n\r\n" + photo + photo.substr(0, photo.size() / 3) +
         "--sample--\r\n";
}

}  // namespace

// Exit status 2 means wrong arguments, 1 a failure reported on stderr, 0 that the requested
// pictures were made.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: letterbell-screenshot OUT.png [VIEWER.png [STATISTICS.png]]\n");
    return 2;
  }
  try {
    // Declared before the server and the paths built from it, so it is destroyed after them, also
    // when an exception leaves the block.
    TempDir dir("letterbell-screenshot");
    // Covers the registry use of this process only. The probe processes get their own folder
    // through LETTERBELL_CONFIG_HOME in `env`.
    kx::SetRegistryFile(dir.File("registry.txt"));
    TestDovecot dovecot;
    dovecot.AddUser("robin", "robin-pw");
    const std::vector<std::pair<std::string, std::string>> mails = {
        {"Alex Morgan <alex@friends.example>", "Photos from the weekend"},
        {"Prize Desk <winner@lottery.example>", "You have WON 1,000,000 - claim today"},
        {"Team Calendar <calendar@work.example>", "Meeting moved to Thursday"},
        {"Cheap Meds <offers@bulk-pharma.example>", "Best prices, no prescription"},
        {"Sam Lee <sam@friends.example>", "Re: dinner on Friday?"},
        {"Newsletter <news@gardening.example>", "December planting tips"},
        {"Security Team <alert@bank-login.example>", "Verify your account now"},
        {"Library <notices@city-library.example>", "Your reservation is ready"},
    };
    int n = 1;
    for (const auto& [from, subject] : mails) {
      // n % 4 + 1 varies the sizes: the messages get 2, 3, 4, 1, 2, 3, 4 and 1 units of body text.
      // The first one's body is then replaced by the note with pictures.
      const std::string message = Message(n, from, subject, n % 4 + 1);
      dovecot.AddMessage("robin", "INBOX", n == 1 ? WithPhotos(message) : message);
      ++n;
    }
    dovecot.Start();

    const std::string data = dir.File("data");
    const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + dir.File("config"), "QT_QPA_PLATFORM=offscreen"};
    // The password goes in through standard input, so it doesn't appear among the process
    // arguments. The port is known only from the running server, so this has to follow Start.
    RunChecked({kProbe, "account", "add", "--data", data, "--name", "Home", "--email", "robin@home.example",
                "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(dovecot.Pop3Port()), "--user",
                "robin", "--password-stdin", "--managed"},
               "robin-pw\n", env);
    {
      // The block ends the life of `lists` before the probe processes below open the same data
      // folder.
      TdmAntiSpam lists(data + "/");
      lists.AddEmail("alex@friends.example", "Alex Morgan", true);
      lists.AddEmail("winner@lottery.example", "Prize Desk", false);
      // `state` is assigned anew before every call, even where the value stays the same, so no
      // call depends on what the one before left in the variable.
      std::uint8_t state = dsFriend;
      lists.SetDomainState("friends.example", state);
      state = dsBlacklisted;
      lists.SetDomainState("bulk-pharma.example", state);
      state = dsBlacklisted;
      lists.SetDomainState("bank-login.example", state);
      // The restriction to entries in use is lifted first so that emptying the table reaches the
      // others as well. With no entries left, the check has no outside list server to ask.
      lists.RestrictRBLToInUse(false);
      lists.cdsRBL.EmptyDataSet();
      lists.CloseTables();
    }
    // Each picture comes from a probe process of its own on the same data folder, so the later
    // ones start with what the earlier checks stored there.
    RunChecked({kProbe, "ui", "--data", data, "--assume-online", "--check", "--shot", argv[1]}, {}, env);
    std::printf("wrote %s\n", argv[1]);
    if (argc >= 3) {
      // viewer:1 opens the row with MailID 1, which is meant to be the first message added, the
      // one with the attachments. The order of `mails` therefore matters.
      RunChecked({kProbe, "ui", "--data", data, "--assume-online", "--check", "--window", "viewer:1", "--shot", argv[2]},
                 {}, env);
      std::printf("wrote %s\n", argv[2]);
    }
    if (argc >= 4) {
      RunChecked({kProbe, "ui", "--data", data, "--window", "statistics", "--assume-online", "--check", "--shot",
                  argv[3]},
                 {}, env);
      std::printf("wrote %s\n", argv[3]);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "letterbell-screenshot: %s\n", e.what());
    return 1;
  }
}
