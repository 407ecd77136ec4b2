#!/usr/bin/env bash
# Cross-builds, for Windows x86-64 with Debian 12's mingw-w64 (posix thread model), every library
# the Windows program links against, from Debian's own source packages:
#   qtbase 6.4.2        Core Gui Network (Schannel TLS) Widgets DBus Xml Concurrent Test + qwindows
#   qtdeclarative 6.4.2 Qml Quick QuickControls2 (Basic + Material) Layouts Dialogs Shapes QuickTest
#   qtsvg, qtimageformats 6.4.2
#   libsodium 1.0.18 (DLL), OpenSSL 3.0 (libcrypto + libssl DLLs)
#   gRPC 1.51.1 with protobuf 3.21.12, abseil, re2 and c-ares (static), zlib (Debian's mingw build)
#   nlohmann-json (headers)
#
#   scripts/win64/build-deps.sh [--print-prefix | --pack TARBALL]
#
# The prefix lands in a machine-wide cache, keyed by a hash of the pinned source versions below and
# the recipe's revision, so every clone (and CI on this machine) finds it. A step that was done is
# done again when its own recipe (its function below) has changed since:
#   ${QUILLORY_WIN64_CACHE:-/var/cache/quillory/win64}/<key>/prefix     the libraries
#   ${QUILLORY_WIN64_CACHE:-/var/cache/quillory/win64}/<key>/work       sources, build trees, logs
# An interrupted run resumes where it stopped.
#   --print-prefix   prints the prefix this script builds (whether or not it is complete)
#   --pack FILE      packs a complete prefix into FILE (tar.xz) for another machine
# Environment: JOBS (default: the cores), NICE (19), STEPS (a subset of the steps, in order).
# Needs root for the packages and Debian's deb-src entries (the "packages" and "sources" steps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Exact versions: the prefix's key names them, so a new Debian upload does not slip in unseen.
QT_VERSION=6.4.2
declare -A PIN=(
    [qt6-base]=6.4.2+dfsg-10
    [qt6-imageformats]=6.4.2-1
    [libsodium]=1.0.18-1+deb12u1
    [openssl]=3.0.20-1~deb12u2
    [abseil]=20220623.1-1+deb12u2
    [protobuf]=3.21.12-3+deb12u1
    [re2]=20220601+dfsg-1
    [c-ares]=1.18.1-3+deb12u1
    [grpc]=1.51.1-3
)
# Debian's registry serves qt6-declarative's and qt6-svg's .dsc but not their tarballs: the
# upstream 6.4.2 sources (the version Debian ships) are taken from the shared folder.
SHARED_SRC=${QUILLORY_WIN64_SRC:-$root/../shared/win64/src}
QTDECLARATIVE_SRC=${QTDECLARATIVE_SRC:-$SHARED_SRC/qtdeclarative-everywhere-src-$QT_VERSION.tar.xz}
QTSVG_SRC=${QTSVG_SRC:-$SHARED_SRC/qtsvg-everywhere-src-$QT_VERSION.tar.xz}

# Bump when a change to a step makes what it built earlier unfit (the steps after it are not
# redone by themselves).
REVISION=1
key() {
    { echo "revision $REVISION"; for p in $(printf '%s\n' "${!PIN[@]}" | sort); do echo "$p=${PIN[$p]}"; done
      echo "qtdeclarative,qtsvg=$QT_VERSION upstream"; } | sha256sum | cut -c1-16
}
CACHE=${QUILLORY_WIN64_CACHE:-/var/cache/quillory/win64}
KEY=$(key)
PREFIX=$CACHE/$KEY/prefix
WORK=$CACHE/$KEY/work

case "${1:-}" in
    --print-prefix) echo "$PREFIX"; exit 0 ;;
    --pack)
        out=${2:?--pack needs a file name}
        [ -f "$PREFIX/.complete" ] || { echo "build-deps: $PREFIX is not complete" >&2; exit 1; }
        tar -C "$CACHE/$KEY" -cJf "$out" prefix
        echo "build-deps: packed $PREFIX into $out ($(stat -c %s "$out") bytes)"; exit 0 ;;
    "") ;;
    *) echo "usage: build-deps.sh [--print-prefix | --pack TARBALL]" >&2; exit 2 ;;
