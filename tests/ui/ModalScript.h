#pragma once
// Drives modal dialogs in window tests: each step runs on the next modal dialog of type D
// that the code under test shows (exec), in order. A dialog still open 30 seconds after the
// script began is rejected, so that a script that does not match fails instead of hanging.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

namespace kxtest::uitest {

template <class D>
class ModalScript {
 public:
  explicit ModalScript(std::vector<std::function<void(D*)>> steps) : steps_(steps.begin(), steps.end()) {
    clock_.start();
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  bool Done() const { return steps_.empty(); }

 private:
  void Tick() {
    auto* modal = qobject_cast<D*>(QApplication::activeModalWidget());
    if (clock_.elapsed() > 30000) {
      if (auto* stuck = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "a dialog stayed open: " << stuck->windowTitle().toStdString();
        stuck->reject();
      }
      timer_.stop();
      return;
    }
    if (!modal || steps_.empty()) {
      if (modal == nullptr) handled_ = nullptr;
      return;
    }
    if (handled_ == modal) return;
    handled_ = modal;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    QPointer<D> guard(modal);
    step(modal);
    if (!guard || !guard->isVisible()) handled_ = nullptr;
    if (steps_.empty()) timer_.stop();
  }

  std::deque<std::function<void(D*)>> steps_;
  QPointer<D> handled_;
  QTimer timer_;
  QElapsedTimer clock_;
};

}  // namespace kxtest::uitest
