#!/usr/bin/env bash
# The demo behind ./run demo: a full firmware update of the simulated
# backplane by the installed tolvane, with the real pauses of the link, in a
# private /var. Another process shows the update's progress live from the
# progress file, and the model checks at the end that its flash holds the
# image. Usage: tools/demo.sh STAGE  (an install tree)
set -euo pipefail
STAGE=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# The system's paths are fixed, so the demo runs with a /var of its own.
if [[ ${TOLV_SANDBOX:-} != 1 ]]; then
  exec "$ROOT/cmake/run-in-sandbox" "$0" "$STAGE"
fi

SIM=$STAGE/lib/tolvane-sim
WORK=/var/tmp/demo
ROWS=${DEMO_ROWS:-64}
SIZE=${DEMO_ROW_SIZE:-128}
mkdir -p "$WORK"
export LD_LIBRARY_PATH=$STAGE/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export ASAN_OPTIONS=verify_asan_link_order=0

bold() { printf '\033[1m%s\033[0m\n' "$*"; }

bold "1. A firmware image of $ROWS rows of $SIZE bytes over two flash arrays"
"$SIM/bpimage" --rows "$ROWS" --size "$SIZE" --arrays 2 >/var/bpfw.hex
printf '   /var/bpfw.hex: %s bytes, header %s, first row %.40s...\n' \
  "$(stat -c %s /var/bpfw.hex)" "$(head -n 1 /var/bpfw.hex)" "$(sed -n 2p /var/bpfw.hex)"

bold "2. tolvane a0, against the simulated backplane at 0xa0 on /dev/i2c5"
HALVET_SIM_LOG=$WORK/bus.log HALVET_SIM_FLASH_OUT=$WORK/flash.txt PAUSE_RECORDER_REAL=1 \
  LD_PRELOAD="$SIM/libhalvet-sim.so $SIM/libpause-recorder.so" \
  "$STAGE/sbin/tolvane" a0 >"$WORK/console.txt" 2>&1 &
flasher=$!
started=$(date +%s%N)

bold "3. tolvane-status --watch, another process reading /var/tolvane.progress"
# The file appears with the first record, after the wake-up's second of rest.
for _ in $(seq 1 100); do
  [[ -e /var/tolvane.progress ]] && break
  kill -0 "$flasher" 2>/dev/null || break
  sleep 0.05
done
"$STAGE/bin/tolvane-status" --watch || true
status=0
wait "$flasher" || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

bold "4. What tolvane printed (exit status $status, $((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s)"
printf '   '
cat "$WORK/console.txt"
[[ $(tail -c 1 "$WORK/console.txt") == "" ]] || echo
printf '   bus calls: %s writes, %s reads; pauses: %s\n' \
  "$(grep -c '^write' "$WORK/bus.log")" "$(grep -c '^read' "$WORK/bus.log")" \
  "$(grep -c '^pause' "$WORK/bus.log")"
printf '   final record: '
"$STAGE/bin/tolvane-status" | sed '2,$s/^/   /'

bold "5. The model's verdict"
# Every image row against what the model stored for it.
if awk '
  NR == FNR {
    if (FNR > 1) {
      t = toupper($1); key = substr(t, 2, 2) " " substr(t, 4, 4)
      want[key] = substr(t, 12, length(t) - 13); rows++
    }
    next
  }
  $1 == "exit_count" { exits = $2 }
  $1 == "in_bootloader" { inboot = $2 }
  $1 == "row" { got[toupper($2 " " $3)] = toupper($4) }
  END {
    bad = 0
    for (k in want) if (got[k] != want[k]) { bad++; if (bad <= 3) print "   row " k " differs" }
    printf "   %d of %d rows in flash match the image; exit commands %d; back in the application: %s\n",
      rows - bad, rows, exits, inboot == 0 ? "yes" : "no"
    exit bad != 0 || exits != 1
  }' /var/bpfw.hex "$WORK/flash.txt"; then
  bold "   The backplane's flash matches the image."
else
  bold "   The backplane's flash does NOT match the image."
  exit 1
fi

bold "6. An update cut short, and the next run finishing it"
# One chip for every process (a state file), which stays in its bootloader
# until it holds the whole image, as a real one does.
RESUME_ROWS=${DEMO_RESUME_ROWS:-8}
"$SIM/bpimage" --rows "$RESUME_ROWS" --size "$SIZE" --arrays 2 --seed 2 >/var/bpfw.hex
cp /var/bpfw.hex "$WORK/reference.hex"
printf 'reference_image=%s\nkill_after_call=%d\n' "$WORK/reference.hex" 30 >"$WORK/cut.scenario"
printf 'reference_image=%s\n' "$WORK/reference.hex" >"$WORK/whole.scenario"
export HALVET_SIM_STATE=$WORK/chip.state
rm -f "$HALVET_SIM_STATE"
printf '   $ tolvane a0        # killed after its 30th bus call, as by a reboot\n   '
status=0
# The shell's own word on the killed process is left out.
{ HALVET_SIM_SCENARIO=$WORK/cut.scenario LD_PRELOAD="$SIM/libhalvet-sim.so $SIM/libpause-recorder.so" \
  "$STAGE/sbin/tolvane" a0 2>&1 || status=$?; } 2>/dev/null
printf '\n   (exit status %d)\n   $ tolvane-status\n' "$status"
"$STAGE/bin/tolvane-status" | sed 's/^/   /' || true
printf '   $ tolvane a0\n'
HALVET_SIM_SCENARIO=$WORK/whole.scenario HALVET_SIM_FLASH_OUT=$WORK/resumed.txt \
  LD_PRELOAD="$SIM/libhalvet-sim.so $SIM/libpause-recorder.so" \
  "$STAGE/sbin/tolvane" a0 2>&1 | sed 's/^/   /'
unset HALVET_SIM_STATE
if grep -qx 'in_bootloader 0' "$WORK/resumed.txt" && grep -qx 'app_whole 1' "$WORK/resumed.txt"; then
  bold "   The backplane runs its whole new application again."
else
  bold "   The backplane did NOT come back."
  exit 1
fi

if [[ -x $STAGE/bin/peci && -e $SIM/libpeci-sim.so ]]; then
  bold "7. And a PECI bring-up command against the simulated processors"
  for command in "ping" "temp" "dib"; do
    printf '   $ peci -a 0x30 %s\n' "$command"
    LD_PRELOAD=$SIM/libpeci-sim.so "$STAGE/bin/peci" -a 0x30 $command | sed 's/^/   /' || true
  done
fi
