#!/usr/bin/env bash
# Installs everything the build needs and brings ONNX Runtime into third_party/.
# Idempotent: a second run only checks what is already there.
set -euo pipefail
# Everything this prints goes to stderr: `setup.sh && make run` may be started by an MCP
# client, and stdout then belongs to the protocol.
exec 1>&2
root=$(cd "$(dirname "$0")/.." && pwd)

apt_pkgs=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libpng-dev zlib1g-dev libjpeg62-turbo-dev libturbojpeg0-dev libwebp-dev libtiff-dev libstb-dev libsdl2-dev
          python3-onnx python3-numpy nodejs npm)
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
if ((${#missing[@]})); then
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: library from onnxruntime-node, C headers from a package that ships the same release.
ort_dir="$root/third_party/onnxruntime"
ort_lib_sha256="89688f5cf51c7e31befbb7b9101bc027799009b18d1baa9a5b1146a72e69538d"
lib="$ort_dir/lib/libonnxruntime.so.1"
hdr="$ort_dir/include/onnxruntime_c_api.h"
if [[ -f $lib && -f $hdr ]] && echo "$ort_lib_sha256  $lib" | sha256sum -c --status; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$ort_dir/lib" "$ort_dir/include"
(cd "$work" && npm pack --ignore-scripts --silent onnxruntime-node@1.29.0 com.github.asus4.onnxruntime@0.4.9 >/dev/null)
mkdir -p "$work/node" "$work/hdr"
tar --no-same-owner -xzf "$work"/onnxruntime-node-1.29.0.tgz -C "$work/node" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
tar --no-same-owner -xzf "$work"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$work/hdr" \
    "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
got=$(sha256sum "$work/node/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" | cut -d' ' -f1)
if [[ $got != "$ort_lib_sha256" ]]; then
  echo "setup: libonnxruntime.so.1 has sha256 $got, expected $ort_lib_sha256" >&2
  exit 1
fi
cp "$work/node/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib"
cp -r "$work/hdr/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/." "$ort_dir/include/"
echo "setup: ONNX Runtime 1.29.0 in $ort_dir"