esac

JOBS=${JOBS:-$(nproc)}; NICE=${NICE:-19}
STEPS=${STEPS:-packages sources qtbase runtime libsodium openssl json qtsvg qtimageformats qtdeclarative abseil protobuf re2 c-ares grpc summary}
TRIPLE=x86_64-w64-mingw32
HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
TOOLCHAIN=$PREFIX/share/cmake/mingw-w64-x86_64-posix.cmake   # kept in the prefix: Qt chainloads it
QT_TOOLCHAIN=$PREFIX/lib/cmake/Qt6/qt.toolchain.cmake
SRC=$WORK/src; BLD=$WORK/build; LOGS=$WORK/logs; DONE=$WORK/done
RUN="nice -n $NICE"
mkdir -p "$PREFIX" "$SRC" "$BLD" "$LOGS" "$DONE"

log() { printf '[%s] build-deps: %s\n' "$(date -u +%T)" "$*"; }
# timed NAME CMD...: CMD with its output in $LOGS/NAME.log; the wall time and load are logged.
timed() {
    local name=$1; shift; local t0; t0=$(date +%s)
    log "$name: start (load $(cut -d' ' -f1-3 /proc/loadavg))"
    if ! "$@" >"$LOGS/$name.log" 2>&1; then
        log "$name: FAILED after $(( $(date +%s) - t0 )) s; the end of $LOGS/$name.log:"
        tail -30 "$LOGS/$name.log" >&2; exit 1
    fi
    log "$name: done in $(( $(date +%s) - t0 )) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "$name $(( $(date +%s) - t0 ))" >> "$WORK/timings"
}

step_packages() {
    local pkgs=(dpkg-dev xz-utils perl make cmake ninja-build autoconf automake libtool pkg-config
        gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
        libz-mingw-w64-dev nlohmann-json3-dev   # zlib for protobuf and gRPC (Qt has its own)
        unicode-data python3   # re2's Unicode tables, which Debian's source leaves to be generated
        qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
        qt6-shadertools-dev   # the host qsb: without it qtdeclarative leaves Qt Quick out
        protobuf-compiler protobuf-compiler-grpc)   # host protoc and grpc_cpp_plugin
    local missing=() p
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    [ "$(id -u)" = 0 ] || { echo "build-deps: as root: apt-get install ${missing[*]}" >&2; exit 1; }
    apt-get install -y --no-install-recommends "${missing[@]}"
}

enable_deb_src() {
    apt-get source --print-uris qt6-base >/dev/null 2>&1 && return
    [ "$(id -u)" = 0 ] || { echo "build-deps: enable deb-src entries for bookworm, then run again" >&2; exit 1; }
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            > /etc/apt/sources.list.d/quillory-win64-src.sources
    else
        grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            > /etc/apt/sources.list.d/quillory-win64-src.list
    fi
    apt-get update
}

# fetch PKG: Debian's source of PKG at its pinned version, unpacked into $SRC/PKG.
fetch() {
    local pkg=$1 v=${PIN[$1]} dir=$SRC/$1
    [ -d "$dir" ] && return
    (cd "$SRC" && apt-get source --download-only "$pkg=$v") >>"$LOGS/sources.log" 2>&1 ||
        { echo "build-deps: cannot fetch $pkg $v (see $LOGS/sources.log)" >&2; exit 1; }
    (cd "$SRC" && dpkg-source -x "${pkg}_${v#*:}.dsc" "$dir.tmp") >>"$LOGS/sources.log" 2>&1
    mv "$dir.tmp" "$dir"
    log "source $pkg $v"
}
# unpack NAME TARBALL: an upstream tarball of Qt $QT_VERSION into $SRC/NAME.
unpack() {
    local dir=$SRC/$1
    [ -d "$dir" ] && return
    [ -f "$2" ] || { echo "build-deps: $2 is missing" >&2; exit 1; }
    mkdir -p "$dir.tmp"; tar -xf "$2" -C "$dir.tmp" --strip-components=1
    grep -q "\"$QT_VERSION\"" "$dir.tmp/.cmake.conf" || { echo "build-deps: $2 is not Qt $QT_VERSION" >&2; exit 1; }
    mv "$dir.tmp" "$dir"
    log "source $1 from $2"
}

