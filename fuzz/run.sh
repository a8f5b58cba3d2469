#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, starting from the committed corpus (which keeps
# every input that once failed) and the generated seed images. Fails on the first finding
# and leaves the input under BUILD/artifacts/.
# Usage: fuzz/run.sh [BUILD] [SECONDS_PER_TARGET]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-fuzz}" && pwd)
seconds=${2:-10}

# The decoders may use up to 512 MiB for the pixels; with the sanitizers' own memory a
# decode at that limit peaks between 620 and 800 MB. A single allocation larger than the
# limit, or a peak near three times it, means a decoder took far more than it was allowed.
# A decode at the limit takes about 10 s instrumented, so only a minute counts as a hang.
limits=(-malloc_limit_mb=640 -rss_limit_mb=1536 -timeout=60)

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
