#!/usr/bin/env bash
# Installs the Debian packages Quorvel builds, runs and tests with. Installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev libx11-dev
  libsqlite3-dev sqlite3 libicu-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libgmime-3.0-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev
  libzip-dev libpugixml-dev
  libgtest-dev libgmock-dev clang clang-format libclang-rt-14-dev
  fonts-dejavu-core fonts-material-design-icons-iconfont fonts-noto-color-emoji
  python3 python3-aiosmtpd python3-openpyxl dovecot-imapd openssl
  poppler-utils curl xvfb xauth libreoffice-calc-nogui
  xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
