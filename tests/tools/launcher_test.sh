#!/usr/bin/env bash
# launcher_test.sh BUILD_DIR WORK_DIR
# build/bin/installer-tool as release engineers and CI call it on Linux, in a build tree of its own (the
# tool and the bootstrapper linked in, a new Wine prefix) so that its server can be ended without
# touching the suite's: eight calls at once on a prefix that is not there yet, paths handed on as typed
# (a link as output is replaced, not written through), interruptions by SIGINT and SIGTERM, and a server
# that ends under a running pack.
set -uo pipefail
build=$1 work=$2
bin=$build/bin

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
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# The server this test's first call starts is ended at the end, whatever happens.
trap 'wineserver -k </dev/null >/dev/null 2>&1' EXIT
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

# A pack long enough to be interrupted: a sparse archive of 600 MiB behind the 7z signature. Each signal
# comes once the temporary file beside the output is there; job control gives the pack a process group
# of its own, where SIGINT is not ignored as it is for a script's background commands.
printf '7z\274\257\047\034' >big.7z
truncate -s 600M big.7z
temp_dir=$prefix/drive_c/users/${USER:-$(id -un)}/Temp
temp_before=$(ls "$temp_dir" 2>/dev/null | sort)
# Waits until a pack has made its temporary file beside the output.
await_temporary() {
  for _ in $(seq 1 600); do
    compgen -G 'itp*.tmp' >/dev/null && return 0
    sleep 0.05
  done
  return 1
}
set -m
for case in "launcher INT 130" "launcher TERM 143" "tool INT 130"; do
  read -r who signal expected <<<"$case"
  echo "old installer" >old.exe
  if [ "$who" = tool ]; then
    wine "$work/tree/bin/installer-tool.exe" pack big.7z s.exe old.exe </dev/null >interrupt.log 2>&1 &
  else
    "$tool" pack big.7z s.exe old.exe >interrupt.log 2>&1 &
  fi
  pid=$!
  await_temporary || fail "$who, SIG$signal: no temporary file appeared"
  kill -"$signal" "$pid"
  wait "$pid"
  status=$?
  [ "$status" = "$expected" ] || fail "$who, SIG$signal: exit $status, not $expected: $(cat interrupt.log)"
  [ "$(cat old.exe)" = "old installer" ] || fail "$who, SIG$signal: the existing output was changed"
  compgen -G 'itp*.tmp' >/dev/null && fail "$who, SIG$signal: a temporary file is left beside the output"
  [ "$(ls "$temp_dir" 2>/dev/null | sort)" = "$temp_before" ] || fail "$who, SIG$signal: files left in %TEMP%"
done
set +m

# The server ends under a running pack (as another call's clean-up once ended it): never a success.
echo "old installer" >old.exe
"$tool" pack big.7z s.exe old.exe >lost.log 2>&1 &
pid=$!
await_temporary || fail "the pack that is to lose its server made no temporary file"
wineserver -k </dev/null >/dev/null 2>&1
wait "$pid" && fail "a pack whose server ended exited 0: $(cat lost.log)"
[ "$(cat old.exe)" = "old installer" ] || fail "the existing output was changed by the pack that lost its server"
echo "eight parallel packs good; link replaced, target kept; typed paths named; SIGINT/SIGTERM: 130/143, nothing left; lost server: failure"
