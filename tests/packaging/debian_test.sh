#!/usr/bin/env bash
# The Debian packages as a user meets them: built from debian/ with Debian's
# tools for this machine and for armhf, checked by lintian (no error, no
# warning that the packages do not override with a reason), and the native
# ones installed with dpkg into a throwaway root whose database holds only
# the C and C++ runtime of this machine, then run from there.
# Usage: tests/packaging/debian_test.sh SCRATCH
# Runs as root; what runs the installed programs runs in the test sandbox
# (a private /var), the rest needs the machine's dpkg database in /var.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(realpath -m "$1")
mode=${2:-}
passed=0 failed=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"; passed=$((passed + 1))
  else
    echo "FAILED: $1"; failed=$((failed + 1))
  fi
}
finish() { echo "packages: $passed passed, $failed failed"; [[ $failed -eq 0 ]]; exit; }

native=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^project(tolvane-sarno VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The programs as installed in the throwaway root, in the sandbox.
if [[ $mode == --run-installed ]]; then
  usr=$scratch/root/usr
  sim=$usr/lib/$multiarch/tolvane-sim
  export LD_LIBRARY_PATH=$usr/lib/$multiarch
  check "tolvane --version runs from there" test "$("$usr/sbin/tolvane" --version)" = "tolvane $version"
  check "peci --version runs from there" test "$("$usr/bin/peci" --version)" = "peci $version"
  "$sim/bpimage" --rows 3 --size 100 >/var/bpfw.hex
  check "tolvane-check finds a generated image flashable" \
    sh -c "'$usr/bin/tolvane-check' | tail -n 1 | grep -qx 'the image can be flashed'"
  output=$(LD_PRELOAD="$sim/libhalvet-sim.so $sim/libpause-recorder.so" "$usr/sbin/tolvane" a0 2>&1)
  check "tolvane updates the simulated backplane" test "$output" = "...success"
  check "tolvane-status reads the final record" \
    test "$("$usr/bin/tolvane-status" | head -n 1)" = "done 100%"
  check "tolvane-status names the last successful update from the history" \
    sh -c "'$usr/bin/tolvane-status' | grep -q '^last successful update of a0 on /dev/i2c5: '"
  # The packages' plain /usr, found under the throwaway root as a sysroot.
  pkg() {
    PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$usr/lib/$multiarch/pkgconfig \
      PKG_CONFIG_SYSROOT_DIR=$scratch/root PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
      PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config "$@" sarno
  }
  check "sarno.pc names the plain /usr folders, which pkg-config leaves out" \
    test "$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$usr/lib/$multiarch/pkgconfig \
      pkg-config --cflags sarno | xargs)" = ""
  check "a C program builds against libsarno-dev" \
    cc -std=c11 $(pkg --cflags) -o "$scratch/client" "$root/tests/peci/sarno_c_client.c" $(pkg --libs)
  check "it answers through the packaged library" \
    sh -c "LD_PRELOAD='$sim/libpeci-sim.so' '$scratch/client' | grep -q '^ping=0$'"
  echo "installed: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
fi

rm -rf "$scratch"
mkdir -p "$scratch"
for arch in "$native" armhf; do
  start=$SECONDS
  if [[ $arch == "$native" ]]; then
    check "the $arch packages build" "$root/packaging/build-debs" "$scratch/$arch" >/dev/null
  else
    check "the $arch packages build" "$root/packaging/build-debs" "$scratch/$arch" "$arch" >/dev/null
  fi
  echo "($arch packages built in $((SECONDS - start)) s)"
  compgen -G "$scratch/$arch/tolvane_*_$arch.deb" >/dev/null || finish
  check "lintian on the $arch packages: no error, no warning" \
    sh -c "lintian --fail-on error,warning '$scratch/$arch'/*.changes >'$scratch/lintian-$arch.txt' 2>&1"
  grep -E '^[EW]: ' "$scratch/lintian-$arch.txt"
done

deb() { ls "$scratch/$native/$1"_*_"$native".deb; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contains() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -qx "$2"; }
check "the packages carry the project's one version ($version)" \
  test "$(field tolvane Version)" = "$version"
check "tolvane depends on the I2C library: our package, or another that provides halvet" \
  sh -c "dpkg-deb -f '$(deb tolvane)' Depends | grep -Eq '(^|, )libhalvet-i2cdev \| halvet(,|$)'"
check "libsarno1 depends on the checksum library: our package, or another that provides morrit" \
  sh -c "dpkg-deb -f '$(deb libsarno1)' Depends | grep -Eq '(^|, )libmorrit-soft \| morrit(,|$)'"
check "tolvane ships its service unit and the inhibitor drop-in as an example" \
  sh -c "dpkg-deb -c '$(deb tolvane)' | awk '{print \$6}' | grep -qx './lib/systemd/system/tolvane@.service' &&
         dpkg-deb -c '$(deb tolvane)' | awk '{print \$6}' | grep -qx './usr/share/doc/tolvane/examples/inhibit.conf'"
manual_names_the_unit() {
  dpkg-deb --fsys-tarfile "$(deb tolvane)" | tar -xO ./usr/share/man/man8/tolvane.8.gz | zcat |
    grep -qx '\.I /lib/systemd/system/tolvane@\.service'
}
check "tolvane(8) names the service unit where the package puts it" manual_names_the_unit
check "apt resolves tolvane with the I2C library's package beside it" \
  sh -c "apt-get install --simulate --no-install-recommends '$(deb tolvane)' '$(deb libhalvet-i2cdev)' >'$scratch/apt.log' 2>&1 ||
         { cat '$scratch/apt.log'; false; }"
check "libhalvet-i2cdev provides halvet" test "$(field libhalvet-i2cdev Provides)" = halvet
check "libmorrit-soft provides morrit" test "$(field libmorrit-soft Provides)" = morrit
check "libsarno1 carries a symbols file and the ldconfig trigger" \
  sh -c "dpkg-deb --ctrl-tarfile '$(deb libsarno1)' | tar -t | grep -qx './symbols' &&
         dpkg-deb --ctrl-tarfile '$(deb libsarno1)' | tar -xO ./triggers | grep -q ldconfig"
check "libsarno1 lives in the multiarch folder" contains libsarno1 "./usr/lib/$multiarch/libsarno.so.1.0.0"
check "tolvane is in /usr/sbin" contains tolvane ./usr/sbin/tolvane
check "tolvane ships its records directory, root's and 0755" \
  sh -c "dpkg-deb -c '$(deb tolvane)' | grep -Eq '^drwxr-xr-x root/root .* \\./var/lib/tolvane/\$'"
check "tolvane makes that directory at boot too" \
  sh -c "dpkg-deb --fsys-tarfile '$(deb tolvane)' | tar -xO ./usr/lib/tmpfiles.d/tolvane.conf |
         grep -qx 'd /var/lib/tolvane 0755 root root -'"
check "tolvane's manual is compressed" contains tolvane ./usr/share/man/man8/tolvane.8.gz
check "the binaries are stripped, their symbols in -dbgsym packages" \
  sh -c "test -e '$(deb tolvane-dbgsym)' && dpkg-deb --fsys-tarfile '$(deb tolvane)' |
         tar -xO ./usr/sbin/tolvane | file - | grep -q ', stripped'"
check "no runtime package carries a simulator" \
  sh -c "! { dpkg-deb -c '$(deb tolvane)'; dpkg-deb -c '$(deb libsarno1)'; } | grep -q tolvane-sim"

# A throwaway root: dpkg's database there knows only the runtimes of this
# machine, so every other dependency must come from the packages themselves.
target=$scratch/root
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/available"
dpkg-query -s "libc6:$native" "libgcc-s1:$native" "libstdc++6:$native" >"$target/var/lib/dpkg/status"
check "dpkg installs the packages into the throwaway root, their dependencies met" \
  sh -c "dpkg --root='$target' --force-script-chrootless --force-not-root -i \
         \$(ls '$scratch/$native'/*_$native.deb | grep -v -- -dbgsym_) >'$scratch/dpkg.log' 2>&1 ||
         { cat '$scratch/dpkg.log'; false; }"
check "the installed programs run" "$root/cmake/run-in-sandbox" "$0" "$scratch" --run-installed
finish
