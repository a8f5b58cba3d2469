#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, starting from the committed corpus (which keeps
# every input that once failed) and the generated seed images. Fails on the first finding
# and leaves the input under BUILD/artifacts/.
# Usage: fuzz/run.sh [BUILD] [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-fuzz}" && pwd)
seconds=${2:-10}

# The decoders may use up to 512 MiB for the pixels: a single allocation larger than that
# means a decoder took more than it was allowed. In all, a decode at the limit peaked at
# 620 MB here with the sanitizers' own memory; libpng's row buffers can add up to as much
# again for a one-row image. A peak near three times the limit is a decoder that allocates
# far more than its pixels (a progressive JPEG's coefficient buffers, say). A smaller
# quarantine of freed memory keeps the peak about the decode at hand. A decode at the limit
# takes about 10 s instrumented, so only a minute counts as a hang.
limits=(-malloc_limit_mb=640 -rss_limit_mb=1536 -timeout=60)
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}

mkdir -p "$build/artifacts" "$build/logs"
for target in json png jpeg webp tiff bmp; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  dirs=("$work")
  [[ -d $build/seeds/$target ]] && dirs+=("$build/seeds/$target")
  [[ -d $root/fuzz/corpus/$target ]] && dirs+=("$root/fuzz/corpus/$target")
  extra=()
  [[ -f $root/fuzz/$target.dict ]] && extra+=("-dict=$root/fuzz/$target.dict")
  log="$build/logs/$target.log"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" "${limits[@]}" "${extra[@]}" \
      -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed; the input is in $build/artifacts/ (log: $log)" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  echo "fuzz: $target ok, $runs runs, $cov"
done
