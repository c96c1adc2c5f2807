#!/usr/bin/env bash
# kit_reproducible.sh SOURCE_DIR BUILD_DIR KIT_NAME WORK_DIR
# The kit built again, from scratch, in a second build tree elsewhere (the product and the tool only, its
# own Wine prefix for the man page): both archives come out byte for byte as the first build's.
set -uo pipefail
source_dir=$1 build=$2 name=$3 work=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
trap 'WINEPREFIX=$work/build/wineprefix wineserver -k </dev/null >/dev/null 2>&1' EXIT
cmake -G Ninja -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBOOTSTRAPPER_TESTS=OFF >"$work/configure.log" 2>&1 ||
  fail "configure: $(tail -20 "$work/configure.log")"
cmake --build "$work/build" --target kit >"$work/build.log" 2>&1 || fail "build: $(tail -20 "$work/build.log")"
for archive in "$name.tar.gz" "$name.zip"; do
  cmp "$build/dist/$archive" "$work/build/dist/$archive" || fail "$archive differs from the first build's"
done
echo "$name.tar.gz and $name.zip: the same bytes from a second build tree"
