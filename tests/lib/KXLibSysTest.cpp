/*
 * Checks the system helpers: file names, temp files, sizes, version texts, icons and the
 * single-instance guard. Each test gets its own folder, with the helpers' temp folder redirected
 * into it. The guard tests need real processes, so they start a probe program that inherits the
 * same temp folder through its environment and thereby meets the same socket. The probe reports
 * its progress as lines on standard output, which the tests wait for while the Qt event loop keeps
 * running.
 */
#include "lib/KXLibSys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <filesystem>
#include <fstream>

#include "platform/KXTempDir.h"

namespace fs = std::filesystem;

namespace {

// Found through the build directory set at compile time, so the probe has to be built before these
// tests run.
const QString kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

// Creates the one QGuiApplication on first use and hands out the same object afterwards. argc and
// argv are static because Qt keeps referring to them.
QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "KXLibSysTest";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

class KXLibSysTest : public testing::Test {
 protected:
  void SetUp() override {
    App();
    root_ = fs::path(testing::TempDir()) / ("libsys-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    temp_ = (root_ / "tmp").string();
    ::mkdir(temp_.c_str(), 0700);
    kx::SetTempFolderOverride(temp_);
  }
  void TearDown() override {
    kx::SetTempFolderOverride("");
    fs::remove_all(root_);
  }

  void WriteBytes(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }

  // The fixture owns the process through processes_; callers only borrow the pointer. The temp
  // folder is passed in the environment, because the override set in SetUp holds for this process
  // alone.
  QProcess* StartInstance(const std::string& name, QStringList extra = {}) {
    auto* process = new QProcess();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LETTERBELL_TEMP_DIR", QString::fromStdString(temp_));
    process->setProcessEnvironment(env);
    process->start(kProbe, QStringList{"instance", QString::fromStdString(name)} + extra);
    EXPECT_TRUE(process->waitForStarted(5000));
    processes_.emplace_back(process);
    return process;
  }

  // Reads the process's lines until `line` comes or the time is up, keeping the loop running.
  bool WaitForLine(QProcess* process, const QByteArray& line, int ms = 10000) {
    // Lines that do not match are consumed and dropped, so lines must be awaited in the order they
    // are printed. The waits are only 50 ms long so that events of this process are handled in
    // between. trimmed() removes the line end before the comparison.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
      if (process->canReadLine()) {
        if (process->readLine().trimmed() == line) return true;
        continue;
      }
      process->waitForReadyRead(50);
      QCoreApplication::processEvents();
    }
    return false;
  }