step_sources() {
    enable_deb_src
    local p; for p in "${!PIN[@]}"; do fetch "$p"; done
    unpack qt6-declarative "$QTDECLARATIVE_SRC"
    unpack qt6-svg "$QTSVG_SRC"
}

write_toolchain() {
    mkdir -p "$(dirname "$TOOLCHAIN")"
    cat > "$TOOLCHAIN.new" <<TC
# Debian's mingw-w64 gcc/g++ with the posix thread model, for x86-64 Windows; the libraries of
# this prefix and of Debian's mingw packages. Qt's qt.toolchain.cmake in this prefix chainloads it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER   /usr/bin/$TRIPLE-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/$TRIPLE-g++-posix)
set(CMAKE_RC_COMPILER  /usr/bin/$TRIPLE-windres)
list(APPEND CMAKE_FIND_ROOT_PATH "\${CMAKE_CURRENT_LIST_DIR}/../.." /usr/$TRIPLE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
    # Rewritten only on change: its time stamp is a dependency of the configured trees.
    if cmp -s "$TOOLCHAIN.new" "$TOOLCHAIN"; then rm "$TOOLCHAIN.new"; else mv "$TOOLCHAIN.new" "$TOOLCHAIN"; fi
}

# cmake_project NAME SRCDIR TOOLCHAIN args...: configure, build and install a CMake project.
cmake_project() {
    local name=$1 s=$2 tc=$3; shift 3
    mkdir -p "$BLD/$name"; cd "$BLD/$name"
    [ -f build.ninja ] || timed "$name-configure" cmake -G Ninja "$s" -DCMAKE_TOOLCHAIN_FILE="$tc" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release "$@"
    timed "$name-build" $RUN ninja -j"$JOBS"
    timed "$name-install" ninja install
}
qt_module() {  # NAME SRCDIR args...
    local name=$1 s=$2; shift 2
    cmake_project "$name" "$s" "$QT_TOOLCHAIN" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=$HOST_CMAKE_DIR \
        -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF "$@"
}

step_qtbase() {
    write_toolchain
    local s=$SRC/qt6-base
    # Debian's +dfsg tarball lacks src/3rdparty/{iaccessible2,sqlite,wintab}: wintab.h is needed by
    # the tablet support of the Windows platform plug-in (and the direct2d one), sqlite by QtSql's
    # bundled driver, so tabletevent, direct2d and sql are off. With direct2d off, Qt 6.4's Gui
    # leaves the DirectWrite font database out, but the Windows plug-in refers to it whenever
    # directwrite3 is on: guard that use too.
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
        "$s/src/plugins/platforms/windows/qwindowsintegration.cpp"
    cmake_project qtbase "$s" "$TOOLCHAIN" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=$HOST_CMAKE_DIR -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_pkg_config=OFF -DFEATURE_androiddeployqt=OFF \
        -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_tabletevent=OFF \
        -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF \
        -DFEATURE_freetype=OFF -DFEATURE_system_zlib=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF \
        -DFEATURE_brotli=OFF -DFEATURE_libproxy=OFF -DFEATURE_gssapi=OFF \
        -DINPUT_openssl=no -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_dbus_linked=OFF
}

# Qt 6.4 defines the quickcontrols2-<style> features but its CMake ignores them: make the styles
# other than Basic and Material (the one the program sets) obey them. Idempotent.
patch_qtdeclarative() {
    local s=$1 st f
    f=$s/src/quickcontrols2/CMakeLists.txt
    if ! grep -q 'quillory win64' "$f"; then
        for st in fusion imagine universal windows; do
            sed -i "s|^\\( *\\)add_subdirectory($st)\$|\\1if(QT_FEATURE_quickcontrols2_$st) # quillory win64\\n\\1    add_subdirectory($st)\\n\\1endif()|" "$f"
        done
    fi
    f=$s/src/CMakeLists.txt
    grep -q 'quillory win64' "$f" || sed -i 's|^    add_subdirectory(quicknativestyle)$|    if(QT_FEATURE_quickcontrols2_windows OR QT_FEATURE_quickcontrols2_macos) # quillory win64\n        add_subdirectory(quicknativestyle)\n    endif()|' "$f"
    # With qml-devtools off there are no target qmlcompiler/qmldom libraries for the qmllint plug-in.
    f=$s/src/plugins/CMakeLists.txt
    grep -q 'quillory win64' "$f" || sed -i 's|^add_subdirectory(qmllint)$|if(QT_FEATURE_qml_devtools) # quillory win64\n    add_subdirectory(qmllint)\nendif()|' "$f"
    sed -i -e '/"qml\/+Fusion\//d' -e '/"qml\/+Imagine\//d' -e '/"qml\/+Universal\//d' \
        "$s/src/quickdialogs2/quickdialogs2quickimpl/CMakeLists.txt"
}

step_qtdeclarative() {
    local s=$SRC/qt6-declarative
    patch_qtdeclarative "$s"
    qt_module qtdeclarative "$s" \
        -DFEATURE_quickcontrols2_fusion=OFF -DFEATURE_quickcontrols2_imagine=OFF \
        -DFEATURE_quickcontrols2_universal=OFF -DFEATURE_quickcontrols2_windows=OFF \
        -DFEATURE_quickcontrols2_macos=OFF -DFEATURE_quickcontrols2_ios=OFF \
        -DFEATURE_quick_designer=OFF -DFEATURE_quick_particles=OFF -DFEATURE_qml_xmllistmodel=OFF \
        -DFEATURE_qml_debug=OFF -DFEATURE_qml_preview=OFF -DFEATURE_qml_profiler=OFF \
        -DFEATURE_qml_devtools=OFF
    if grep -q "Qt Quick support .* no" "$BLD/qtdeclarative/config.summary"; then
        echo "build-deps: qtdeclarative left Qt Quick out (is the host qsb missing?)" >&2; exit 1
    fi
}
step_qtsvg() { qt_module qtsvg "$SRC/qt6-svg"; }
step_qtimageformats() {
    qt_module qtimageformats "$SRC/qt6-imageformats" \
        -DFEATURE_jasper=OFF -DFEATURE_mng=OFF -DFEATURE_system_tiff=OFF -DFEATURE_system_webp=OFF
}

step_libsodium() {
    local s=$SRC/libsodium
    # Debian's orig tarball is a git snapshot without ./configure.
    [ -x "$s/configure" ] || (cd "$s" && timed libsodium-autoreconf autoreconf -fi)
    mkdir -p "$BLD/libsodium"; cd "$BLD/libsodium"
    timed libsodium-configure "$s/configure" --host=$TRIPLE --prefix="$PREFIX" \
        CC=$TRIPLE-gcc-posix --enable-shared --disable-static --disable-dependency-tracking
    timed libsodium-build $RUN make -j"$JOBS"
    timed libsodium-install make install
}

step_openssl() {
    mkdir -p "$BLD/openssl"; cd "$BLD/openssl"
    # Providers inside libcrypto (no-module): no loadable modules to ship. OpenSSL 3.0's Configure
    # has no no-apps: build_libs and install_dev leave the programs and manuals out instead.
    timed openssl-configure perl "$SRC/openssl/Configure" mingw64 --cross-compile-prefix=$TRIPLE- \
        CC=gcc-posix --prefix="$PREFIX" --libdir=lib shared no-tests no-legacy no-module no-engine no-dso
    timed openssl-build $RUN make -j"$JOBS" build_libs
    timed openssl-install make install_dev
}

# The runtime DLLs every C++ binary of the posix thread model needs.
step_runtime() {
    mkdir -p "$PREFIX/bin"
    cp /usr/lib/gcc/$TRIPLE/12-posix/libstdc++-6.dll /usr/lib/gcc/$TRIPLE/12-posix/libgcc_s_seh-1.dll \
        /usr/$TRIPLE/lib/libwinpthread-1.dll "$PREFIX/bin/"
}

# nlohmann-json is headers only: Debian's headers and CMake package, as they are.
step_json() {
    mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
    cp -r /usr/include/nlohmann "$PREFIX/include/"
    cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# gRPC and what it needs, as static libraries: one DLL of the program links them.
STATIC=(-DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_CXX_STANDARD=17)
step_abseil() {
    cmake_project abseil "$SRC/abseil" "$TOOLCHAIN" "${STATIC[@]}" -DABSL_PROPAGATE_CXX_STD=ON \
        -DABSL_BUILD_TESTING=OFF -DBUILD_TESTING=OFF
}
step_protobuf() {
    cmake_project protobuf "$SRC/protobuf" "$TOOLCHAIN" "${STATIC[@]}" -Dprotobuf_BUILD_TESTS=OFF \
        -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=ON -Dprotobuf_WITH_ZLIB=ON \
        -Dprotobuf_BUILD_SHARED_LIBS=OFF -DZLIB_USE_STATIC_LIBS=ON
}
step_re2() {
    # Debian's +dfsg source leaves out the generated tables: made again from Debian's unicode-data.
    (cd "$SRC/re2" && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc) \
        >"$LOGS/re2-tables.log" 2>&1
    cmake_project re2 "$SRC/re2" "$TOOLCHAIN" "${STATIC[@]}" -DRE2_BUILD_TESTING=OFF
}
step_c_ares() {
    # Debian's security fix (CVE-2023-31130) names INADDRSZ, which only <arpa/nameser.h> defines.
    cmake_project c-ares "$SRC/c-ares" "$TOOLCHAIN" -DCMAKE_C_FLAGS=-DINADDRSZ=4 -DCARES_STATIC=ON -DCARES_SHARED=OFF \
        -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_STATIC_PIC=ON
}
step_grpc() {
    # The host's protoc and grpc_cpp_plugin (Debian's, the same versions) generate the code; gRPC's
    # plug-in support library is built all the same and needs libprotoc. zlib: Debian's static one.
    cmake_project grpc "$SRC/grpc" "$TOOLCHAIN" "${STATIC[@]}" \
        -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
        -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
        -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
        -DgRPC_BENCHMARK_PROVIDER=none -DgRPC_USE_PROTO_LITE=OFF \
        -DOPENSSL_ROOT_DIR="$PREFIX" -DZLIB_USE_STATIC_LIBS=ON
}

step_summary() {
    # Where it was built: a copy unpacked elsewhere rewrites this path in the prefix's files.
    echo "$PREFIX" > "$PREFIX/.built-at"
    echo "$KEY" > "$PREFIX/.key"
    touch "$PREFIX/.complete"
    log "prefix $PREFIX complete: $(du -sh "$PREFIX" | cut -f1) on disk"
}

for step in $STEPS; do
    name=${step//-/_}
    recipe=$(declare -f "step_$name" | sha256sum | cut -c1-16)
    # Two runs at once take turns at each step; the later one finds it done.
    exec {lock}>"$DONE/$step.lock"; flock "$lock"
    [ "$(cat "$DONE/$step" 2>/dev/null)" = "$recipe" ] && { exec {lock}>&-; continue; }
    log "=== $step"
    # A build tree configured by another recipe is started afresh.
    if [ "$(cat "$BLD/$step/.recipe" 2>/dev/null)" != "$recipe" ]; then
        rm -rf "${BLD:?}/$step"; mkdir -p "$BLD/$step"; echo "$recipe" > "$BLD/$step/.recipe"
    fi
    ( "step_$name" )
    echo "$recipe" > "$DONE/$step"
    exec {lock}>&-
done
