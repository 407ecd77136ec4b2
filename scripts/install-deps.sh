#!/usr/bin/env bash
# Installs every Debian package that building and testing Quillory needs.
# Idempotent: packages already present are left alone, and apt is only asked when something is missing.
set -euo pipefail

build_pkgs=(
  cmake ninja-build g++ pkg-config
  # desktop program
  qt6-base-dev qt6-declarative-dev qtkeychain-qt6-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-shapes
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qttest
  # WebP (and other) image files read when a copied image goes on the clipboard
  qt6-image-formats-plugins
  # a Wayland session's clipboard through the compositor's data-control protocol
  libwayland-dev libwayland-bin
  libgl1-mesa-dri libglx-mesa0
  libssl-dev nlohmann-json3-dev
  # server
  libboost-dev libsqlite3-dev libsodium-dev libcurl4-openssl-dev sqlite3
  # Firestore's Listen stream (server and program)
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # the server's side of it: HTTP/2
  libnghttp2-dev
  # packages: the icon's PNGs, Depends from the binaries (dpkg-shlibdeps, file)
  librsvg2-bin dpkg-dev file
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xclip xdotool imagemagick gnome-keyring libsecret-1-0 dbus dbus-daemon
  # a real notification daemon; xcb key symbols for the global shortcuts
  dunst libxcb-keysyms1-dev
  # XFixes clipboard-owner events for the sync latency benchmark
  libxfixes-dev
  # an X11 system tray that takes the tray icon in
  trayer
  # a window manager: the real program is also tested under one, which hands focus over
  openbox
  # Wayland compositors for the clipboard's tests (headless): sway offers the data-control
  # protocol, weston does not; wl-clipboard copies and pastes as another program; Qt's Wayland
  # platform
  sway weston wl-clipboard qt6-wayland
  # reading what the program's window shows
  tesseract-ocr tesseract-ocr-eng
  python3 curl time
  # the packages' test: Debian's checkers, and reading back the installed program's window
  lintian desktop-file-utils appstream systemd x11-utils
  # the Firebase emulators (cloud/firebase): the Firestore emulator's jar runs on Java 17;
  # Node 20 with npm runs firebase-tools (the machine image brings Node 20 and the jar)
  openjdk-17-jre-headless nodejs
)
win_pkgs=(
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 fonts-wine
  # the Windows setup program (makensis)
  nsis
)

want=("${build_pkgs[@]}")
# Node from another source brings its own npm; Debian's package would conflict with it.
command -v npm >/dev/null 2>&1 || want+=(npm)
if [ "${QUILLORY_NO_WINE:-0}" != 1 ]; then
  want+=("${win_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
