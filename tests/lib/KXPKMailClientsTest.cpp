/*
 * Checks how mail programs are found, which one is the default, and how the chosen one or a custom
 * command line is started. The fixture builds a private tree of desktop entries and mimeapps.list
 * files and aims the XDG variables at it. TKXMailClients reads them when it is constructed, so a
 * test must write its entries first and create the object afterwards. Launch tests use small shell
 * scripts that record their arguments in a marker file, and the test polls for that file because
 * the program runs on its own.
 */
#include "lib/KXPKMailClients.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Points every XDG folder of this process at a private tree and puts them back afterwards.
class KXPKMailClientsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("mailclients-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* folder : {"home/applications", "sys1/applications", "sys2/applications", "config", "xdg", "bin"})
      fs::create_directories(root_ / folder);
    Set("XDG_DATA_HOME", root_ / "home");
    // Holds a relative path between the two real folders; the XDG rules say such entries are to be
    // ignored, and the folder after it must still be searched.
    Set("XDG_DATA_DIRS", (root_ / "sys1").string() + ":relative/ignored:" + (root_ / "sys2").string());
    Set("XDG_CONFIG_HOME", root_ / "config");
    Set("XDG_CONFIG_DIRS", root_ / "xdg");
    // Without a desktop name no desktop-specific mimeapps.list comes into play, so the result does
    // not depend on the session running the tests.
    Set("XDG_CURRENT_DESKTOP", "");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before is removed again and not left as an empty one.
      if (value.first)
        setenv(name.c_str(), value.second.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // With an error code remove_all does not throw, so trouble while deleting cannot end the
    // teardown with an exception.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void Set(const std::string& name, const fs::path& value) {
    // Only the first change of a variable saves the old value; a second Set in the same test would
    // otherwise save the test's own value as the original.
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The id may contain a folder, as in "kde/mailbox.desktop"; Write creates it. The keys land
  // directly below the group header, so each one needs its own line end.
  void Entry(const std::string& where, const std::string& id, const std::string& keys) {
    Write(root_ / where / "applications" / id, "[Desktop Entry]\nType=Application\n" + keys);
  }
  // A program that writes its arguments, one per line, to `marker`.
  std::string Recorder(const std::string& name, const fs::path& marker) {
    // The script writes to a ".part" file and then renames it. The marker thus appears complete in
    // one step, and a waiting test cannot read half of it.
    fs::path script = root_ / "bin" / name;
    fs::create_directories(script.parent_path());
    Write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".part'\nmv '" + marker.string() +
                      ".part' '" + marker.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  static std::string WaitForFile(const fs::path& path) {
    // Waits at most 600 times 50 ms, which is 30 seconds. If the file never comes, the stream
    // fails to open and the result is an empty string.
    for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  // Per variable: whether it was set at all, and its old text.
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

TEST_F(KXPKMailClientsTest, ListsMailtoHandlers) {
  const std::string mailto = "MimeType=text/html;x-scheme-handler/mailto;\n";
  Entry("sys2", "zeta.desktop", "Name=Zeta Mail\nExec=zeta -compose %u\n" + mailto);
  Entry("sys2", "alpha.desktop", "Name=Old Alpha\nExec=old-alpha\n" + mailto);
  Entry("home", "alpha.desktop", "Name=Alpha Mail\nExec=\"/opt/Alpha Mail/alpha\" %U\n" + mailto);  // the user's wins
  Entry("sys1", "blank.desktop", "Name=   \nExec=blank\n" + mailto);                                // blank name: dropped
  Entry("sys1", "nameless.desktop", "Exec=nameless\n" + mailto);                                    // no name: listed
  Entry("sys1", "hidden.desktop", "Name=Hidden\nHidden=true\nExec=hidden\n" + mailto);
  Entry("sys1", "browser.desktop", "Name=Browser\nExec=browser %u\nMimeType=text/html;\n");
  Entry("sys1", "kde/mailbox.desktop", "Name=Mailbox\n" + mailto);  // no Exec: listed, cannot start
  Entry("sys1", "link.desktop", "Name=Link\nExec=link\n");          // added by the user below
  Entry("sys1", "gone.desktop", "Name=Gone\nExec=gone\n" + mailto);  // removed by the user below
  Write(root_ / "config" / "mimeapps.list",
        "[Added Associations]\nx-scheme-handler/mailto=link.desktop;\n"
        "[Removed Associations]\nx-scheme-handler/mailto=gone.desktop;\n"
        "[Default Applications]\nx-scheme-handler/mailto=missing.desktop;ZETA.desktop;\n");

  TKXMailClients clients;
  // The order follows the entry ids, not the names: kde-mailbox.desktop sorts before link.desktop,
  // so "Mailbox" precedes "Link". Each line is the name, "=" and the command without its field
  // code; an entry without Exec has no "=" part, and one without a name shows its id.
  EXPECT_EQ(clients.Clients, (std::vector<std::string>{
                                 "Alpha Mail=\"/opt/Alpha Mail/alpha\"",
                                 "Mailbox",
                                 "Link=link",
                                 "nameless.desktop=nameless",
                                 "Zeta Mail=zeta -compose",
                             }));
  ASSERT_EQ(clients.Entries().size(), 5u);
  // A subfolder becomes part of the id, with the slash turned into a dash.
  EXPECT_EQ(clients.Entries()[1].Id, "kde-mailbox.desktop");
  // The parsed command has lost its quotes and %U, and the blank inside the path no longer splits
  // it.
  EXPECT_EQ(clients.Entries()[0].Command, (std::vector<std::string>{"/opt/Alpha Mail/alpha"}));
  // missing.desktop names no known entry and is passed over; ZETA.desktop then matches
  // zeta.desktop despite the different case, which is the fifth entry.
  EXPECT_EQ(clients.DefaultIndex, 4);
}

TEST_F(KXPKMailClientsTest, NoHandlersAndNoDefault) {
  TKXMailClients clients;
  EXPECT_TRUE(clients.Clients.empty());
  EXPECT_EQ(clients.DefaultIndex, -1);
  // An option of -1 means no stored choice. With an empty list there is no entry to fall back on,
  // so the result stays -1.
  EXPECT_EQ(clients.InitialClientIndex(-1), -1);
  bool reported = false;
  clients.OnError = [&](const std::string&) { reported = true; };
  clients.SetUseSystemClient(true);
  // Index 0 points past the end of the empty list, and Launch has to cope with that.
  clients.SetClientIndex(0);
  clients.Launch();  // starts nothing, reports nothing
  EXPECT_FALSE(reported);
}

// The default as the desktop's own tool sees it is the one we find.
TEST_F(KXPKMailClientsTest, DefaultAgreesWithGio) {
  if (system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  for (const char* name : {"first", "second", "third"}) {
    // Gio passes over entries whose program it cannot find, so real executables are needed, and
    // their folder is put on the PATH below.
    Recorder(name, root_ / "unused");
    Entry("home", std::string(name) + ".desktop",
          std::string("Name=") + name + "\nExec=" + name + " %u\nMimeType=x-scheme-handler/mailto;\n");
  }
  Write(root_ / "home" / "applications" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/mailto=third.desktop\n");
  // The list in the config folder outranks the one beside the entries, so "second" beats "third".
  // In id order it has index 1.
  Write(root_ / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/mailto=second.desktop;third.desktop\n");
  TKXMailClients clients;
  ASSERT_EQ(clients.DefaultIndex, 1);
  // PATH is changed only for this shell command; the test process keeps its own. Error output is
  // merged in so that a failure message shows it.
  std::string command = "PATH='" + (root_ / "bin").string() + "':$PATH gio mime x-scheme-handler/mailto 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  std::string out;
  while (fgets(line, sizeof line, pipe)) out += line;
  pclose(pipe);
  EXPECT_NE(out.find("second.desktop"), std::string::npos) << out;
}

TEST_F(KXPKMailClientsTest, InitialChoice) {
  for (const char* name : {"a", "b", "c"})
    Entry("home", std::string(name) + ".desktop",
          std::string("Name=") + name + "\nExec=" + name + "\nMimeType=x-scheme-handler/mailto;\n");
  struct Case {
    const char* defaultId;
    int option;
    int expected;
  } cases[] = {{"a.desktop", -1, 0}, {"c.desktop", -1, 2}, {"c.desktop", 1, 1}, {"", -1, 0}, {"c.desktop", 7, 7}};
  // A stored option other than -1 is taken as it is, even 7 with only three entries. With -1 the
  // default decides, so c.desktop gives 2, and without a default the first entry is chosen.
  for (const auto& c : cases) {
    // Rewritten before each object is made, because a finished object does not take up later
    // changes to the file.
    Write(root_ / "config" / "mimeapps.list", std::string("[Default Applications]\nx-scheme-handler/mailto=") + c.defaultId + "\n");
    TKXMailClients clients;
    EXPECT_EQ(clients.InitialClientIndex(c.option), c.expected) << c.defaultId << " " << c.option;
  }
}

TEST_F(KXPKMailClientsTest, LaunchesTheChosenProgramWithoutFieldCodes) {
  fs::path marker = root_ / "started";
  // The blank in the script's name makes the quotes around the Exec path necessary.
  std::string program = Recorder("My Mailer", marker);
  Entry("home", "mine.desktop",
        "Name=Mine\nExec=\"" + program + "\" --compose %u \"$(touch pwned)\"\nMimeType=x-scheme-handler/mailto;\n");
  TKXMailClients clients;
  ASSERT_EQ(clients.Clients.size(), 1u);
  clients.SetUseSystemClient(true);
  clients.SetClientIndex(0);
  clients.Launch();
  // %u disappears without leaving an empty argument, and the $(...) text arrives literally, which
  // shows that no shell interprets the command.
  EXPECT_EQ(WaitForFile(marker), "--compose\n$(touch pwned)\n");
  // A relative name, because a command run by a shell would create the file in the working
  // directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(KXPKMailClientsTest, CustomCommandLineErrors) {
  std::string picked = Recorder("Custom App", root_ / "picked");
  std::string quoted = Recorder("Quoted App", root_ / "quoted");
  fs::path plain = root_ / "bin" / "not-a-program";
  // Has neither the execute permission nor a valid program format, so the file is found but cannot
  // be started.
  Write(plain, "just text");
  struct Case {
    std::string commandLine;
    std::string error;
    // Stays empty for the cases that start nothing, and the wait is skipped for them.
    fs::path marker;  // written by a program that started
  } cases[] = {
      {(root_ / "no-such-folder" / "app").string(), "The specified path was not found.", {}},
      {(root_ / "bin" / "no-such-app").string(), "The specified file was not found.", {}},
      {"no-such-program-anywhere-4711 --x", "The specified file was not found.", {}},
      {plain.string(), "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).", {}},
      {"", "", {}},
      {picked, "", root_ / "picked"},  // a picked path with a blank, unquoted
      {"\"" + quoted + "\" one 'two three'", "", root_ / "quoted"},
  };
  // A new object and error list for each case, so a message from one cannot be counted for the
  // next. The picked path is unquoted, but the whole text names an existing file, so it must not
  // be cut at the blank.
  for (const auto& c : cases) {
    TKXMailClients clients;
    std::vector<std::string> errors;
    clients.OnError = [&](const std::string& line) { errors.push_back(line); };
    clients.SetUseSystemClient(false);
    clients.SetCustomApp(c.commandLine);
    clients.Launch();
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.commandLine << ": " << (errors.empty() ? "" : errors[0]);
    } else {
      // Comparing the whole list also demands that the error is reported exactly once.
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.commandLine;
    }
    if (!c.marker.empty()) {
      // Launch returning without an error does not prove a start; the marker does. Even without
      // arguments the script's printf writes one line end, so the file is never empty.
      EXPECT_FALSE(WaitForFile(c.marker).empty()) << c.commandLine;
    }
  }
  // The double quotes hold the program path together and the single quotes hold "two three"
  // together, so the program receives two arguments.
  EXPECT_EQ(WaitForFile(root_ / "quoted"), "one\ntwo three\n");
}

}  // namespace
