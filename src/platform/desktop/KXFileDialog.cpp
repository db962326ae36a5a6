/*
 * Asks for one file name and logs each request together with its answer. The two getters fill a
 * request and hand it to one shared routine, which takes the answer from a scripted queue in test
 * mode and otherwise from a modal Qt dialog. Log and queue sit in one state behind one mutex; the
 * queue is read only in test mode. An empty string means that no file was chosen.
 */
#include "platform/desktop/KXFileDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QString>

#include <deque>
#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<TKXFileDialogRequest> asked;
  std::deque<std::string> answers;
};

State& St() {
  static State state;
  return state;
}

std::string WithSuffix(std::string fileName, const std::string& suffix) {
  // An empty name is a cancel and must stay empty, or it would turn into ".html". With "html",
  // "report" becomes "report.html", while "report.txt" and "v1.2" stay as they are, because Qt
  // takes the text after the last dot as the suffix.
  if (fileName.empty() || suffix.empty()) return fileName;
  if (QFileInfo(QString::fromStdString(fileName)).suffix().isEmpty()) fileName += "." + suffix;
  return fileName;
}

std::string Ask(TKXFileDialogRequest request, QWidget* owner) {
  if (kx::desktop::TestMode()) {
    std::lock_guard<std::mutex> lock(St().mutex);
    if (!St().answers.empty()) {
      request.Answer = St().answers.front();
      St().answers.pop_front();
    }
    // Scripted answers skip the dialog, so the suffix that Qt would add through setDefaultSuffix
    // is added here by hand.
    if (request.Save) request.Answer = WithSuffix(request.Answer, request.DefaultSuffix);
    St().asked.push_back(request);
    return request.Answer;
  }
  // Widgets need a QApplication. Without one no dialog opens, the answer stays empty, and the
  // request is still logged below.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    QFileDialog dialog(owner, QString::fromStdString(request.Caption), QString::fromStdString(request.FileName),
                       QString::fromStdString(request.Filter));
    dialog.setAcceptMode(request.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!request.DefaultSuffix.empty()) dialog.setDefaultSuffix(QString::fromStdString(request.DefaultSuffix));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      request.Answer = dialog.selectedFiles().front().toStdString();
  }
  // Locked only once the dialog has closed: exec() runs an event loop, and code called from it
  // that uses this state would deadlock on a mutex already held. Requests are therefore logged in
  // the order they finish.
  std::lock_guard<std::mutex> lock(St().mutex);
  St().asked.push_back(request);
  return request.Answer;
}

}  // namespace

std::string TKXFileDialog::GetSaveFileName(const std::string& caption, const std::string& fileName,
                                           const std::string& filter, const std::string& defaultSuffix,
                                           QWidget* owner) {
  TKXFileDialogRequest request;
  request.Save = true;
  request.Caption = caption;
  request.FileName = fileName;
  request.Filter = filter;
  request.DefaultSuffix = defaultSuffix;
  return Ask(std::move(request), owner);
}

std::string TKXFileDialog::GetOpenFileName(const std::string& caption, const std::string& fileName,
                                           const std::string& filter, QWidget* owner) {
  TKXFileDialogRequest request;
  request.Save = false;
  request.Caption = caption;
  request.FileName = fileName;
  request.Filter = filter;
  // DefaultSuffix stays empty here, so the name of a file to open is never extended.
  return Ask(std::move(request), owner);
}

std::vector<TKXFileDialogRequest> TKXFileDialog::Asked() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().asked;
}

void TKXFileDialog::ClearAsked() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().asked.clear();
}

void TKXFileDialog::QueueAnswer(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.push_back(fileName);
}

void TKXFileDialog::ClearAnswers() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.clear();
}
