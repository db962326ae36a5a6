/*
 * Checks how desktop entry text is parsed into groups and keys, and how an Exec value is split
 * into arguments and built from them. Two layers of quoting meet here: String undoes the entry's
 * backslash escapes, then SplitDesktopExec handles quotes, percent codes and spaces. Writing runs
 * the other way, JoinDesktopExec before EscapeDesktopString.
 */
#include "lib/KXDesktopEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(KXDesktopEntry, ReadsGroupsKeysAndEscapes) {
  auto entry = TKXDesktopEntry::Parse(
      "# comment\r\n"
      "ignored=before any group\n"
      "[Desktop Entry]\r\n"
      "Type = Application\n"
      "Name=Mail\\sReader\\\\x\n"
      "Name[de]=Postleser\n"
      "Name=second value ignored\n"
      "MimeType=text/plain;x-scheme-handler/mailto; ;a\\;b;\n"
      "Hidden=true\n"
      "NoValue\n"
      "[Other Group]\n"
      "Name=other\n");
  EXPECT_TRUE(entry.HasGroup("Desktop Entry"));
  EXPECT_EQ(entry.String("Type"), "Application");
  EXPECT_EQ(entry.String("Name"), "Mail Reader\\x");
  EXPECT_EQ(entry.String("Name[de]"), "Postleser");
  EXPECT_EQ(entry.String("Name", "Other Group"), "other");
  EXPECT_FALSE(entry.HasKey("ignored"));
  EXPECT_FALSE(entry.HasKey("NoValue"));
  // The blank item is dropped, while \; keeps its semicolon inside an item.
  EXPECT_EQ(entry.List("MimeType"), (Args{"text/plain", "x-scheme-handler/mailto", "a;b"}));
  EXPECT_TRUE(entry.Bool("Hidden"));
  EXPECT_FALSE(entry.Bool("Missing"));
}

// A field code vanishes, and so does an argument left with nothing else: %u gives none, --x=%f
// gives --x=. A quoted empty string still counts as an argument.
TEST(KXDesktopEntry, SplitsExecWithoutFieldCodes) {
  struct Case {
    const char* exec;
    Args args;
  } cases[] = {
      {"mailer %u", {"mailer"}},
      {"mailer -compose %U --", {"mailer", "-compose", "--"}},
      {"/opt/Mail App/bin %F", {"/opt/Mail", "App/bin"}},
      {"\"/opt/Mail App/bin\" --x=%f", {"/opt/Mail App/bin", "--x="}},
      {"mailer %i %c %k", {"mailer"}},
      {"mailer 100%% \"50%%\"", {"mailer", "100%", "50%"}},
      {"\"a \\\"q\\\" \\$HOME \\`x\\` \\\\\"", {"a \"q\" $HOME `x` \\"}},
      {"mailer \"\"", {"mailer", ""}},
      {"  spaced   out  ", {"spaced", "out"}},
      {"$(rm -rf ~) ; `id` | x", {"$(rm", "-rf", "~)", ";", "`id`", "|", "x"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"trailing%", {"trailing"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::SplitDesktopExec(c.exec), c.args) << c.exec;
}

// What we write into an entry comes back as the same argument vector.
TEST(KXDesktopEntry, ExecRoundTrip) {
  const Args samples[] = {
      {"/usr/bin/tolvane-letterbell"},
      {"/home/user/My Programs/letter bell"},
      {"/tmp/we\"ird/$HOME/`id`/back\\slash/100%/tab\there"},
      {"/line\nbreak", "second arg", ""},
  };
  for (const auto& argv : samples) {
    std::string written = kx::EscapeDesktopString(kx::JoinDesktopExec(argv));
    // A raw newline in an argument would end the Exec line early.
    EXPECT_EQ(written.find('\n'), std::string::npos);
    auto entry = TKXDesktopEntry::Parse("[Desktop Entry]\nExec=" + written + "\n");
    EXPECT_EQ(kx::SplitDesktopExec(entry.String("Exec")), argv) << written;
  }
  EXPECT_EQ(kx::UnescapeDesktopString(kx::EscapeDesktopString(" lead")), " lead");
}

}  // namespace
