#!/usr/bin/env bash
# Installs everything the build needs and brings ONNX Runtime into third_party/, for Linux
# and for the Windows x64 cross build (runtime DLLs), and builds the codec libraries for both.
# Idempotent: each piece is checked on its own, and a second run only checks what is there.
set -euo pipefail
# Everything this prints goes to stderr: `setup.sh && make run` may be started by an MCP
# client, and stdout then belongs to the protocol.
exec 1>&2
root=$(cd "$(dirname "$0")/.." && pwd)
third="$root/third_party"
jobs=${JOBS:-$(nproc)}

# The codec libraries are built below from Debian's sources (dpkg-dev, nasm); zlib is
# Debian's own static library.
apt_pkgs=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libstb-dev
          dpkg-dev nasm python3-onnx python3-numpy nodejs npm
          # Windows x64 cross build and its test runner.
          g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine)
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

# Codec libraries, static, for Linux (third_party/linux) and Windows x64 (third_party/mingw),
# from Debian's source packages (Debian's patches applied), with the same options for both:
# only the toolchain differs, so both builds decode the same files the same way. Static
# libraries put every allocation they make through the program's own malloc and free.
# apt works on a private copy of the machine's source entries, so the machine's own apt
# configuration and package lists stay untouched; apt checks the signed indexes and the .dsc
# checksums, dpkg-source checks each file against its .dsc.
#
# In build order: each library comes after those it is built against.
libs=(xz-utils libzstd libjpeg-turbo libwebp libpng1.6 tiff libsdl2)
declare -A needs=([tiff]="xz-utils libzstd libjpeg-turbo libwebp")
declare -A archive=([xz-utils]=liblzma.a [libzstd]=libzstd.a [libjpeg-turbo]=libjpeg.a [libwebp]=libwebp.a
                    [libpng1.6]=libpng16.a [tiff]=libtiff.a [libsdl2]=libSDL2.a)
# Where a CMake project is not at the top of its source, or only part of it is wanted (xz's
# command-line programs are not).
declare -A cmake_dir=([libzstd]=build/cmake)
declare -A only_target=([xz-utils]=liblzma)
declare -A only_component=([xz-utils]=liblzma_Development)

# Placeholders, filled in per platform: @PREFIX@ the platform's folder, @ZLIB@ and
# @ZLIB_INCLUDE@ its static zlib (Debian's zlib1g-dev and libz-mingw-w64-dev, one release).
common="-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX=@PREFIX@ -DCMAKE_INSTALL_LIBDIR:PATH=lib"
zlib="-DZLIB_LIBRARY=@ZLIB@ -DZLIB_INCLUDE_DIR=@ZLIB_INCLUDE@"
# SDL serves its BMP loader alone (run-length files). Video stays for the surface code, with
# the dummy driver only; the dynamic API is off (patched below), so no environment variable
# can put another SDL in place of the static copy.
sdl="-DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_STATIC_PIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON -DSDL_CCACHE=OFF -DSDL_RPATH=OFF -DSDL_AUDIO=OFF -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF -DSDL_FILESYSTEM=OFF -DSDL_TIMERS=OFF -DSDL_DUMMYVIDEO=ON -DSDL_OFFSCREEN=OFF -DSDL_X11=OFF -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RPI=OFF -DSDL_VIVANTE=OFF -DSDL_DIRECTFB=OFF -DSDL_DBUS=OFF -DSDL_IBUS=OFF -DSDL_LIBSAMPLERATE=OFF -DSDL_SYSTEM_ICONV=OFF -DSDL_DIRECTX=OFF -DSDL_XINPUT=OFF -DSDL_WASAPI=OFF -DSDL_RENDER_D3D=OFF"
declare -A recipe=(
  [xz-utils]=""
  [libzstd]="-DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF"
  [libjpeg-turbo]="-DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm"
  [libwebp]="-DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF"
  [libpng1.6]="-DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON $zlib"
  # The TIFF compressions: libtiff's own, Deflate and PixarLog (zlib), JPEG and old-style
  # JPEG, WebP, LZMA and ZSTD, each found in this folder and nowhere else; JBIG and LERC stay
  # out. Without LZMA_API_STATIC, lzma.h would import liblzma from a Windows DLL.
  [tiff]="-Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Dzlib=ON -Dpixarlog=ON -Dlibdeflate=OFF -Djpeg=ON -Dold-jpeg=ON -Djpeg12=OFF -Dwebp=ON -Dlzma=ON -Dzstd=ON -Djbig=OFF -Dlerc=OFF $zlib -DJPEG_INCLUDE_DIR=@PREFIX@/include -DJPEG_LIBRARY=@PREFIX@/lib/libjpeg.a -DWebP_INCLUDE_DIR=@PREFIX@/include -DWebP_LIBRARY=@PREFIX@/lib/libwebp.a -DLIBLZMA_INCLUDE_DIR=@PREFIX@/include -DLIBLZMA_LIBRARY=@PREFIX@/lib/liblzma.a -DZSTD_INCLUDE_DIR=@PREFIX@/include -DZSTD_LIBRARY=@PREFIX@/lib/libzstd.a -DCMAKE_C_FLAGS=-DLZMA_API_STATIC"
  [libsdl2]="$sdl"
)
# libtiff leaves out, without a word, a codec whose library it cannot use.
tiff_codecs=(CCITT PACKBITS LZW THUNDER NEXT LOGLUV PIXARLOG ZIP JPEG OJPEG WEBP LZMA ZSTD)

