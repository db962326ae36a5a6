#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build Tolvane Letterbell and run its tests.
# Only packages that are missing are installed; nothing is installed when all are present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-charts-dev libqt6opengl6-dev libgl-dev libxkbcommon-dev
  libssl-dev libexpat1-dev libcurl4-openssl-dev libxlsxwriter-dev libcanberra-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  clang libclang-rt-14-dev
  # real servers and their client tools for the tests
  dovecot-core dovecot-imapd dovecot-pop3d
  python3 python3-aiosmtpd
  rbldnsd dnsutils adns-tools hashcash
  openssl libxml2-utils util-linux iproute2 desktop-file-utils libglib2.0-bin
  sharutils
  # outside tools the benchmarks compare against
  mailfilter imapfilter
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start system services (dovecot, rbldnsd): the tests start their own.
policy_added=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
  policy_added=1
fi
cleanup() { if [ $policy_added -eq 1 ]; then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi; }
trap cleanup EXIT

"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
