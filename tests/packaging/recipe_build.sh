#!/usr/bin/env bash
# Builds the product the way a distribution package or an image recipe does:
# a plain cmake without presets, tests off, the builder's own compiler, flags
# and toolchain file, and no GoogleTest on the machine; installs it with
# DESTDIR and checks what lands where and that it runs from there. Warnings
# are errors here (TOLV_WERROR), so such builds stay clean of our warnings.
#   tests/packaging/recipe_build.sh WORK_DIR
# Builds a native one with clang at -O3 and a 32-bit ARM one with the
# toolchain file of tests/packaging/image-builder-armhf.cmake at -O2, and
# runs the controller image's recipe exactly as README.md gives it (its
# placeholders /path/to/image/sysroot and /path/to/image and its build
# folder build/image taken for folders of WORK_DIR).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[[ $# -eq 1 ]] || { echo "usage: $0 WORK_DIR" >&2; exit 2; }
mkdir -p "$1"
work=$(cd "$1" && pwd)

# GoogleTest out of sight: in a private mount namespace its source tree and
# any installed copy are covered by empty folders.
if [[ ${TOLV_SANDBOX:-} != 1 ]]; then
  exec "$ROOT/cmake/run-in-sandbox" "$0" "$work"
fi
for hidden in /usr/src/googletest /usr/include/gtest /usr/include/gmock /usr/lib/*/cmake/GTest; do
  if [[ -d $hidden ]]; then mount -t tmpfs -o ro tmpfs "$hidden"; fi
done

passed=0 failed=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1"
    failed=$((failed + 1))
  fi
}
hardening='-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Wformat-security -Werror=format-security'
jobs=${JOBS:-$(nproc)}

# build_and_install NAME ENV... -- CMAKE_ARGS...: configure, build, and
# install into $work/NAME/root with DESTDIR; prefix /usr as packages have it.
build_and_install() {
  local name=$1 env=()
  shift
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  local build=$work/$name/build
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  env "${env[@]}" cmake -S "$ROOT" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DTOLV_WERROR=ON \
    -DTOLV_GTEST_SOURCE_DIR="$work/no-googletest" -DCMAKE_INSTALL_PREFIX=/usr "$@" \
    >"$work/$name/configure.log" 2>&1 || { cat "$work/$name/configure.log"; return 1; }
  cmake --build "$build" -j "$jobs" >"$work/$name/build.log" 2>&1 ||
    { tail -n 60 "$work/$name/build.log"; return 1; }
  DESTDIR=$work/$name/root cmake --install "$build" >"$work/$name/install.log" 2>&1 ||
    { cat "$work/$name/install.log"; return 1; }
}

cache() { sed -n "s/^$2:[A-Z]*=//p" "$work/$1/build/CMakeCache.txt"; }
no_googletest() {
  ! grep -qi 'gtest' <(ninja -C "$work/$1/build" -t targets all) &&
    ! grep -q '^GTest_DIR' "$work/$1/build/CMakeCache.txt"
}
only_under_usr() { [[ $(cd "$work/$1/root" && echo *) == usr ]]; }
elf_files() { # elf_files ROOT: every ELF file of the tree
  find "$1" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' sh {} \; -print
}
no_run_path() { # no_run_path ROOT: no installed binary carries a run path
  local file found=0
  while read -r file; do
    found=1
    if readelf -d "$file" | grep -Eq '\((RPATH|RUNPATH)\)'; then
      echo "run path in $file: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
      return 1
    fi
  done < <(elf_files "$1")
  [[ $found -eq 1 ]]
}
unit_where_the_manual_says() { # unit_where_the_manual_says ROOT: tolvane(8) names the unit's path
  local named
  named=$(sed -n 's|^\.I \(/.*/tolvane@\.service\)$|\1|p' "$1/usr/share/man/man8/tolvane.8")
  [[ -n $named && -f $1$named ]] || { echo "tolvane(8) names '$named'"; return 1; }
}
all_files() { # all_files FOLDER FILE...
  local folder=$1 file
  shift
  for file in "$@"; do
    [[ -f $folder/$file ]] || { echo "missing: $folder/$file"; return 1; }
  done
}
machine_is() { readelf -h "$2" | grep -Eq "Machine: .*$1"; }
needs_no_cxx_runtime() {
  ! readelf -d "$1" | grep -E '\(NEEDED\)' | grep -qE 'libstdc\+\+|libgcc_s'
}
pc_libdir_is() { # pc_libdir_is NAME: sarno.pc names the folder it is installed to, as is
  local usr=$work/$1/root/usr libdir
  libdir=$(cache "$1" CMAKE_INSTALL_LIBDIR)
  [[ $(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$usr/$libdir/pkgconfig \
    pkg-config --variable=libdir sarno) == "/usr/$libdir" ]]
}
# components_make_the_install NAME: installed one component at a time, the
# packages' components together lay out exactly the whole install, each
# file in one of them (an install() with no component or a misspelt one
# would leave its file out of every package that is built by component).
components_make_the_install() {
  local parts=$work/$1/components component
  rm -rf "$parts" "$parts.files" "$parts.log" && mkdir -p "$parts" && : >"$parts.files"
  for component in tolvane libsarno1 libsarno-dev sarno-tools tolvane-sim platform-standins; do
    DESTDIR=$parts/$component cmake --install "$work/$1/build" --component "$component" \
      >>"$parts.log" 2>&1 || { cat "$parts.log"; return 1; }
    [[ ! -d $parts/$component ]] ||
      (cd "$parts/$component" && find . \( -type f -o -type l \)) >>"$parts.files"
  done
  diff <(LC_ALL=C sort "$parts.files") \
    <(cd "$work/$1/root" && find . \( -type f -o -type l \) | LC_ALL=C sort)
}

