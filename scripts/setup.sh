#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs. Installs only what is missing; with --tests it also
# makes the locales the tests run in (uk_UA.UTF-8, tr_TR.UTF-8, and uk_UA.KOI8-U, a locale whose own
# bytes are not UTF-8) when they are missing.
#
#   bash scripts/setup.sh            # what the program needs to build and run (scripts/run.sh)
#   bash scripts/setup.sh --tests    # that and what the tests, benchmarks and fuzz targets add
#                                    # (scripts/test.sh, sanitize.sh, fuzz.sh)
#
# ccache is used when present and never required.
set -euo pipefail

PROGRAM=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libsqlite3-dev libicu-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libgmime-3.0-dev libmicrohttpd-dev libssl-dev
  libzip-dev libpugixml-dev libexpat1-dev
  fonts-dejavu-core fonts-material-design-icons-iconfont fonts-noto-color-emoji
  xdg-utils
)

TESTS=(
  git sqlite3 libgtest-dev libgmock-dev libcpp-httplib-dev clang clang-format libclang-rt-14-dev
  python3 python3-aiosmtpd python3-openpyxl dovecot-imapd openssl
  poppler-utils curl xvfb xauth libreoffice-calc-nogui
  at-spi2-core python3-pyatspi dbus libx11-dev libxtst6 openbox locales
)

# The locales the tests run in (cmake's QUORVEL_TEST_LOCALE) and check machine text under.
TEST_LOCALES=(uk_UA tr_TR)

case "${1:-}" in
  "") packages=("${PROGRAM[@]}") ;;
  --tests) packages=("${PROGRAM[@]}" "${TESTS[@]}") ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--tests" ]; then
  for l in "${TEST_LOCALES[@]}"; do
    if ! locale -a 2>/dev/null | grep -qx "$l.utf8"; then
      echo "Making the locale $l.UTF-8"
      $SUDO localedef -i "$l" -f UTF-8 "$l.UTF-8"
    fi
  done
  # A home folder named in the bytes of a non-UTF-8 locale: file names must pass through as bytes.
  if ! locale -a 2>/dev/null | grep -qx "uk_UA.koi8u"; then
    echo "Making the locale uk_UA.KOI8-U"
    $SUDO localedef -i uk_UA -f KOI8-U uk_UA.KOI8-U
  fi
fi