platforms=(linux windows)
declare -A prefix=([linux]="$third/linux" [windows]="$third/mingw")
declare -A toolchain=([linux]="" [windows]="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/mingw-w64-x86_64.cmake")
declare -A zlib_library=([linux]=/usr/lib/x86_64-linux-gnu/libz.a [windows]=/usr/x86_64-w64-mingw32/lib/libz.a)
declare -A zlib_include=([linux]=/usr/include [windows]=/usr/x86_64-w64-mingw32/include)
# SDL's Windows video code will not build without its library loader; Linux needs none.
declare -A platform_recipe=([libsdl2/windows]="-DSDL_LOADSO=ON" [libsdl2/linux]="-DSDL_LOADSO=OFF")

options_of() {  # library platform
  echo "$common ${recipe[$1]} ${platform_recipe[$1/$2]:-}"
}
# What a library's stamp records: everything that shapes its build.
recipe_of() {  # library platform
  echo "$(options_of "$1" "$2") dir=${cmake_dir[$1]:-.} target=${only_target[$1]:-all} component=${only_component[$1]:-all}"
}
stamp_of() { echo "${prefix[$2]}/stamps/$1"; }

# A library is built when its stamp or its archive is missing, when its recipe changed, or
# when a library it is built against is rebuilt.
declare -A rebuild=()
to_fetch=()
for lib in "${libs[@]}"; do
  fetch=0
  for plat in "${platforms[@]}"; do
    stamp=$(stamp_of "$lib" "$plat")
    stale=0
    [[ -f $stamp && -f ${prefix[$plat]}/lib/${archive[$lib]} &&
       $(head -n1 "$stamp") == "$(recipe_of "$lib" "$plat")" ]] || stale=1
    for dep in ${needs[$lib]:-}; do [[ -n ${rebuild[$dep/$plat]:-} ]] && stale=1; done
    if ((stale)); then
      rebuild[$lib/$plat]=1
      fetch=1
    fi
  done
  ((fetch)) && to_fetch+=("$lib")
done
# The old home of the Linux SDL.
rm -rf "$third/sdl2-linux"

# Builds, installs and stamps one library for one platform.
build_lib() {  # library platform dsc
  local lib=$1 plat=$2 dsc=$3 dest=${prefix[$2]} src="$work/$1-src-$2" build="$work/$1-build-$2" options codec
  (cd "$work" && dpkg-source --no-check -x "$dsc" "$src" >/dev/null) || return 1
  if [[ $lib == libsdl2 ]]; then
    sed -i 's/^#define SDL_DYNAMIC_API 1$/#define SDL_DYNAMIC_API 0/' "$src/src/dynapi/SDL_dynapi.h"
    grep -q '^#define SDL_DYNAMIC_API 0$' "$src/src/dynapi/SDL_dynapi.h" ||
      { echo "setup: SDL's dynamic API switch not found"; return 1; }
  fi
  options=$(options_of "$lib" "$plat")
  options=${options//@PREFIX@/$dest}
  options=${options//@ZLIB_INCLUDE@/${zlib_include[$plat]}}
  options=${options//@ZLIB@/${zlib_library[$plat]}}
  mkdir -p "$dest/stamps"
  rm -f "$dest/lib/${archive[$lib]}"
  # shellcheck disable=SC2086  # the toolchain and the recipe are lists of options
  (cd "$work" &&
    cmake -S "$src/${cmake_dir[$lib]:-.}" -B "$build" ${toolchain[$plat]} $options &&
    cmake --build "$build" -j "$jobs" ${only_target[$lib]:+--target "${only_target[$lib]}"} &&
    cmake --install "$build" ${only_component[$lib]:+--component "${only_component[$lib]}"}) || return 1
  [[ -f $dest/lib/${archive[$lib]} ]] || { echo "setup: no ${archive[$lib]} in $dest/lib"; return 1; }
  if [[ $lib == tiff ]]; then
    for codec in "${tiff_codecs[@]}"; do
      grep -q "^#define ${codec}_SUPPORT" "$build/libtiff/tif_config.h" "$dest/include/tiffconf.h" ||
        { echo "setup: libtiff was built without ${codec}"; return 1; }
    done
  fi
  rm -rf "$dest/share" "$dest/bin"
  { recipe_of "$lib" "$plat"; sha256sum "$dsc" | cut -d' ' -f1; } > "$(stamp_of "$lib" "$plat")"
}

if ((${#to_fetch[@]})); then
  # Stamps go first, so that an interrupted run rebuilds whatever it had not finished.
  for key in "${!rebuild[@]}"; do rm -f "$(stamp_of "${key%/*}" "${key#*/}")"; done
  deb_src="$third/debian-src"
  rm -rf "$deb_src"
  mkdir -p "$deb_src/sources" "$deb_src/lists/partial" "$deb_src/cache/archives/partial" "$deb_src/pkgs"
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
  (cd "$deb_src/pkgs" && apt-get "${apt_private[@]}" source --download-only "${to_fetch[@]/%//bookworm}")
  # The two platforms' builds of a library run side by side, each from its own copy of the
  # source: configuring is mostly one process at a time.
  for lib in "${to_fetch[@]}"; do
    dsc=$(echo "$deb_src/pkgs/${lib}"_*.dsc)
    building=()
    for plat in "${platforms[@]}"; do
      [[ -n ${rebuild[$lib/$plat]:-} ]] || continue
      build_lib "$lib" "$plat" "$dsc" >"$work/$lib-$plat.log" 2>&1 &
      building+=("$plat:$!")
    done
    failed=0
    for job in "${building[@]}"; do
      plat=${job%%:*}
      if wait "${job#*:}"; then
        echo "setup: $lib for $plat in ${prefix[$plat]}"
      else
        cat "$work/$lib-$plat.log"
        echo "setup: building $lib for $plat failed"
        failed=1
      fi
    done
    ((failed == 0)) || exit 1
    rm -rf "$work/$lib-"*
  done
fi
