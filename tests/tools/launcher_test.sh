#!/usr/bin/env bash
# launcher_test.sh BUILD_DIR WORK_DIR
# build/bin/installer-tool as release engineers and CI call it on Linux, in a build tree of its own (the
# tool and the bootstrapper linked in, a new Wine prefix) so that its server can be ended without
# touching the suite's: eight calls at once on a prefix that is not there yet, paths handed on as typed
# (a link as output is replaced, not written through), names beyond ASCII without a locale, a call from a
# shell with another TMPDIR, interruptions by SIGINT, SIGTERM and SIGHUP during a pack and after it, and a
# server that ends under a running pack or inspect.
#
# Each signal and each end of the server reaches the tool at a known point of its work, however fast or
# loaded the machine: hold_write.so, preloaded into Wine, holds the tool right after a chosen write until
# its Ctrl-C handler has run (or the test lets it go).
set -uo pipefail
build=$1 work=$2
bin=$build/bin
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/tree/bin" "$work/run"
cp "$bin/installer-tool" "$work/tree/bin/"
for file in installer-tool.exe bootstrapper.exe; do ln -s "$bin/$file" "$work/tree/bin/$file"; done
tool=$work/tree/bin/installer-tool
prefix=$work/tree/wineprefix
# Wine's server keeps its socket under TMPDIR: in the work folder, so that nothing is left outside it.
mkdir -p "$work/tmp"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" TMPDIR=$work/tmp
# The server this test's first call starts is ended at the end, whatever happens.
trap 'wineserver -k </dev/null >/dev/null 2>&1' EXIT
cc -shared -fPIC -O2 -Wall -Werror -o "$work/hold_write.so" "$here/hold_write.c" -ldl -lpthread ||
  fail "hold_write.so does not build"
cd "$work/run"
cp "$bin/payload-data/archive.bin" a.7z
cp "$bin/setup_standin.exe" s.exe

# Eight packs at once, the first use of the prefix among them: each one exits 0 with a good installer.
for n in 1 2 3 4 5 6 7 8; do
  "$tool" pack a.7z s.exe "q$n.exe" >"pack$n.log" 2>&1 &
  pids[n]=$!
done
for n in 1 2 3 4 5 6 7 8; do
  wait "${pids[n]}" || fail "parallel pack $n ended with $?: $(cat "pack$n.log")"
done
for n in 1 2 3 4 5 6 7 8; do
  "$tool" inspect "q$n.exe" >"inspect$n.log" 2>&1 || fail "q$n.exe does not inspect as good: $(cat "inspect$n.log")"
  cmp -s q1.exe "q$n.exe" || fail "q$n.exe differs from q1.exe"
done
[ "$(find . -name 'itp*.tmp' | wc -l)" = 0 ] || fail "temporary files left by the parallel packs"

# A link as the output is replaced by the installer; what it pointed to stays as it was.
echo precious >precious.bin
ln -s precious.bin outlink.exe
"$tool" pack a.7z s.exe outlink.exe >link.log 2>&1 || fail "pack onto a link: $(cat link.log)"
[ "$(cat precious.bin)" = precious ] || fail "the link's target was written through"
[ -f outlink.exe ] && [ ! -L outlink.exe ] || fail "the link was not replaced by the installer"
cmp -s q1.exe outlink.exe || fail "the installer put in place of the link differs"

# Messages name the paths as they were typed, relative or absolute; an absolute one reaches the tool as
# the same file from any folder, the prefix's drive C: included.
"$tool" pack missing.7z s.exe out.exe >missing.log 2>&1 && fail "a missing archive packed"
grep -q 'missing\.7z' missing.log || fail "the message does not name missing.7z as typed: $(cat missing.log)"
grep -q 'Z:' missing.log && fail "the message names a Windows path: $(cat missing.log)"
(cd "$prefix/drive_c" && "$tool" pack "$work/run/a.7z" "$work/run/s.exe" "$work/run/abs.exe") >abs.log 2>&1 ||
  fail "absolute paths from drive C: $(cat abs.log)"
cmp -s q1.exe abs.exe || fail "the installer packed from drive C: differs"

# Without any locale Wine would map file names through a code set without Cyrillic, CJK and the
# characters beyond the BMP; the launcher sets a UTF-8 one.
wide=$'\u0412\u044b\u0445\u043e\u0434-\u51fa\u529b-\U0001d11e.exe'
env -u LANG -u LC_ALL -u LC_CTYPE "$tool" pack a.7z s.exe "$wide" >wide.log 2>&1 || fail "pack to $wide: $(cat wide.log)"
cmp -s q1.exe "$wide" || fail "the installer named $wide differs"
env -u LANG -u LC_ALL -u LC_CTYPE "$tool" inspect "$wide" >wide.log 2>&1 || fail "inspect of $wide: $(cat wide.log)"

