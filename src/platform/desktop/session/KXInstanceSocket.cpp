// The single-instance socket: the first instance listens on a local socket beside its lock
// file, and a later start asks it there to bring its window forward.

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/KXDesktop.h"

namespace {

// What a later start sends to the first instance.
constexpr char kActivateRequest[] = "activate\n";

std::shared_ptr<void> ListenForStarts(const std::string& socketPath, std::function<void()> onActivate) {
  const QString path = QString::fromStdString(socketPath);
  // A socket file left by an instance that was killed: the caller holds the lock, so it is dead.
  QLocalServer::removeServer(path);
  auto server = std::make_shared<QLocalServer>();  // closing it removes the socket file
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) return server;  // still the only instance; later starts just end
  QLocalServer* listening = server.get();
  QObject::connect(listening, &QLocalServer::newConnection, listening, [listening, onActivate] {
    while (QLocalSocket* peer = listening->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      auto read = [peer, onActivate] {
        // Only the fixed request is understood; anything else is dropped unanswered.
        QByteArray data = peer->peek(sizeof kActivateRequest);
        if (data.size() < static_cast<int>(sizeof kActivateRequest - 1)) return;
        bool known = data.startsWith(kActivateRequest);
        peer->readAll();
        peer->disconnectFromServer();
        if (known) onActivate();
      };
      QObject::connect(peer, &QLocalSocket::readyRead, peer, read);
      if (peer->bytesAvailable() > 0) read();
    }
  });
  return server;
}

void AskFirstInstance(const std::string& socketPath) {
  // The first instance may have taken the lock a moment ago and not yet be listening, so
  // it gets a few seconds to answer.
  QLocalSocket socket;
  for (int attempt = 0; attempt < 30; ++attempt) {
    socket.connectToServer(QString::fromStdString(socketPath));
    if (socket.waitForConnected(200)) {
      socket.write(kActivateRequest, sizeof kActivateRequest - 1);
      socket.waitForBytesWritten(1000);
      socket.waitForDisconnected(1000);
      return;
    }
    socket.abort();
    QThread::msleep(100);
  }
}

[[maybe_unused]] const bool installed = [] {
  kx::desktop::Session& session = kx::desktop::TheSession();
  session.ListenForStarts = &ListenForStarts;
  session.AskFirstInstance = &AskFirstInstance;
  return true;
}();

}  // namespace
