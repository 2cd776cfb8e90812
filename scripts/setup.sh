#!/usr/bin/env bash
# Installs, only when missing, every Debian package that building and testing Zolv needs.
# Safe to run again: it does nothing when everything is present. Runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-multimedia-dev qt6-websockets-dev qt6-tools-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript
  qml6-module-qt-labs-settings qml6-module-qtqml qml6-module-qtqml-models qt6-qpa-plugins libqt6quicktest6
  qml6-module-qttest libqt6svg6 qml6-module-qtquick-shapes
  libgl-dev libxkbcommon-dev
  libebur128-dev liblilv-dev lv2-dev lsp-plugins-lv2
  wabt juce-modules-source-data python3
  libbenchmark-dev librubberband-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev sox lame espeak-ng
  pulseaudio pulseaudio-utils libpulse-dev
  pipewire pipewire-pulse wireplumber
  dbus-daemon
  xvfb xauth fonts-noto-cjk libsm-dev libice-dev
  openssl
  dpkg-dev desktop-file-utils appstream lintian
  libxkbcommon-x11-dev libxcb1-dev libxcb-res0-dev x11-xkb-utils xkb-data xdotool
  # The OBS check's tests run Debian's OBS Studio headless under Xvfb.
  obs-studio
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

# Node.js and npm may come from elsewhere than Debian (with npm bundled); only when the commands
# are absent are Debian's packages added.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]} == 0)); then
  exit 0
fi

# sudo drops the caller's environment, so the non-interactive front end is passed through env.
if [[ $(id -u) -eq 0 ]]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  echo "setup: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
