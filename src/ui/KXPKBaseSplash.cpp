/*
 * Draws the start-up picture in code, shows it in a frameless window in the middle of the primary
 * screen and takes it down from a repeating timer. The constructor starts the timer, but ticks
 * arrive only once an event loop runs, which is why ShowAtOnce paints without waiting for it. Tick
 * sees the main window through a guarded pointer, so a window destroyed meanwhile counts as not
 * visible.
 */
#include "ui/KXPKBaseSplash.h"

#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataFile.h"

namespace {

QPixmap SplashPicture(const QFont& base) {
  QPixmap picture(420, 220);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, picture.height());
  gradient.setColorAt(0, QColor(33, 66, 132));
  gradient.setColorAt(1, QColor(211, 219, 239));
  painter.fillRect(picture.rect(), gradient);
  painter.setPen(QColor(20, 40, 90));
  // An outline drawn with a one-pixel pen reaches one pixel beyond the rectangle's size, hence the
  // shrinking by one: in the 420 by 220 picture the right edge lands on column 419, the last one.
  painter.drawRect(picture.rect().adjusted(0, 0, -1, -1));
  QFont font = base;
  font.setBold(true);
  font.setPointSize(22);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(picture.rect().adjusted(0, 0, 0, -40), Qt::AlignCenter, QString::fromUtf8("Tolvane\u00AE Letterbell"));
  font.setBold(false);
  font.setPointSize(10);
  painter.setFont(font);
  painter.setPen(QColor(20, 40, 90));
  painter.drawText(picture.rect().adjusted(0, 0, 0, -16), Qt::AlignHCenter | Qt::AlignBottom, "Loading...");
  return picture;
}

}  // namespace

TfrmPKBaseSpalsh::TfrmPKBaseSpalsh() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName("frmPKUISplash");
  setWindowTitle(kx::kAppTitle);
  setAttribute(Qt::WA_DeleteOnClose);
  // Evaluated at tick time, so settings created after the splash still count; without settings the
  // answer is no.
  StartMinimized = [] { return AppSettings && AppSettings->GeneralStartMinimized; };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* picture = new QLabel(this);
  picture->setObjectName("imgSplash");
  picture->setPixmap(SplashPicture(font()));
  layout->addWidget(picture);
  setFixedSize(picture->pixmap().size());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }

  timSplash_ = new QTimer(this);
  timSplash_->setObjectName("timSplash");
  timSplash_->setInterval(kTickMs);
  connect(timSplash_, &QTimer::timeout, this, &TfrmPKBaseSpalsh::Tick);
  timSplash_->start();
}

void TfrmPKBaseSpalsh::ShowAtOnce() {
  show();
  raise();
  // Paint now: the main window's creation keeps the event loop away for a while.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  repaint();
}

void TfrmPKBaseSpalsh::Tick() {
  if (closing_) return;
  if (readyToClose_) {
    closing_ = true;
    timSplash_->stop();
    close();
    return;
  }
  readyToClose_ = (mainWindow_ && mainWindow_->isVisible()) || (StartMinimized && StartMinimized());
}