# A call from a shell with another TMPDIR runs under the prefix's one server, not a second one of its own.
mkdir -p "$work/other-tmp"
TMPDIR=$work/other-tmp "$tool" inspect q1.exe >other.log 2>&1 || fail "inspect with another TMPDIR: $(cat other.log)"
[ -z "$(find "$work/other-tmp" -name 'server-*')" ] || fail "a call with another TMPDIR started a second server"

# A pack long enough to be held mid-way: a sparse archive of 64 MiB behind the 7z signature. A hold at a
# write into the temporary file beside the output past its first MiB is in the payload's bytes.
printf '7z\274\257\047\034' >big.7z
truncate -s 64M big.7z
temp_dir=$prefix/drive_c/users/${USER:-$(id -un)}/Temp
temp_before=$(ls "$temp_dir" 2>/dev/null | sort)
hold=$work/hold
# held NAME [OFFSET [TEXT]] COMMAND...: starts COMMAND in the background, held right after its first write
# to a file named NAME (at OFFSET or later, beginning with TEXT); $pid is the command's.
held() {
  local name=$1 offset=$2 text=$3
  shift 3
  rm -rf "$hold"
  mkdir -p "$hold"
  # SIGINT as a terminal leaves it: a script's background commands, and whatever this script inherited
  # from a caller that ran it in the background, ignore it, and a shell cannot trap a signal it was
  # started with ignored.
  env --default-signal=INT LD_PRELOAD="$work/hold_write.so" HOLD_DIR="$hold" HOLD_NAME="$name" \
    HOLD_OFFSET="$offset" ${text:+HOLD_TEXT="$text"} "$@" </dev/null >interrupt.log 2>&1 &
  pid=$!
  # A limit that only catches a command that never gets there.
  for _ in $(seq 1 1200); do
    [ -s "$hold/held" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
# who signal when expected: the signal once the pack is mid-way through the payload, or once the tool has
# said "packed" (the installer whole and in place).
while read -r who signal when expected; do
  case=$(printf '%s, SIG%s %s' "$who" "$signal" "$when")
  echo "old installer" >old.exe
  command=("$tool" pack big.7z s.exe old.exe)
  [ "$who" = tool ] && command=(wine "$work/tree/bin/installer-tool.exe" pack big.7z s.exe old.exe)
  if [ "$when" = during ]; then
    held 'itp*.tmp' 1048576 "" "${command[@]}" || fail "$case: the pack never got there: $(cat interrupt.log)"
  else
    held interrupt.log 0 "packed " "${command[@]}" || fail "$case: the pack never got there: $(cat interrupt.log)"
  fi
  kill -"$signal" "$pid"
  wait "$pid"
  status=$?
  [ "$status" = "$expected" ] || fail "$case: exit $status, not $expected: $(cat interrupt.log)"
  if [ "$when" = during ]; then
    [ "$(cat old.exe)" = "old installer" ] || fail "$case: the existing output was changed"
  else
    "$tool" inspect old.exe >inspect.log 2>&1 || fail "$case: the installer in place does not inspect as good"
  fi
  compgen -G 'itp*.tmp' >/dev/null && fail "$case: a temporary file is left beside the output"
  [ "$(ls "$temp_dir" 2>/dev/null | sort)" = "$temp_before" ] || fail "$case: files left in %TEMP%"
done <<'CASES'
launcher INT  during 130
launcher TERM during 143
launcher HUP  during 129
tool     INT  during 130
launcher TERM after  0
launcher HUP  after  0
CASES

# The server ends under a running pack or inspect (as another call's clean-up once ended it): never a
# success, although a tool that Wine's server ends exits with 0.
echo "old installer" >old.exe
held 'itp*.tmp' 1048576 "" "$tool" pack big.7z s.exe old.exe || fail "the pack that is to lose its server never got there"
wineserver -k </dev/null >/dev/null 2>&1
wait "$pid" && fail "a pack whose server ended exited 0: $(cat interrupt.log)"
[ "$(cat old.exe)" = "old installer" ] || fail "the existing output was changed by the pack that lost its server"
held interrupt.log 0 "" "$tool" inspect q1.exe || fail "the inspect that is to lose its server never got there"
wineserver -k </dev/null >/dev/null 2>&1
wait "$pid" && fail "an inspect whose server ended exited 0: $(cat interrupt.log)"
echo "eight parallel packs good; link replaced, target kept; typed paths named; names beyond ASCII without a" \
  "locale; one server whatever TMPDIR; SIGINT/SIGTERM/SIGHUP during a pack: 130/143/129, nothing left; after" \
  "it: 0, the installer in place; lost server under pack and inspect: failure"