check_tree() { # check_tree NAME MACHINE RUNNER...
  local name=$1 machine=$2 usr=$work/$1/root/usr libdir
  shift 2
  libdir=$(cache "$name" CMAKE_INSTALL_LIBDIR)
  check "$name: no GoogleTest target or lookup" no_googletest "$name"
  check "$name: DESTDIR holds the whole install, all under the prefix" only_under_usr "$name"
  check "$name: the components together install all of it, each file once" \
    components_make_the_install "$name"
  check "$name: the programs in bin" all_files "$usr/bin" tolvane-status tolvane-check peci
  check "$name: tolvane, for the administrator, in sbin" all_files "$usr/sbin" tolvane
  check "$name: the records directory made at boot" all_files "$usr/lib/tmpfiles.d" tolvane.conf
  check "$name: the libraries, pkg-config and CMake files in $libdir" \
    all_files "$usr/$libdir" libsarno.so.1 libsarno.so libhalvet.so libmorrit.so \
    pkgconfig/sarno.pc cmake/sarno/sarnoConfig.cmake
  check "$name: the simulators in $libdir/tolvane-sim" all_files "$usr/$libdir/tolvane-sim" \
    libhalvet-sim.so libpause-recorder.so libpeci-sim.so bpimage
  check "$name: the headers in include" \
    all_files "$usr/include" sarno/peci.h halvet/halvet.h morrit/morrit.h
  check "$name: the manuals in share/man" \
    all_files "$usr/share/man" man8/tolvane.8 man1/tolvane-status.1 man1/peci.1 man3/libsarno.3
  check "$name: built for $machine" machine_is "$machine" "$usr/sbin/tolvane"
  local binary
  for binary in sbin/tolvane bin/tolvane-status bin/peci "$libdir/libsarno.so.1"; do
    check "$name: $binary needs neither libstdc++ nor libgcc_s" needs_no_cxx_runtime "$usr/$binary"
  done
  check "$name: sarno.pc points at the installed library" pc_libdir_is "$name"
  check "$name: no installed binary carries a run path" no_run_path "$work/$name/root"
  check "$name: tolvane(8) names the service unit where it is installed" \
    unit_where_the_manual_says "$work/$name/root"
  # Their libraries found where the loader is told to look (through the
  # emulator as well), from wherever the tree was installed.
  check "$name: peci runs from the installed tree" \
    sh -c '"$@" >/dev/null' sh env LD_LIBRARY_PATH="$usr/$libdir" "$@" "$usr/bin/peci" --help
  check "$name: tolvane runs from the installed tree" \
    tolvane_prints_usage env LD_LIBRARY_PATH="$usr/$libdir" "$@" "$usr/sbin/tolvane"
}
tolvane_prints_usage() { # without its argument: exit status 1 and the usage line
  local out status=0
  out=$("$@" 2>&1) || status=$?
  [[ $status -eq 1 && $out == "usage: "*" <slave addr>" ]]
}

