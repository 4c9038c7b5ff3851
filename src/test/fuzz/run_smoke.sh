#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build over its seed corpus, then on fresh inputs for a
# while, each target in its own process, several at once. A crash, a leak, a sanitizer report or a
# broken property fails the run and prints the input that reproduces it in hex.
#   run_smoke.sh FUZZ_ZELTAR CORPORA_DIR [SECONDS [JOBS]]
# The seed corpora in the tree are only read: new inputs go to a temporary copy.
set -euo pipefail
fuzz_zeltar=$1
corpora=$2
seconds=${3:-20}
jobs=${4:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# Reports with file and line: the sanitizers look for the symbolizer under this name.
for symbolizer in llvm-symbolizer llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
    break
  fi
done

run_one() {
  local target=$1
  local dir="$work/$target"
  mkdir -p "$dir/new" "$dir/found"
  local seeds=()
  if [ -d "$corpora/$target" ]; then seeds=("$corpora/$target"); fi
  local started=$SECONDS
  if FUZZ=$target "$fuzz_zeltar" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=1024 -print_final_stats=1 \
       -artifact_prefix="$dir/found/" "$dir/new" "${seeds[@]}" >"$dir/log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    printf '%-26s ok    %9s runs %4ds\n' "$target" "${runs:-?}" $((SECONDS - started))
    return 0
  fi
  printf '%-26s FAILED after %ds\n' "$target" $((SECONDS - started))
  tail -n 60 "$dir/log"
  local input
  for input in "$dir"/found/*; do
    [ -e "$input" ] || continue
    echo "reproducing input $(basename "$input") ($(wc -c <"$input") bytes), hex:"
    od -An -v -tx1 "$input" | tr -d ' \n'
    echo
    echo "replay: FUZZ=$target $fuzz_zeltar <file of those bytes>"
  done
  return 1
}
export -f run_one
export fuzz_zeltar corpora seconds work

targets=$(FUZZ= "$fuzz_zeltar" --list)
echo "fuzz smoke: $(echo "$targets" | wc -l) targets, ${seconds}s of fresh inputs each after the corpus, $jobs at a time"
status=0
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
exit $status
