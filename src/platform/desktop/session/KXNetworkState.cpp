// Whether the network is up, as the system's network information tells it: the desktop's
// network service when it runs, else any backend that can tell reachability.

#include <QCoreApplication>
#include <QNetworkInformation>
#include <cstdint>

#include "platform/desktop/KXDesktop.h"

namespace {

// Loaded once.
QNetworkInformation* NetworkInformation() {
  if (!QCoreApplication::instance()) return nullptr;
  if (!QNetworkInformation::instance())
    if (!QNetworkInformation::loadDefaultBackend())
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  QNetworkInformation* info = QNetworkInformation::instance();
  if (info && !info->supports(QNetworkInformation::Feature::Reachability)) return nullptr;
  return info;
}

bool NetworkState(std::uint8_t& state) {
  QNetworkInformation* info = NetworkInformation();
  if (!info) return false;
  switch (info->reachability()) {
    case QNetworkInformation::Reachability::Disconnected: state = 1; break;
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online: state = 0; break;
    default: state = 2;
  }
  return true;
}

[[maybe_unused]] const bool installed = [] {
  kx::desktop::TheSession().NetworkState = &NetworkState;
  return true;
}();

}  // namespace
