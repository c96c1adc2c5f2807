#!/usr/bin/env bash
# reproducible_image.sh SOURCE_DIR TOOLCHAIN_FILE SHIPPED_IMAGE WORK_DIR
# The product built again, in a tree of its own, has the shipped image's bytes.
set -euo pipefail
source_dir=$1 toolchain=$2 shipped=$3 work=$4

cmake -G Ninja -S "$source_dir" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DBOOTSTRAPPER_TESTS=OFF >/dev/null
cmake --build "$work" --target bootstrapper >/dev/null
if ! cmp "$shipped" "$work/bin/bootstrapper.exe"; then
  echo "FAIL: a second build of the product differs from the shipped image" >&2
  exit 1
fi
echo "a second build gives the shipped image's $(stat -c %s "$shipped") bytes"
