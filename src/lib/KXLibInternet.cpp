#include "lib/KXLibInternet.h"

#include <QCoreApplication>
#include <QNetworkInformation>
#include <mutex>

namespace {

std::mutex& SourceLock() {
  static std::mutex lock;
  return lock;
}

std::function<std::uint8_t()>& Source() {
  static std::function<std::uint8_t()> source;
  return source;
}

// The system's network information, loaded once: the desktop's network service when it
// runs, else any backend that can tell reachability.
QNetworkInformation* NetworkInformation() {
  if (!QCoreApplication::instance()) return nullptr;
  if (!QNetworkInformation::instance())
    if (!QNetworkInformation::loadDefaultBackend())
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  QNetworkInformation* info = QNetworkInformation::instance();
  if (info && !info->supports(QNetworkInformation::Feature::Reachability)) return nullptr;
  return info;
}

bool HasSource() {
  std::lock_guard guard(SourceLock());
  return static_cast<bool>(Source());
}

}  // namespace

void TKXLibInternet::SetStateSource(std::function<std::uint8_t()> source) {
  std::lock_guard guard(SourceLock());
  Source() = std::move(source);
}

int TKXLibInternet::GetInternetLevel() {
  if (HasSource()) return 5;
  return NetworkInformation() ? 5 : -1;
}

std::uint8_t TKXLibInternet::GetConnectedState() {
  {
    std::lock_guard guard(SourceLock());
    if (Source()) return Source()();
  }
  if (GetInternetLevel() < 4) return 2;
  switch (NetworkInformation()->reachability()) {
    case QNetworkInformation::Reachability::Disconnected: return 1;
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online: return 0;
    default: return 2;
  }
}

std::uint8_t TKXLibInternet::TryAutodial() { return GetInternetLevel() < 4 ? 2 : 1; }

std::uint8_t TKXLibInternet::EnsureOnline() {
  std::uint8_t state = GetConnectedState();
  if (state != 1) return state;
  switch (TryAutodial()) {
    case 0: return GetConnectedState();
    case 1: return 1;
    default: return 2;
  }
}
