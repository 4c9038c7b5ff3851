#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build over its seed corpus, then on fresh inputs for a
# while, each target in its own process, several at once. A crash, a leak, a sanitizer report or a
# broken property fails the run and prints the input that reproduces it in hex. An input that
# passes libFuzzer's time limit is run again alone: when it is fast alone, the machine stalled the
# process and the target goes on (at most twice), otherwise the run fails.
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

# libFuzzer's wall-clock limit per input; a loaded machine can stall a process for longer.
input_limit=60
# Stalls a target may meet before one counts as its own slowness.
max_stalls=2

executed() { sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1; }

# 0 when the input runs alone within the limit: the stall that stopped the target was the machine's.
fast_alone() {
  local target=$1 input=$2 log=$3
  FUZZ=$target "$fuzz_zeltar" -timeout="$input_limit" -rss_limit_mb=1024 -artifact_prefix="$input." "$input" >"$log" 2>&1
}

run_one() {
  local target=$1
  local dir="$work/$target"
  mkdir -p "$dir/new" "$dir/found" "$dir/stalled"
  local seeds=()
  if [ -d "$corpora/$target" ]; then seeds=("$corpora/$target"); fi
  local started=$SECONDS
  local stalls=0 left=$seconds runs_before=0
  while :; do
    if FUZZ=$target "$fuzz_zeltar" -max_total_time="$left" -timeout="$input_limit" -rss_limit_mb=1024 -print_final_stats=1 \
         -artifact_prefix="$dir/found/" "$dir/new" "${seeds[@]}" >"$dir/log" 2>&1; then
      local runs
      runs=$(executed "$dir/log")
      [ -n "$runs" ] && runs=$((runs + runs_before))
      printf '%-26s ok    %9s runs %4ds%s\n' "$target" "${runs:-?}" $((SECONDS - started)) \
        "$([ "$stalls" -gt 0 ] && echo " ($stalls stall(s) of the machine; each input fast alone)")"
      return 0
    fi
    # Only a lone wall-clock stop may be the machine's; anything else is the target's.
    local stalled=("$dir"/found/timeout-*)
    if [ "$stalls" -lt "$max_stalls" ] && grep -q 'ERROR: libFuzzer: timeout' "$dir/log" &&
       [ -e "${stalled[0]}" ] && [ "$(find "$dir/found" -type f | wc -l)" -eq 1 ]; then
      stalls=$((stalls + 1))
      mv "${stalled[0]}" "$dir/stalled/$stalls"
      if fast_alone "$target" "$dir/stalled/$stalls" "$dir/replay.log"; then
        echo "$target: an input exceeded ${input_limit}s but ran alone within it; going on"
        local stopped_after
        stopped_after=$(executed "$dir/log")
        runs_before=$((runs_before + ${stopped_after:-0}))
        left=$((seconds - (SECONDS - started)))
        [ "$left" -ge 1 ] || left=1
        continue
      fi
      mv "$dir/stalled/$stalls" "${stalled[0]}"
      echo "$target: the input that exceeded ${input_limit}s does not pass alone either"
      tail -n 20 "$dir/replay.log"
    fi
    break
  done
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
export -f run_one fast_alone executed
export fuzz_zeltar corpora seconds work input_limit max_stalls

targets=$(FUZZ= "$fuzz_zeltar" --list)
echo "fuzz smoke: $(echo "$targets" | wc -l) targets, ${seconds}s of fresh inputs each after the corpus, $jobs at a time"
status=0
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
exit $status
