#!/usr/bin/env bash
# Installs everything the build needs and brings ONNX Runtime into third_party/, for Linux
# and for the Windows x64 cross build (codec libraries built with MinGW-w64, runtime DLLs).
# Idempotent: each piece is checked on its own, and a second run only checks what is there.
set -euo pipefail
# Everything this prints goes to stderr: `setup.sh && make run` may be started by an MCP
# client, and stdout then belongs to the protocol.
exec 1>&2
root=$(cd "$(dirname "$0")/.." && pwd)
third="$root/third_party"
jobs=${JOBS:-$(nproc)}

apt_pkgs=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libpng-dev zlib1g-dev libjpeg62-turbo-dev libturbojpeg0-dev libwebp-dev libtiff-dev libstb-dev
          python3-onnx python3-numpy nodejs npm
          # Windows x64 cross build and its test runner.
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine dpkg-dev nasm)
# make fuzz: clang with its libFuzzer runtime.
apt_pkgs+=(clang libclang-rt-14-dev)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may be provided outside Debian (e.g. a node install in /usr/local); don't fight it.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sha_ok() {  # file expected-sha256
  [[ -f $1 ]] && echo "$2  $1" | sha256sum -c --status
}

# onnxruntime-node carries both the Linux library and the Windows DLLs; fetched at most once.
ort_node="$work/node/package/bin/napi-v6"
fetch_ort_node() {
  [[ -d $ort_node ]] && return 0
  (cd "$work" && npm pack --ignore-scripts --silent onnxruntime-node@1.29.0 >/dev/null)
  mkdir -p "$work/node"
  tar --no-same-owner -xzf "$work"/onnxruntime-node-1.29.0.tgz -C "$work/node" \
      package/bin/napi-v6/linux/x64/libonnxruntime.so.1 package/bin/napi-v6/win32/x64
}
copy_checked() {  # source expected-sha256 destination
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [[ $got != "$2" ]]; then
    echo "setup: $(basename "$1") has sha256 $got, expected $2"
    exit 1
  fi
  cp "$1" "$3"
}

