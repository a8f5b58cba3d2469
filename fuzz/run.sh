#!/usr/bin/env bash
# The fuzz step of `make test`: the same result for the same commit on any machine. For each
# target, every committed input (fuzz/corpus/<target>/, which keeps every input that once
# failed) and every seed image is replayed as a regression case; then the target
# explores for a fixed number of runs from a fixed random seed, starting from those inputs
# and an empty working corpus. Nothing is bounded by time, and nothing is kept from an
# earlier run. Fails on the first finding and leaves the input under BUILD/artifacts/.
#   fuzz/run.sh [BUILD]
# With FUZZ_SECONDS set, each target explores for that long instead, from a random seed,
# keeping what it finds in BUILD/explore/<target>/ for the next such run (make fuzz-explore).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-fuzz}" && pwd)
seconds=${FUZZ_SECONDS:-}

# The decoders may use up to 512 MiB for the pixels: a single allocation larger than that
# means a decoder took more than it was allowed. In all, a decode at the limit peaked at
# 620 MB here with the sanitizers' own memory; libpng's row buffers can add up to as much
# again for a one-row image. A peak near three times the limit is a decoder that allocates
# far more than its pixels (a progressive JPEG's coefficient buffers, say). A smaller
# quarantine of freed memory keeps the peak about the decode at hand.
# The timeout only catches a hang: the inputs of a run are the same on every machine, and
# none of them takes a second here, so no machine is slow enough to reach it with one.
limits=(-malloc_limit_mb=640 -rss_limit_mb=1536 -timeout=300)
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}

# Runs per target in CI, each target about ten seconds here: decoders that fill
# whole-limit buffers for tiny inputs get through far fewer in that time.
declare -A runs=([json]=400000 [png]=6000 [jpeg]=6000 [webp]=4000 [tiff]=50000 [bmp]=4000)

# The fields of libFuzzer's final statistics line that two runs of one commit share.
summary() {
  local done_line
  done_line=$(grep -o 'DONE .*' "$1" | tail -n 1 || true)
  grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' <<<"$done_line" || echo '?'
}

fail() {
  tail -n 60 "$2" >&2
  echo "fuzz: $1 failed; the input is in $build/artifacts/ (log: $2)" >&2
  exit 1
}

mkdir -p "$build/artifacts" "$build/logs"
# The seed images, written afresh: what an earlier run left in the folder plays no part.
rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"
for target in json png jpeg webp tiff bmp; do
  fuzzer="$build/fuzz/${target}_fuzz"
  artifacts=-artifact_prefix="$build/artifacts/$target-"
  # Named in a fixed order: libFuzzer's own order for a folder is the file system's.
  inputs=()
  for dir in "$build/seeds/$target" "$root/fuzz/corpus/$target"; do
    [[ -d $dir ]] && while IFS= read -r file; do inputs+=("$file"); done \
      < <(find "$dir" -type f | LC_ALL=C sort)
  done
  extra=()
  [[ -f $root/fuzz/$target.dict ]] && extra+=("-dict=$root/fuzz/$target.dict")

  # Each input whole and on its own; the exploration below would cut long ones short.
  log="$build/logs/$target-replay.log"
  if ((${#inputs[@]})) && ! "$fuzzer" "${limits[@]}" "$artifacts" "${inputs[@]}" >"$log" 2>&1; then
    fail "$target" "$log"
  fi

  log="$build/logs/$target.log"
  list="$build/logs/$target-inputs.txt"
  (IFS=,; printf %s "${inputs[*]}") >"$list"
  if [[ -n $seconds ]]; then
    work="$build/explore/$target"
    mkdir -p "$work"
    bound=(-max_total_time="$seconds")
  else
    work="$build/corpus/$target"
    rm -rf "$work"
    mkdir -p "$work"
    # Nothing on a timer (rereading the working corpus, purging the allocator, which moves
    # what later allocations get), and no mutations from compared values: those include
    # addresses, which differ from one run to the next.
    bound=(-seed=1 -runs="${runs[$target]}" -reload=0 -purge_allocator_interval=-1 -use_cmp=0)
  fi
  if ! "$fuzzer" "${bound[@]}" "${limits[@]}" "${extra[@]}" "$artifacts" -seed_inputs="@$list" \
      -print_final_stats=1 "$work" >"$log" 2>&1; then
    fail "$target" "$log"
  fi
  executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz: $target ok, ${#inputs[@]} inputs replayed, $executed runs, $(summary "$log")"
done
