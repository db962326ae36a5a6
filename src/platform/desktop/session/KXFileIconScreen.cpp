// File icons from the desktop's icon theme, by the file's type (its content when the file is
// there, else its name).

#include <sys/stat.h>

#include <QGuiApplication>
#include <QIcon>
#include <QMimeDatabase>
#include <QPixmap>
#include <string>

#include "platform/desktop/KXDesktop.h"

namespace {

void FileIcon(const std::string& fileName, QIcon& icon, bool small) {
  QMimeDatabase mimes;
  QString path = QString::fromStdString(fileName);
  struct stat st {};
  QMimeType type = ::stat(fileName.c_str(), &st) == 0 ? mimes.mimeTypeForFile(path)
                                                      : mimes.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  QIcon found = QIcon::fromTheme(type.iconName());
  if (found.isNull()) found = QIcon::fromTheme(type.genericIconName());
  if (found.isNull()) return;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QIcon sized;
    sized.addPixmap(found.pixmap(small ? 16 : 32));
    if (!sized.isNull()) found = sized;
  }
  icon = found;
}

[[maybe_unused]] const bool installed = [] {
  kx::desktop::TheSession().FileIcon = &FileIcon;
  return true;
}();

}  // namespace
