#!/usr/bin/env bash
# Installs every system package the build, the tests and the demo need on Debian 12.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    juce-modules-source
    libopus-dev libspeexdsp-dev
    libavahi-client-dev libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus libnss-mdns
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    libfreetype-dev libfontconfig1-dev libasound2-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
    libgl-dev
    xvfb xauth
    sox espeak-ng
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
echo "install-deps: ok"
