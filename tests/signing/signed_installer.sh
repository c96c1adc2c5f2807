#!/usr/bin/env bash
# signed_installer.sh SOURCE_DIR BUILD_DIR WORK_DIR
# An installer made from the shipped image is Authenticode-signed with osslsigncode and a throwaway
# certificate; inspect --json sees the signature; it verifies, covers the payloads (one flipped archive
# byte breaks it), and the signed installer still installs under Wine (the prefix's server is started by
# the test command).
set -euo pipefail
source_dir=$1 build=$2 work=$3
bin=$build/bin

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
wine_run() { "$source_dir/cmake/wine-run" "$build/wineprefix" "$@"; }
# Wine's drive Z: is the Linux root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
sign() {
  osslsigncode sign -certs cert.pem -key key.pem -n "Nalvex browser installer" -h sha256 -time 1700000000 \
    -in "$1" -out "$2" >/dev/null
}
verify() { osslsigncode verify -CAfile cert.pem -in "$1" >"$1.verify" 2>&1; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Throwaway test signer" -addext "extendedKeyUsage=codeSigning" 2>/dev/null

# Packed as a release engineer packs: the stand-in archive as "B7", the tests' stand-in setup program in a
# cabinet as "BL".
archive=$bin/payload-data/archive.bin
wine_run "$bin/installer-tool.exe" pack "$(windows_path "$archive")" "$(windows_path "$bin/payload-data/standin.exe")" \
  "$(windows_path "$work/unsigned.exe")" >/dev/null || fail "packing failed"
sign unsigned.exe installer.exe
sign unsigned.exe again.exe
cmp -s installer.exe again.exe || fail "two signings with the same certificate and time differ"
verify installer.exe || { cat installer.exe.verify; fail "the signed installer does not verify"; }
# inspect tells a signed installer from the unsigned one it was made from.
for file in unsigned.exe:false installer.exe:true; do
  wine_run "$bin/installer-tool.exe" inspect --json "$(windows_path "$work/${file%%:*}")" >"${file%%:*}.json" ||
    fail "inspect --json ${file%%:*}"
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["signed"] != (sys.argv[2] == "true"))' \
    "${file%%:*}.json" "${file#*:}" || fail "${file%%:*}: \"signed\" is not ${file#*:}: $(cat "${file%%:*}.json")"
done

output=$(wine_run "$bin/run-exact.exe" "$(windows_path "$work/installer.exe")" "installer.exe") || true
[[ $output == "exit code 0 "* ]] || fail "the signed installer: ${output:-no output}"
compgen -G 'QZ_*.tmp' >/dev/null && fail "the signed installer left its work directory"

# A byte in the middle of the archive payload, found by its bytes in the signed file.
offset=$(python3 -c '
import sys
archive = open(sys.argv[1], "rb").read()
at = open(sys.argv[2], "rb").read().find(archive)
print(at + len(archive) // 2 if at >= 0 else "")' "$archive" installer.exe)
[ -n "$offset" ] || fail "the archive payload is not in the signed file whole"
cp installer.exe tampered.exe
python3 -c '
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); byte = f.read(1)[0]; f.seek(int(sys.argv[2])); f.write(bytes([byte ^ 0x01]))' \
  tampered.exe "$offset"
# What inspect says of the signed installer, and of one changed after its signing (bytes added at its end,
# as a resource update does): the signature no longer at the end no longer covers the file.
wine_run "$bin/installer-tool.exe" inspect "$(windows_path "$work/installer.exe")" >inspect.txt ||
  { cat inspect.txt; fail "the signed installer does not inspect as good"; }
grep -q '^signature: Authenticode' inspect.txt || { cat inspect.txt; fail "inspect does not see the signature"; }
# Any byte after the signature, from one to a page of them, zeros too (the table ends 8-byte aligned).
for appended in 1 7 4096; do
  { cat installer.exe; head -c "$appended" /dev/zero; } >changed.exe
  if wine_run "$bin/installer-tool.exe" inspect "$(windows_path "$work/changed.exe")" >changed.txt; then
    fail "an installer with $appended bytes added after signing inspects as good"
  fi
  grep -q 'sign after packing' changed.txt || { cat changed.txt; fail "inspect does not say why ($appended bytes)"; }
done

# A signed bootstrapper is refused as the image to pack: its signature would be stale in the installer.
sign "$bin/bootstrapper.exe" signed-bootstrapper.exe
if wine_run "$bin/installer-tool.exe" pack "$(windows_path "$archive")" "$(windows_path "$bin/payload-data/standin.exe")" \
  "$(windows_path "$work/from-signed.exe")" "--image=$(windows_path "$work/signed-bootstrapper.exe")" >refused.txt 2>&1; then
  fail "a signed image was packed"
fi
grep -q 'sign after packing' refused.txt || { cat refused.txt; fail "the refusal of a signed image does not say why"; }
[ ! -e from-signed.exe ] || fail "the refused pack left an output"
if verify tampered.exe; then fail "one changed payload byte still verifies"; fi
grep -q 'MISMATCH' tampered.exe.verify || { cat tampered.exe.verify; fail "verification failed, but not on the digest"; }
echo "signed, verified, ran with exit 0; one flipped payload byte (file offset $offset) fails verification"
