#!/usr/bin/env bash
# disk_full.sh SOURCE_DIR BUILD_DIR WORK_DIR
# An installer on a drive that fills up while it unpacks: a tmpfs just larger than the installer, mapped
# as a drive letter of the prefix, with room for less than the archive, for the archive but not the setup
# cabinet, and for both but not the expanded setup program; and, to show that the sizing is what fails,
# with room for everything. Each failure ends with its exit code, reports the write's error, and leaves the
# drive holding the installer alone. Mounting needs root: elsewhere the test is skipped with the reason.
set -euo pipefail
source_dir=$1 build=$2 work=$3
bin=$build/bin
page=4096
client_state='HKCU\Software\Nalvex\Update\ClientState\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
wine_run() { "$source_dir/cmake/wine-run" "$build/wineprefix" "$@"; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
reg() { wine_run reg.exe "$@" /reg:32 >/dev/null 2>&1; }
pages() { echo $((($1 + page - 1) / page * page)); }
# One value of the last `reg query` of the key: its data as reg prints it (a DWORD as 0x...).
value() { awk -v name="$1" '$1 == name { print $3 }' <<<"$values"; }

drive=$work/drive link="" first_made="" saved=""

source "$source_dir/tests/support/tmpfs_drive.sh"
unmount() { unmount_drive "$drive"; }
restore() {
  [ -n "$link" ] && rm -f "$link"
  unmount
  # The key as it was: the first of its parents that this run made goes again, or the key comes back
  # from its export.
  if [ -n "$first_made" ]; then
    reg delete "$first_made" /f || echo "could not delete $first_made" >&2
  elif [ -n "$saved" ]; then
    reg delete "$client_state" /f || true
    reg import "$saved" || echo "could not restore $client_state" >&2
  fi
}
trap restore EXIT
trap 'exit 143' TERM INT HUP

rm -rf "$work"
mkdir -p "$drive"
cd "$work"

skip_without_tmpfs "$drive"

letter=""
for candidate in d e f g h i j k l m n o p q r s t u v w x y; do
  if [ ! -e "$build/wineprefix/dosdevices/$candidate:" ] && [ ! -L "$build/wineprefix/dosdevices/$candidate:" ]; then
    letter=$candidate
    break
  fi
done
[ -n "$letter" ] || fail "no free drive letter in the prefix"

# A random archive behind the 7z signature, so that nothing compresses, and the tests' stand-in setup
# program, packed as shipped.
archive_bytes=1048576
{ printf '7z\274\257\047\034'; head -c $((archive_bytes - 6)) /dev/urandom; } >archive.bin
packed=$(wine_run "$bin/installer-tool.exe" pack "$(windows_path "$work/archive.bin")" \
  "$(windows_path "$bin/payload-data/standin.exe")" "$(windows_path "$work/installer.exe")") || fail "packing failed"
cabinet_bytes=$(awk '$2 == "SETUP.EX_" { gsub(",", "", $3); print $3 }' <<<"$packed")
[ -n "$cabinet_bytes" ] || fail "no cabinet in: $packed"
setup_bytes=$(stat -c %s "$bin/payload-data/standin.exe")
installer_bytes=$(stat -c %s installer.exe)

# The key must exist for the values to be written; whatever was there is kept for the end.
for path in 'Software\Nalvex' 'Software\Nalvex\Update' 'Software\Nalvex\Update\ClientState' \
  'Software\Nalvex\Update\ClientState\{7E5A1D42-93B8-4F6C-8A2E-5D14C7B9E036}'; do
  if ! reg query "HKCU\\$path"; then
    first_made="HKCU\\$path"
    break
  fi
done
if [ -z "$first_made" ]; then
  reg export "$client_state" "$(windows_path "$work/saved.reg")" /y || fail "could not save $client_state"
  saved=$(windows_path "$work/saved.reg")
fi

# Room beyond the installer's own pages, and what the run must end with. Files take whole pages.
archive_room=$(pages "$archive_bytes") cabinet_room=$(pages "$cabinet_bytes") setup_room=$(pages "$setup_bytes")
cases=(
  "archive|$((archive_room / 2))|112|write"
  "setup cabinet|$((archive_room + cabinet_room / 2))|116|write"
  "cabinet expansion|$((archive_room + cabinet_room + setup_room / 2))|115|0"
  "room for all|$((archive_room + cabinet_room + setup_room + 16 * page))|0|success"
)
summary=()
for row in "${cases[@]}"; do
  IFS='|' read -r name room code detail <<<"$row"
  where="case \"$name\" (room $room bytes)"
  reg delete "$client_state" /f || true
  reg add "$client_state" /f || fail "$where: could not create $client_state"

  mount -t tmpfs -o size=$(($(pages "$installer_bytes") + room)) tmpfs "$drive" || fail "$where: mount failed"
  cp installer.exe "$drive/installer.exe" || fail "$where: the installer does not fit"
  ln -s "$drive" "$build/wineprefix/dosdevices/$letter:"
  link=$build/wineprefix/dosdevices/$letter:

  output=$(wine_run "$bin/run-exact.exe" "${letter^^}:\\installer.exe" "installer.exe") || true
  values=$(wine_run reg.exe query "$client_state" /reg:32 2>/dev/null | tr -d '\r') || true
  left=$(cd "$drive" && ls -A | tr '\n' ' ')
  rm -f "$link"
  link=""
  unmount

  [[ $output == "exit code $code "* ]] || fail "$where: expected exit $code, got: ${output:-no output}"
  [ "$left" = "installer.exe " ] || fail "$where: the drive holds more than the installer: $left"
  [ "$(value ap)" = "-full" ] || fail "$where: ap is not marked: $values"
  extra=$(value InstallerExtraCode1)
  [[ $extra == 0x* ]] || fail "$where: no InstallerExtraCode1: $values"
  if [ "$detail" = success ]; then
    (( extra >= 0x30000 && extra <= 0x30063 )) || fail "$where: InstallerExtraCode1 $extra after a success"
    summary+=("$name: exit 0, InstallerExtraCode1 $extra")
    continue
  fi
  [ "$(value InstallerResult)" = 0x1 ] || fail "$where: InstallerResult: $values"
  [ "$(value InstallerError)" = "$(printf '0x%x' "$code")" ] || fail "$where: InstallerError: $values"
  # A write that runs out of room reports ERROR_DISK_FULL (112); ERROR_HANDLE_DISK_FULL (39) means the same.
  if [ "$detail" = write ]; then
    (( extra == 112 || extra == 39 )) || fail "$where: InstallerExtraCode1 $extra, not a disk-full error"
  else
    (( extra == detail )) || fail "$where: InstallerExtraCode1 $extra, expected $detail"
  fi
  summary+=("$name: exit $code, InstallerExtraCode1 $((extra))")
done
printf '%s\n' "installer $installer_bytes bytes on a tmpfs drive ${letter^^}: with room for" "${summary[@]/#/  }"