echo "== native, clang, -O3 (CMAKE_BUILD_TYPE=Release) with a distribution's hardening flags"
build_and_install native CC=clang CXX=clang++ -- -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening"
check_tree native X86-64

echo "== 32-bit ARM, the image builder's toolchain file, its -O2 flags"
build_and_install armhf -- -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/tests/packaging/image-builder-armhf.cmake" \
  -DCMAKE_INSTALL_LIBDIR=lib
check_tree armhf ARM qemu-arm-static

echo "== an image builder's build: the platform's libraries from the image's sysroot"
# The platform's packages as the image would hold them: here the stand-ins,
# installed by their own component into the sysroot.
sysroot=$work/image-sysroot
rm -rf "$sysroot"
stage_platform() {
  DESTDIR=$sysroot cmake --install "$work/armhf/build" --component platform-standins \
    >"$work/image-sysroot.log" 2>&1 &&
    all_files "$sysroot/usr" lib/libhalvet.so lib/libmorrit.so include/halvet/halvet.h \
      include/morrit/morrit.h &&
    [[ $(cd "$sysroot/usr" && find . -type f | wc -l) -eq 4 ]]
}
check "image: the platform's libraries staged by their install component alone" stage_platform
# The recipe as README.md gives it: the sh block that builds build/image.
readme_recipe() {
  awk '/^```sh$/ {block = ""; on = 1; next} /^```$/ {if (on && block ~ /-B build\/image /) printf "%s", block; on = 0; next}
       on {block = block $0 "\n"}' "$ROOT/README.md"
}
image=$work/image/root
run_readme_recipe() {
  local recipe
  recipe=$(readme_recipe)
  [[ -n $recipe ]] || { echo "README.md gives no recipe that builds build/image"; return 1; }
  rm -rf "${work:?}/image" && mkdir -p "$work/image"
  recipe=${recipe// build\/image/ $(printf %q "$work/image/build")}
  recipe=${recipe//\/path\/to\/image\/sysroot/$(printf %q "$sysroot")}
  recipe=${recipe//\/path\/to\/image/$(printf %q "$image")}
  printf '%s\n' "$recipe" >"$work/image/recipe.sh"
  # Run from the source tree, as given; only the build's parallelism is
  # the machine's.
  (cd "$ROOT" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash -euo pipefail "$work/image/recipe.sh") \
    >"$work/image/build.log" 2>&1 ||
    { tail -n 60 "$work/image/build.log"; return 1; }
}
check "image: the recipe of README.md builds and installs" run_readme_recipe
no_warning() { ! grep -n 'warning:' "$work/image/build.log"; }
check "image: built without a warning" no_warning
built_for_size() { # MinSizeRel without a build type, and every compile at -Os
  [[ $(cache image CMAKE_BUILD_TYPE) == MinSizeRel ]] &&
    python3 -c 'import json, sys
commands = [c["command"] for c in json.load(open(sys.argv[1]))]
sys.exit(not commands or any(" -Os " not in c + " " for c in commands))' \
      "$work/image/build/compile_commands.json"
}
check "image: optimised for size (MinSizeRel, -Os) with no build type given" built_for_size
check "image: DESTDIR holds the whole install, all under the prefix" only_under_usr image
only_the_controllers() {
  (cd "$image" && find . \( -type f -o -type l \) | sort) >"$work/image/files.txt"
  all_files "$image/usr" sbin/tolvane bin/tolvane-status bin/tolvane-check bin/peci \
    lib/libsarno.so.1 lib/systemd/system/tolvane@.service &&
    ! grep -E 'tolvane-sim|libhalvet|libmorrit|halvet\.h|morrit\.h|bpimage|_test|googletest' \
      "$work/image/files.txt"
}
check "image: the controller's files, no simulator, stand-in or test helper" only_the_controllers
no_development_file() {
  ! grep -E '/include/|\.h$|\.pc$|/cmake/|/libsarno\.so$|man3|libsarno\.3' "$work/image/files.txt"
}
check "image: no development file (header, link, pkg-config, CMake, libsarno(3))" \
  no_development_file
all_stripped() {
  local file found=0
  while read -r file; do
    found=1
    readelf -S "$file" | grep -q '\.symtab' && { echo "not stripped: $file"; return 1; }
  done < <(elf_files "$image")
  [[ $found -eq 1 ]]
}
check "image: every binary stripped" all_stripped
check "image: no installed binary carries a run path" no_run_path "$image"
check "image: tolvane(8) names the service unit where it is installed" \
  unit_where_the_manual_says "$image"
echo "image: sizes in bytes (stripped, MinSizeRel):"
for file in sbin/tolvane bin/tolvane-check bin/tolvane-status bin/peci lib/libsarno.so.1; do
  [[ -f $image/usr/$file ]] && printf '  %-18s %s\n' "${file##*/}" "$(stat -L -c %s "$image/usr/$file")"
done
linked_to_the_platform() {
  [[ $(cache image TOLV_HALVET_LIBRARY) == "$sysroot/usr/lib/libhalvet.so" &&
    $(cache image TOLV_MORRIT_LIBRARY) == "$sysroot/usr/lib/libmorrit.so" ]] &&
    readelf -d "$image/usr/sbin/tolvane" | grep -q 'NEEDED.*\[libhalvet.so\]' &&
    readelf -d "$image/usr/lib/libsarno.so.1" | grep -q 'NEEDED.*\[libmorrit.so\]'
}
check "image: tolvane and libsarno linked against the staged platform libraries" \
  linked_to_the_platform

# The development files, for programs built against the image's libsarno,
# come from the same build with TOLV_INSTALL_DEVELOPMENT on, installed by
# their component alone into a staging sysroot of their own.
dev=$work/image/dev
development_alone() {
  rm -rf "$dev" &&
    cmake -S "$ROOT" -B "$work/image/build" -DTOLV_INSTALL_DEVELOPMENT=ON >"$dev.log" 2>&1 &&
    DESTDIR=$dev cmake --install "$work/image/build" --component libsarno-dev >>"$dev.log" 2>&1 ||
    { cat "$dev.log"; return 1; }
  local files
  files=$(cd "$dev" && find . \( -type f -o -type l \) | LC_ALL=C sort | tr '\n' ' ')
  [[ $files == "./usr/include/sarno/peci.h ./usr/lib/cmake/sarno/sarnoConfig.cmake ./usr/lib/cmake/sarno/sarnoConfigVersion.cmake ./usr/lib/libsarno.so ./usr/lib/pkgconfig/sarno.pc ./usr/share/man/man3/libsarno.3 " ]] ||
    { echo "the development component holds: $files"; return 1; }
  [[ -L $dev/usr/lib/libsarno.so && $(readlink "$dev/usr/lib/libsarno.so") == libsarno.so.1 ]]
}
check "image: the development component alone, with TOLV_INSTALL_DEVELOPMENT" development_alone
pc_in_sysroot() {
  local flags
  flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$dev/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dev \
    pkg-config --cflags --libs sarno) && [[ $flags == *-lsarno* && $flags != *../* ]]
}
check "image: pkg-config --cflags --libs sarno in the staging sysroot" pc_in_sysroot
find_package_in_sysroot() {
  local consumer=$work/image/consumer
  rm -rf "$consumer" && mkdir -p "$consumer" &&
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(consumer C)' \
      'find_package(sarno 1 REQUIRED)' 'add_library(consumer OBJECT consumer.c)' \
      'target_link_libraries(consumer PRIVATE sarno::sarno)' >"$consumer/CMakeLists.txt" &&
    printf '%s\n' '#include <sarno/peci.h>' 'int consumer(void) { return sizeof(struct peci_request); }' \
      >"$consumer/consumer.c" &&
    cmake -S "$consumer" -B "$consumer/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake" \
      -DCMAKE_FIND_ROOT_PATH="$dev;$image;$sysroot" >"$consumer.log" 2>&1 &&
    cmake --build "$consumer/build" >>"$consumer.log" 2>&1 || { cat "$consumer.log"; false; }
}
check "image: find_package(sarno) in the staging sysroot through the toolchain file alone" \
  find_package_in_sysroot

echo "== the same machine with tests on"
# Proves GoogleTest is really out of sight: asking for the tests must fail.
with_tests_fails() {
  ! cmake -S "$ROOT" -B "$work/with-tests" -G Ninja >"$work/with-tests.log" 2>&1 &&
    grep -q 'The tests need GoogleTest' "$work/with-tests.log"
}
rm -rf "$work/with-tests"
check "tests on, without GoogleTest: configuring stops and says why" with_tests_fails

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
