#!/usr/bin/env bash
# progress_terminal.sh SOURCE_DIR BUILD_DIR WORK_DIR
# installer-tool on a terminal, as a release engineer runs it under Wine: `script` gives it a real
# terminal, which Wine turns into a console, so this is the one place the tool's progress can be seen. On
# the terminal, pack shows each step with its time and inspect --json the digests it computes; stdout,
# redirected, keeps only the result (the JSON parses, and its SHA-256 is Python's). Into a file, standard
# error stays empty. The prefix's server is started by the test command.
set -euo pipefail
source_dir=$1 build=$2 work=$3
bin=$build/bin
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# Runs the tool with stderr on a terminal and stdout into a file; what the terminal showed, without the
# cursor controls Wine adds, each redraw (carriage return) on a line of its own.
on_terminal() {
  local out=$1
  shift
  local command="wine $(printf '%q ' "$bin/installer-tool.exe" "$@") >$(printf '%q' "$out")"
  script -qec "$command" /dev/null | sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr '\r' '\n' | grep -v '^$'
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
archive=$bin/payload-data/archive.bin
pack_args=(pack "$(windows_path "$archive")" "$(windows_path "$bin/setup_standin.exe")")

shown=$(on_terminal packed.txt "${pack_args[@]}" "$(windows_path "$work/installer.exe")") || fail "pack: $shown"
for step in "packing the setup program into a cabinet" "writing the installer" \
  "checking the installer as the bootstrapper reads it"; do
  grep -Eq "^  $step( \(.*\))?\.\.\. done, [0-9]+\.[0-9] s" <<<"$shown" || fail "no finished step \"$step\" in: $shown"
done
grep -q "cabinet (.*)\.\.\. [0-9]*%" <<<"$shown" || fail "the cabinet step shows no share done: $shown"
grep -Eq "^  packed in [0-9]+\.[0-9] s" <<<"$shown" || fail "no time of the whole pack in: $shown"
grep -q "done" packed.txt && fail "progress in stdout: $(cat packed.txt)"
tail -n 1 packed.txt | grep -Eq "^packed .*installer.exe: [0-9,]+ bytes$" ||
  fail "no summary line, without the time, at the end: $(cat packed.txt)"

# --quiet: nothing on the terminal either.
# (The terminal's lines go through grep, which fails on none: the installer tells whether the pack went.)
shown=$(on_terminal quiet-terminal.txt "${pack_args[@]}" "$(windows_path "$work/quiet-terminal.exe")" --quiet) || true
[ -f quiet-terminal.exe ] || fail "pack --quiet made no installer: $shown"
[ -z "$shown" ] && [ ! -s quiet-terminal.txt ] || fail "pack --quiet said: $shown $(cat quiet-terminal.txt)"

wine "$bin/installer-tool.exe" "${pack_args[@]}" "$(windows_path "$work/quiet.exe")" >/dev/null 2>quiet.txt </dev/null ||
  fail "pack into files: $(cat quiet.txt)"
[ ! -s quiet.txt ] || fail "progress into a file: $(cat quiet.txt)"

shown=$(on_terminal inspected.json inspect --json "$(windows_path "$work/installer.exe")") || fail "inspect: $shown"
grep -q "^  SHA-256 of B7 BROWSER.PACKED.7Z (70,001 bytes)\.\.\. done" <<<"$shown" || fail "no digest step in: $shown"
python3 - "$archive" inspected.json "$bin/setup_standin.exe" <<'PY' || fail "inspect --json: $(cat inspected.json)"
import hashlib, json, sys
archive = open(sys.argv[1], "rb").read()
report = json.load(open(sys.argv[2], encoding="utf-8"))
first = report["payloads"][0]
assert report["satisfied"] is True and report["exitCode"] is None, report
assert (first["type"], first["name"], first["role"]) == ("B7", "BROWSER.PACKED.7Z", "archive-packed"), first
assert first["size"] == len(archive) and first["sha256"] == hashlib.sha256(archive).hexdigest(), first
cabinet = report["payloads"][1]["cabinet"]
setup = open(sys.argv[3], "rb").read()
assert (cabinet["entry"], cabinet["entrySize"]) == ("setup.exe", len(setup)), cabinet
assert cabinet["entrySha256"] == hashlib.sha256(setup).hexdigest(), cabinet
assert report["formatVersion"] == 1, report
assert report["signed"] is False and report["previousVersion"] is None, report
PY
echo "progress on the terminal, results alone on stdout, nothing on stderr into a file"