  fs::path root_;
  std::string temp_;
  // Destroyed with the fixture, after TearDown; the QProcess destructor kills a program that is
  // still running, so a failed test leaves none behind.
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(KXLibSysTest, SafeFileName) {
  // With 300 characters plus ".txt" and a limit of 200, the extension keeps its 4 bytes and the
  // stem is cut to 196. A limit of 1000 is lowered to 255, which leaves 251 for the stem. An
  // extension of 300 characters cannot be kept, so that name is simply cut at 200.
  const std::string longSubject(300, 's');
  struct Case {
    std::string name;
    size_t maxLength;
    std::string expected;
  } cases[] = {
      {"Re: who? me.txt", 200, "Re_ who_ me.txt"},
      {"a\\b/c:d*e?f\"g<h>i|j.txt", 200, "a_b_c_d_e_f_g_h_i_j.txt"},
      {"tab\there\nnew\x7f" ".txt", 200, "tab_here_new_.txt"},
      {longSubject + ".txt", 200, std::string(196, 's') + ".txt"},
      {"no point at all " + longSubject, 200, ("no point at all " + longSubject).substr(0, 200)},
      {"folder.d/name", 200, "folder.d_name"},         // a point before a separator is no extension
      {"C:\\mail.box\\x", 200, "C__mail.box_x"},
      {"ends with.", 200, "ends with."},
      {std::string(400, 'n') + ".txt", 1000, std::string(251, 'n') + ".txt"},  // never past 255 bytes
      {"x." + std::string(300, 'e'), 200, ("x." + std::string(300, 'e')).substr(0, 200)},
      {"..", 200, "__"},
      {".", 200, "_"},
      {"", 200, "_"},
      {"../../etc/passwd", 200, ".._.._etc_passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(TKXLibSys::SafeFileName(c.name, c.maxLength), c.expected) << c.name;

  // A cut never splits a UTF-8 character: "ä" is two bytes.
  std::string umlauts;
  // The stem is 300 bytes long. A limit of 200 leaves 196 bytes, exactly 98 characters; 201 leaves
  // 197, which would end in half a character, so the cut moves back to 196 and both limits give
  // the same name.
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(TKXLibSys::SafeFileName(umlauts + ".txt", 200), umlauts.substr(0, 196) + ".txt");
  EXPECT_EQ(TKXLibSys::SafeFileName(umlauts + ".txt", 201), umlauts.substr(0, 196) + ".txt");
}

TEST_F(KXLibSysTest, TempFolderAndFiles) {
  // The folder comes back with a closing slash although the override was set without one, so
  // callers can append a name directly.
  EXPECT_EQ(TKXLibSys::GetTempFolder(), temp_ + "/");
  std::string a = TKXLibSys::MakeTempFileName();
  std::string b = TKXLibSys::MakeTempFileName();
  EXPECT_NE(a, b);
  // The names belong to files that already exist, empty and readable by the owner only. Creating
  // the file is what reserves the name.
  for (const auto& file : {a, b}) {
    EXPECT_EQ(file.rfind(temp_ + "/KXT", 0), 0u) << file;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(KXLibSysTest, FileSizeInUnit) {
  std::string file = (root_ / "sized").string();
  WriteBytes(file, 1536);
  struct Case {
    int unit;
    double expected;
  } cases[] = {{0, 1536}, {1, 1.5}, {2, 0.0015}, {3, 0}, {4, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(TKXLibSys::GetFileSizeInUnit(file, c.unit), c.expected) << c.unit;
  EXPECT_EQ(TKXLibSys::GetFileSizeInUnit((root_ / "missing").string(), 0), 0);
}

TEST_F(KXLibSysTest, VersionTexts) {
  // /proc/self/exe is a link to the running program; canonical() turns it into the real path
  // before the version is asked for.
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::string version = TKXLibSys::GetFileVersionText(self, 0);
  // Three points mean four parts. The numbers themselves are left open, so a new version does not
  // break the test.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(TKXLibSys::GetFileVersionText(self, 1), version);
  EXPECT_EQ(TKXLibSys::GetFileVersionText(self, 2), "");
  std::string other = (root_ / "other").string();
  WriteBytes(other, 10);
  EXPECT_EQ(TKXLibSys::GetFileVersionText(other, 0), "Version Unknown");
  EXPECT_EQ(TKXLibSys::GetFileVersionText((root_ / "missing").string(), 0), "Version Unknown");
}

// A small icon theme of our own, so the answer does not depend on the machine's themes.
TEST_F(KXLibSysTest, FileIconFromTheType) {
  fs::path theme = root_ / "icons" / "probe";
  fs::create_directories(theme / "16");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=probe\nDirectories=16\n\n[16]\nSize=16\nType=Fixed\n";
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  ASSERT_TRUE(image.save(QString::fromStdString((theme / "16" / "text-plain.png").string())));
  // Theme path and theme name are global to the application, so both are saved here and put back
  // at the end for later tests.
  const QStringList oldPaths = QIcon::themeSearchPaths();
  const QString oldTheme = QIcon::themeName();
  QIcon::setThemeSearchPaths({QString::fromStdString((root_ / "icons").string())});
  QIcon::setThemeName("probe");

  QIcon icon;
  // The file does not exist, so only the name can decide: .txt leads to text/plain, whose theme
  // icon is text-plain.
  TKXLibSys::GetFileIcon((root_ / "not-saved-anywhere.txt").string(), icon, true);  // judged by its extension
  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes().value(0), QSize(16, 16));

  QIcon kept = icon;
  TKXLibSys::GetFileIcon((root_ / "archive.zzqq").string(), kept, false);  // nothing known: left as it was
  // Copies of a QIcon share the cache key until one is changed, so equal keys show that the icon
  // was not replaced by another or by an empty one.
  EXPECT_EQ(kept.cacheKey(), icon.cacheKey());

  QIcon::setThemeSearchPaths(oldPaths);
  QIcon::setThemeName(oldTheme);
}

// Plays out the normal case with three processes. The test must see "first" before starting the
// second, or the two could race for the role.
TEST_F(KXLibSysTest, SecondStartAsksTheFirstAndEnds) {
  const std::string name = "LETTERBELL-TEST-" + std::to_string(::getpid());
  QProcess* first = StartInstance(name);
  ASSERT_TRUE(WaitForLine(first, "first"));

  QProcess* second = StartInstance(name);
  ASSERT_TRUE(second->waitForFinished(10000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(second->readAllStandardOutput(), "");  // ended inside the guard
  EXPECT_TRUE(WaitForLine(first, "activated"));

  // However the first instance ends, the next start is a first instance again.
  first->kill();
  // kill() gives the first process no chance to tidy up, so whatever it left in the temp folder
  // must not stop the third start from taking over.
  first->waitForFinished(5000);
  QProcess* third = StartInstance(name);
  EXPECT_TRUE(WaitForLine(third, "first"));
  // Closing its standard input is how the probe is told to end by itself.
  third->closeWriteChannel();
  EXPECT_TRUE(third->waitForFinished(10000));
}

// A request that arrives before the window's handler is set is delivered when it is set.
TEST_F(KXLibSysTest, ActivationBeforeHandlerIsKept) {
  const std::string name = "LETTERBELL-TEST-IN-" + std::to_string(::getpid());
  TKXLibSys guard;
  // Here the test process itself is the first instance, so that it controls when the handler is
  // set.
  ASSERT_TRUE(guard.CheckSingleInstance(name));
  QProcess* second = StartInstance(name);
  QDeadlineTimer deadline(10000);
  // The guard answers from this process's event loop, so events must be handled while the second
  // start is running; waiting for it alone would leave the request unanswered.
  while (second->state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    second->waitForFinished(20);
  }
  EXPECT_EQ(second->exitCode(), 0);
  // A few more rounds let a request that is still queued reach the guard while it has no handler.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  int activations = 0;
  guard.SetOnActivate([&] { ++activations; });
  // No events are handled between setting the handler and this check, so the kept request must be
  // delivered inside SetOnActivate itself, and only once.
  EXPECT_EQ(activations, 1);

  // Only the one request is understood; other talk on the socket changes nothing.
  auto say = [&](const QByteArray& text) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(temp_ + "/" + name + ".sock"));
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(text);
    socket.flush();
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  // Each call opens a fresh connection, so a line that is not understood cannot affect the next
  // one. The count stays at 1 here and rises to 2 with the real request.
  say("hello there, anything\n");
  EXPECT_EQ(activations, 1);
  say("activate\n");
  EXPECT_EQ(activations, 2);
}

}  // namespace
