#!/usr/bin/env bash
# full_output.sh SOURCE_DIR BUILD_DIR WORK_DIR
# installer-tool writing where there is no room: pack onto a drive too small for the copy of the
# bootstrapper, for the resource update and for the payloads' bytes, and onto one mounted read-only; and
# inspect --json into a file on a full drive. The drive is a tmpfs mapped as a drive letter of the prefix.
# Each ends with 1 and a message that names the output as typed and the cause in words (never "error 0"),
# and the drive keeps what it held. Mounting needs root: elsewhere the test is skipped with the reason.
set -euo pipefail
source_dir=$1 build=$2 work=$3
bin=$build/bin
page=4096

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
wine_run() { "$source_dir/cmake/wine-run" "$build/wineprefix" "$@"; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
pages() { echo $((($1 + page - 1) / page * page)); }

drive=$work/drive link=""
source "$source_dir/tests/support/tmpfs_drive.sh"
unmount() { unmount_drive "$drive"; }
restore() {
  [ -n "$link" ] && rm -f "$link"
  unmount
}
trap restore EXIT
trap 'exit 143' TERM INT HUP

rm -rf "$work"
mkdir -p "$drive"
cd "$work"
skip_without_tmpfs "$drive"

# A letter of the prefix's own, taken from the end of the alphabet (the installer's disk test takes them
# from the start); ln fails on a letter that another run took meanwhile.
letter=""
for candidate in y x w v u t s r q p o n m l k j i h g f e d; do
  if ln -s "$drive" "$build/wineprefix/dosdevices/$candidate:" 2>/dev/null; then
    letter=$candidate
    link=$build/wineprefix/dosdevices/$candidate:
    break
  fi
done
[ -n "$letter" ] || fail "no free drive letter in the prefix"
output="${letter^^}:\\installer.exe"

archive=$bin/payload-data/archive.bin setup=$bin/setup_standin.exe
wine_run "$bin/installer-tool.exe" pack "$(windows_path "$archive")" "$(windows_path "$setup")" \
  "$(windows_path "$work/installer.exe")" >/dev/null || fail "packing on the build's disk failed"
image_bytes=$(stat -c %s "$bin/bootstrapper.exe") installer_bytes=$(stat -c %s installer.exe)

# Room on the drive beside the old installer that must stay whole.
cases=(
  "the copy of the bootstrapper|$(($(pages "$image_bytes") / 2))"
  "the resource update or the payloads|$(($(pages "$image_bytes") + 4 * page))"
  "the payloads' bytes|$(($(pages "$installer_bytes") - 16 * page))"
  "read-only|ro"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name room <<<"$row"
  where="case \"$name\""
  if [ "$room" = ro ]; then
    mount -t tmpfs -o size=1m tmpfs "$drive" || fail "$where: mount failed"
    printf 'old' >"$drive/installer.exe"
    mount -o remount,ro "$drive" || fail "$where: remount read-only failed"
  else
    mount -t tmpfs -o size=$((page + room)) tmpfs "$drive" || fail "$where: mount failed"
    printf 'old' >"$drive/installer.exe"
  fi
  status=0
  said=$(wine_run "$bin/installer-tool.exe" pack "$(windows_path "$archive")" "$(windows_path "$setup")" "$output" \
    2>&1 >/dev/null) || status=$?
  left=$(cd "$drive" && ls -A | tr '\n' ' ')
  old=$(cat "$drive/installer.exe")
  unmount
  ((status == 1)) || fail "$where: exit $status: $said"
  [[ $said == *"(error 0)"* ]] && fail "$where: the error was lost: $said"
  if [ "$room" = ro ]; then
    [[ $said == *"beside the output $output: "* ]] || fail "$where: the output is not named: $said"
  else
    [[ $said == *"the installer beside the output $output: the disk is full (error 112)"* ]] ||
      fail "$where: not said as a full disk beside the output: $said"
  fi
  [ "$left" = "installer.exe " ] && [ "$old" = old ] || fail "$where: the drive holds $left, the old output \"$old\""
  echo "$name: $said"
done

# inspect --json into a file on a drive with no room left: no empty report with exit 0.
mount -t tmpfs -o size=$((4 * page)) tmpfs "$drive" || fail "mount failed"
head -c $((4 * page)) /dev/zero >"$drive/filler" 2>/dev/null || true
status=0
wine_run "$bin/installer-tool.exe" inspect --json "$(windows_path "$work/installer.exe")" \
  >"$drive/report.json" 2>inspect.txt || status=$?
unmount
((status == 1)) || fail "inspect --json onto a full disk: exit $status: $(cat inspect.txt)"
grep -q "failed: writing to standard output: the disk is full (error 112)" inspect.txt ||
  fail "inspect --json onto a full disk: $(cat inspect.txt)"
echo "inspect --json onto a full disk: $(cat inspect.txt)"
