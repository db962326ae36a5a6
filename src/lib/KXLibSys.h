#pragma once
// Operating-system services the engine and the windows share: the single-instance guard,
// the private temporary folder and its files, file sizes, file icons, version texts and
// safe file names.
//
// Single instance: the first instance holds an exclusive lock on a lock file in the
// user's private runtime folder for as long as it runs (the kernel lets it go however the
// process ends) and listens on a local socket beside it. A second start finds the lock
// taken, asks the first instance through the socket to bring its window forward, and ends
// with exit status 0 before it opens any data file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QIcon;

class TKXLibSys {
 public:
  // With a non-empty name, runs the single-instance guard under that name; in a second
  // instance the constructor never returns (the process ends with status 0).
  explicit TKXLibSys(const std::string& name = "");
  ~TKXLibSys();
  TKXLibSys(const TKXLibSys&) = delete;
  TKXLibSys& operator=(const TKXLibSys&) = delete;

  // The guard itself: true when this process is the first instance (and now holds the
  // guard), false when another instance holds it (which has then been asked to come
  // forward). Needs the Qt application object of the process.
  bool CheckSingleInstance(const std::string& name);

  // What the first instance does when a later start asks for it: restore and raise the
  // main window. A request that comes before a handler is set is kept and delivered when
  // the handler is set. Runs on the thread that created this object.
  void SetOnActivate(std::function<void()> handler);

  // The private temporary folder, ending with "/".
  static std::string GetTempFolder();
  // Creates a new, empty, uniquely named file "KXT......" in the temporary folder and
  // answers its full name.
  static std::string MakeTempFileName();

  // The file's size in unit 0 bytes, 1 kilobytes, 2 megabytes, 3 gigabytes, rounded to
  // four decimals (fixed point); another unit, or a file that cannot be read, gives 0.
  static double GetFileSizeInUnit(const std::string& fileName, int unit);

  // Sets `icon` to the desktop's icon for the file's type (the small size when `small`).
  // A file that does not exist is judged by its extension. When the desktop knows no
  // icon for it, or the program has no windows, `icon` is left as it was.
  static void GetFileIcon(const std::string& fileName, QIcon& icon, bool small);

  // Kind 0 the file version, kind 1 the product version of the file; "Version Unknown"
  // for a file that carries none (only this program's own file carries version texts
  // here); an empty text for any other kind.
  static std::string GetFileVersionText(const std::string& fileName, int kind);

  // A name usable as a file name: "\ / : * ? " < > |" and control characters become
  // "_", and the name is cut to at most maxLength bytes (never more than 255, never in
  // the middle of a UTF-8 character) keeping its extension. "", "." and ".." never come
  // back, since joined to a folder they would name a folder.
  static std::string SafeFileName(std::string_view name, size_t maxLength);

 private:
  struct Guard;
  std::unique_ptr<Guard> guard_;
};
