#!/usr/bin/env bash
# Cross-builds the Windows x64 VST3 bundle on Debian 12, and the test binary that runs under
# Wine, into build-windows/:
#
#   build-windows/Tessarin Ombrant.vst3/Contents/x86_64-win/Tessarin Ombrant.vst3
#   build-windows/TessarinOmbrant-windows-x64.zip
#
# It installs mingw-w64 and Wine, builds libjpeg, libpng, libopus and libspeexdsp for Windows
# from Debian's own source packages into build-windows/sysroot, and builds the project with the
# "windows" preset (toolchain file cmake/mingw-w64-x86_64.cmake). Run it again at will: what
# is built stays built.
#
# apt-get source needs Debian's source lists. When none are configured it adds one file,
# /etc/apt/sources.list.d/ombrant-deb-src.sources (deb-src lines for the Debian release and
# mirror already in use), and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
sysroot=$out/sysroot
src=$out/src
host=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
          libz-mingw-w64-dev wine wine64 zip dpkg-dev autoconf automake libtool make
          googletest cmake ninja-build pkg-config juce-modules-source)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -ne 0 ]; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's source packages of the release in use, from the same mirror.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    list=/etc/apt/sources.list.d/ombrant-deb-src.sources
    echo "build-windows: adding $list (Debian source packages, for apt-get source)"
    uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
    suites=$(sed -n 's/^Suites: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
    $SUDO tee "$list" >/dev/null <<SOURCES
# Added by Tessarin Ombrant's scripts/build-windows.sh: source packages of the same Debian
# release, to cross-build libjpeg, libpng, libopus and libspeexdsp for Windows.
Types: deb-src
URIs: ${uri:-http://deb.debian.org/debian}
Suites: ${suites:-bookworm bookworm-updates}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    $SUDO apt-get update -qq
fi

mkdir -p "$sysroot" "$src"

# fetch <source package>: unpacks Debian's source (with Debian's patches) once; prints its folder.
fetch() {
    local package=$1
    local dir
    dir=$(find "$src" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -n 1)
    if [ -z "$dir" ]; then
        (cd "$src" && apt-get source -qq "$package" >/dev/null 2>&1)
        dir=$(find "$src" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -n 1)
    fi
    echo "$dir"
}

built() { [ -f "$sysroot/.built-$1" ]; }
mark() { touch "$sysroot/.built-$1"; }

toolchain=$root/cmake/mingw-w64-x86_64.cmake
cmake_lib() {
    local dir=$1
    shift
    cmake -S "$dir" -B "$dir/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DOMBRANT_WINDOWS_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$sysroot" "$@" >/dev/null
    cmake --build "$dir/build-win" -j "$JOBS" >/dev/null
    cmake --install "$dir/build-win" >/dev/null
}
autotools_lib() {
    local dir=$1
    shift
    (cd "$dir" && ./configure -q --host=$host --prefix="$sysroot" --enable-static \
        --disable-shared "$@" >/dev/null && make -s -j "$JOBS" >/dev/null &&
        make -s install >/dev/null)
}

if ! built zlib; then
    # zlib comes built for Windows with Debian (libz-mingw-w64-dev); libpng finds it there.
    mark zlib
fi
if ! built jpeg; then
    echo "build-windows: libjpeg"
    dir=$(fetch libjpeg-turbo)
    cmake_lib "$dir" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
    # The framework's loader wants the library's internal header beside the public ones, and
    # names the library's boolean type inside its own namespace: declare it in every inclusion,
    # as the same type the library was built with on Windows.
    cp "$dir/jpegint.h" "$sysroot/include/"
    cat >>"$sysroot/include/jconfig.h" <<'JCONFIG'

/* For users that include jpeglib.h inside a namespace after windows.h. */
typedef unsigned char boolean;
#ifndef HAVE_BOOLEAN
#define HAVE_BOOLEAN
#endif
JCONFIG
    mark jpeg
fi
if ! built png; then
    echo "build-windows: libpng"
    dir=$(fetch libpng1.6)
    cmake_lib "$dir" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
        -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a
    mark png
fi
if ! built opus; then
    echo "build-windows: libopus"
    dir=$(fetch opus)
    # Its CMake build fails on this version; autotools cross-compiles. Hardening would need
    # libssp at link time.
    autotools_lib "$dir" --disable-doc --disable-extra-programs --disable-hardening
    mark opus
fi
if ! built speexdsp; then
    echo "build-windows: libspeexdsp"
    dir=$(fetch speexdsp)
    [ -x "$dir/configure" ] || (cd "$dir" && ./autogen.sh >/dev/null 2>&1)
    autotools_lib "$dir" --disable-examples
    mark speexdsp
fi

echo "build-windows: the plug-in and the tests"
cmake --preset windows -DOMBRANT_WINDOWS_SYSROOT="$sysroot" >/dev/null
cmake --build --preset windows -j "$JOBS"

# The bundle as the framework lays it out, and a zip of it.
bundle=$(find "$out/plugin" -type d -name 'Tessarin Ombrant.vst3' -path '*/VST3/*' | head -n 1)
if [ -z "$bundle" ]; then
    echo "build-windows: no bundle was built" >&2
    exit 1
fi
rm -rf "$out/Tessarin Ombrant.vst3"
cp -r "$bundle" "$out/"
(cd "$out" && rm -f TessarinOmbrant-windows-x64.zip &&
    zip -qr TessarinOmbrant-windows-x64.zip "Tessarin Ombrant.vst3")
echo "build-windows: $out/Tessarin Ombrant.vst3"
echo "build-windows: $out/TessarinOmbrant-windows-x64.zip"