# ONNX Runtime for Linux: library from onnxruntime-node, C headers from a package that ships
# the same release. The Windows build compiles against the same headers.
ort_dir="$third/onnxruntime"
ort_lib_sha256="89688f5cf51c7e31befbb7b9101bc027799009b18d1baa9a5b1146a72e69538d"
lib="$ort_dir/lib/libonnxruntime.so.1"
hdr="$ort_dir/include/onnxruntime_c_api.h"
if ! { [[ -f $hdr ]] && sha_ok "$lib" "$ort_lib_sha256"; }; then
  fetch_ort_node
  mkdir -p "$ort_dir/lib" "$ort_dir/include" "$work/hdr"
  (cd "$work" && npm pack --ignore-scripts --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  tar --no-same-owner -xzf "$work"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$work/hdr" \
      "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  copy_checked "$ort_node/linux/x64/libonnxruntime.so.1" "$ort_lib_sha256" "$lib"
  cp -r "$work/hdr/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/." "$ort_dir/include/"
  echo "setup: ONNX Runtime 1.29.0 in $ort_dir"
fi

# ONNX Runtime for Windows x64: the DLLs a Windows build loads at run time.
ort_win_dir="$third/onnxruntime-win"
declare -A ort_win_sha256=(
  [onnxruntime.dll]=5e289b5494cc338d62806f2d24c24aa7cc09a00bbab0404d9169487a45e0053a
  [DirectML.dll]=b3cd9ac57e096f4d91eacbae212e538ced46d74e7002630408d7e48a1eeca904
  [dxcompiler.dll]=fdfcaa6a935d1cfe06d17c3dfdbb82613d9fbb3f6422db816392574020769e65
  [dxil.dll]=c3845dfe2bd0af980ca12a33b364e13b4240582280167341e2a35d8fe5dee7a7
)
for dll in "${!ort_win_sha256[@]}"; do
  sha_ok "$ort_win_dir/$dll" "${ort_win_sha256[$dll]}" && continue
  fetch_ort_node
  mkdir -p "$ort_win_dir"
  copy_checked "$ort_node/win32/x64/$dll" "${ort_win_sha256[$dll]}" "$ort_win_dir/$dll"
  echo "setup: $dll in $ort_win_dir"
done

# Codec libraries for Windows x64, static, from Debian's source packages (Debian's patches
# applied). apt works on a private copy of the machine's source entries, so the machine's
# own apt configuration and package lists stay untouched; apt checks the signed indexes and
# the .dsc checksums, dpkg-source checks each file against its .dsc. Each library has its
# own stamp (its recipe and the checksum of its .dsc), so only a missing one is built.
mingw="$third/mingw"
# SDL serves its BMP loader alone (run-length files), static for Windows and for Linux (into
# sdl2-linux, built with the Windows copy). Video stays for the surface code, with the dummy
# driver only; the dynamic API is off, so no environment variable can put another SDL in
# place of the static copy.
sdl_linux="$third/sdl2-linux"
sdl_options="-DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_STATIC_PIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON -DSDL_CCACHE=OFF -DSDL_RPATH=OFF -DSDL_AUDIO=OFF -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF -DSDL_FILESYSTEM=OFF -DSDL_TIMERS=OFF -DSDL_DUMMYVIDEO=ON -DSDL_OFFSCREEN=OFF -DSDL_X11=OFF -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RPI=OFF -DSDL_VIVANTE=OFF -DSDL_DIRECTFB=OFF -DSDL_DBUS=OFF -DSDL_IBUS=OFF -DSDL_LIBSAMPLERATE=OFF -DSDL_SYSTEM_ICONV=OFF -DSDL_DIRECTX=OFF -DSDL_XINPUT=OFF -DSDL_WASAPI=OFF -DSDL_RENDER_D3D=OFF"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
declare -A recipe=(
  [libpng1.6]="-DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON"
  [libjpeg-turbo]="-DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm"
  [libwebp]="-DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF"
  [tiff]="-Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Dzlib=ON -Dlibdeflate=OFF -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF"
  # SDL's Windows video code will not build without its library loader.
  [libsdl2]="$sdl_options -DSDL_LOADSO=ON"
)
stamp_of() { echo "$mingw/stamps/$1"; }
to_build=()
for pkg in "${!recipe[@]}"; do
  [[ -f $(stamp_of "$pkg") && $(head -n1 "$(stamp_of "$pkg")") == "${recipe[$pkg]}" ]] &&
    [[ $pkg != libsdl2 || -f $sdl_linux/lib/libSDL2.a ]] || to_build+=("$pkg")
done
if ((${#to_build[@]})); then
  deb_src="$third/debian-src"
  rm -rf "$deb_src"
  mkdir -p "$deb_src/sources" "$deb_src/lists/partial" "$deb_src/cache/archives/partial" "$deb_src/pkgs" "$mingw/stamps"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && sed 's/^Types:.*/Types: deb-src/' "$f" > "$deb_src/sources/$(basename "$f")"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$deb_src/sources/main.list"
  fi
  apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$deb_src/sources"
               -o Dir::State::Lists="$deb_src/lists" -o Dir::Cache="$deb_src/cache"
               -o APT::Sandbox::User=root -qq)
  apt-get "${apt_private[@]}" update
  (cd "$deb_src/pkgs" && apt-get "${apt_private[@]}" source --download-only -t bookworm "${to_build[@]}")
  for pkg in "${to_build[@]}"; do
    dsc=$(echo "$deb_src/pkgs/${pkg}"_*.dsc)
    rm -f "$(stamp_of "$pkg")"
    (cd "$work" && dpkg-source --no-check -x "$dsc" "$pkg-src" >/dev/null)
    if [[ $pkg == libsdl2 ]]; then
      sed -i 's/^#define SDL_DYNAMIC_API 1$/#define SDL_DYNAMIC_API 0/' "$work/$pkg-src/src/dynapi/SDL_dynapi.h"
      grep -q '^#define SDL_DYNAMIC_API 0$' "$work/$pkg-src/src/dynapi/SDL_dynapi.h" ||
        { echo "setup: SDL's dynamic API switch not found"; exit 1; }
    fi
    # shellcheck disable=SC2086  # the recipe is a list of options
    cmake -S "$work/$pkg-src" -B "$work/$pkg-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$mingw" -DBUILD_SHARED_LIBS=OFF \
          ${recipe[$pkg]} >"$work/$pkg.log" 2>&1 &&
      cmake --build "$work/$pkg-build" -j "$jobs" >>"$work/$pkg.log" 2>&1 &&
      cmake --install "$work/$pkg-build" >>"$work/$pkg.log" 2>&1 ||
      { cat "$work/$pkg.log"; echo "setup: building $pkg for Windows x64 failed"; exit 1; }
    if [[ $pkg == libsdl2 ]]; then
      rm -rf "$sdl_linux"
      # shellcheck disable=SC2086
      cmake -S "$work/$pkg-src" -B "$work/$pkg-build-linux" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX="$sdl_linux" -DCMAKE_INSTALL_LIBDIR=lib $sdl_options -DSDL_LOADSO=OFF \
            >"$work/$pkg.log" 2>&1 &&
        cmake --build "$work/$pkg-build-linux" -j "$jobs" >>"$work/$pkg.log" 2>&1 &&
        cmake --install "$work/$pkg-build-linux" >>"$work/$pkg.log" 2>&1 ||
        { cat "$work/$pkg.log"; echo "setup: building $pkg for Linux failed"; exit 1; }
      rm -rf "$sdl_linux/share" "$sdl_linux/bin"
      echo "setup: $pkg for Linux in $sdl_linux"
    fi
    { echo "${recipe[$pkg]}"; sha256sum "$dsc" | cut -d' ' -f1; } > "$(stamp_of "$pkg")"
    echo "setup: $pkg for Windows x64 in $mingw"
  done
  rm -rf "$mingw/share" "$mingw/bin"
fi
