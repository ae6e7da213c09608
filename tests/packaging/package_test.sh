#!/usr/bin/env bash
# Builds the Debian packages, unpacks them into a scratch root, and checks
# what each holds and that tolvane and a program built against libsarno-dev
# work from there. Runs inside the test sandbox (a private /var).
# Usage: package_test.sh BUILD_DIR SCRATCH C_CLIENT_SOURCE CC BINDIR LIBDIR MANDIR SIMDIR
# (the last four: the build's install folders, relative to the prefix)
set -euo pipefail
build=$1 scratch=$2 client=$3 cc=$4 bindir=$5 libdir=$6 mandir=$7 simdir=$8
failures=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

rm -rf "$scratch"
mkdir -p "$scratch/root"
(cd "$build" && cpack -G DEB -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; exit 1; }
deb() { ls "$scratch"/packages/"$1"_*.deb; }
for name in tolvane libsarno1 libsarno-dev sarno-tools tolvane-sim; do
  check "package $name built" test -f "$(deb "$name")"
  dpkg -x "$(deb "$name")" "$scratch/root"
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -v '/$'; }
check "libsarno-dev depends on this libsarno1" \
  test "$(field libsarno-dev Depends)" = "libsarno1 (= $(field libsarno1 Version))"
check "libsarno1 carries a shlibs file for its soname" \
  sh -c "dpkg-deb --ctrl-tarfile '$(deb libsarno1)' | tar -xO ./shlibs | grep -q '^libsarno 1 libsarno1'"
check "the runtime packages carry no simulator or stand-in" \
  sh -c "! { dpkg-deb -c '$(deb tolvane)'; dpkg-deb -c '$(deb libsarno1)'; } | grep -Eq 'tolvane-sim|halvet|morrit'"
check "tolvane holds the program, the image check, the status reader and their manuals" \
  test "$(contents tolvane | sort | tr '\n' ' ')" = \
  "./usr/$bindir/tolvane ./usr/$bindir/tolvane-check ./usr/$bindir/tolvane-status ./usr/$mandir/man1/tolvane-check.1 ./usr/$mandir/man1/tolvane-status.1 ./usr/$mandir/man8/tolvane.8 "

usr=$scratch/root/usr
export LD_LIBRARY_PATH=$usr/$libdir
export ASAN_OPTIONS=verify_asan_link_order=0

# tolvane from the package, on the simulated bus from tolvane-sim.
"$usr/$simdir/bpimage" --rows 3 --size 100 >/var/bpfw.hex
check "the packaged tolvane-check finds the image flashable" \
  sh -c "'$usr/$bindir/tolvane-check' | tail -n 1 | grep -qx 'the image can be flashed'"
output=$(HALVET_SIM_FLASH_OUT=$scratch/flash.txt \
  LD_PRELOAD="$usr/$simdir/libhalvet-sim.so $usr/$simdir/libpause-recorder.so" \
  "$usr/$bindir/tolvane" a0)
check "the packaged tolvane updates the simulated backplane" test "$output" = "...success"
check "the model stored three rows" test "$(grep -c '^row ' "$scratch/flash.txt")" = 3
check "the packaged tolvane-status reads the final record" \
  test "$("$usr/$bindir/tolvane-status")" = "done 100%"

# A user's program built against libsarno-dev through its pkg-config file.
pkg() { PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$usr/$libdir/pkgconfig pkg-config "$@" sarno; }
check "a C program builds against libsarno-dev" \
  "$cc" -std=c11 $(pkg --cflags) -o "$scratch/client" "$client" $(pkg --libs)
client_out=$(LD_PRELOAD=$usr/$simdir/libpeci-sim.so "$scratch/client")
check "the program answers through the packaged library" \
  sh -c "printf '%s\n' '$client_out' | grep -q '^ping=0$'"
check "the program runs against libsarno.so.1 from the package" \
  sh -c "ldd '$scratch/client' | grep -q '$usr/$libdir/libsarno.so.1'"

[[ $failures -eq 0 ]]
