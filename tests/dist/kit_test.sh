#!/usr/bin/env bash
# kit_test.sh SOURCE_DIR BUILD_DIR KIT_NAME WORK_DIR
# The release kit as a user has it: the tar archive unpacked in a folder of the user's, the zip the same
# files with the same bytes and modes, SHA256SUMS right, the man page rendered by man with every option of
# the tool's help; the launcher called from another folder through a link to it, its prefix made under
# XDG_CACHE_HOME (or HOME's .cache) on first use; and installer-tool.exe from the zip, as on Windows,
# packing with the bootstrapper.exe beside it. The prefix and its server are this test's own, ended at its end.
set -uo pipefail
source_dir=$1 build=$2 name=$3 work=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/unpacked" "$work/zip" "$work/home" "$work/cache" "$work/tmp" "$work/elsewhere" "$work/links"
prefix=$work/cache/nalvex-installer-tool/wineprefix
# Wine's server keeps its socket under TMPDIR: in the work folder, so that nothing is left outside it.
export TMPDIR=$work/tmp WINEDEBUG=-all
trap 'WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1' EXIT

tar -xzf "$build/dist/$name.tar.gz" -C "$work/unpacked" || fail "the tar archive does not unpack"
unzip -q "$build/dist/$name.zip" -d "$work/zip" || fail "the zip archive does not unpack"
kit=$work/unpacked/$name

# What the kit holds: the programs, the man page, the pages (with the chart one links to) and the sums.
expected=$( (printf '%s\n' README.md CONTRIBUTING.md SHA256SUMS bootstrapper.exe installer-tool installer-tool.1 \
  installer-tool.exe bench/peer-chart.svg
  git -C "$source_dir" ls-files docs) | sort)
[ "$(cd "$kit" && find . -type f -printf '%P\n' | sort)" = "$expected" ] ||
  fail "the kit holds: $(cd "$kit" && find . -type f -printf '%P ' | sort)"
[ "$(cd "$work/unpacked" && find . -printf '%m %P\n' | sort)" = "$(cd "$work/zip" && find . -printf '%m %P\n' | sort)" ] ||
  fail "the zip's entries or modes differ from the tar archive's"
diff -r "$work/unpacked" "$work/zip" >/dev/null || fail "the zip's files differ from the tar archive's"
[ -x "$kit/installer-tool" ] && [ -x "$kit/installer-tool.exe" ] || fail "the programs are not executable"
(cd "$kit" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
python3 "$source_dir/tests/docs/check_links.py" "$kit" >"$work/links.log" 2>&1 ||
  fail "the kit's pages link to what the kit lacks: $(cat "$work/links.log")"
[ "$(cut -d' ' -f3 "$kit/SHA256SUMS" | sort)" = "$(grep -vx SHA256SUMS <<<"$expected")" ] ||
  fail "SHA256SUMS does not list every other file"

# The launcher through a link, from a folder of its own; the first call makes the prefix.
ln -s "$kit/installer-tool" "$work/links/installer-tool"
tool=$work/links/installer-tool
cd "$work/elsewhere" || fail "no folder to run in"
cp "$build/bin/payload-data/archive.bin" a.7z
cp "$build/bin/setup_standin.exe" s.exe
XDG_CACHE_HOME=$work/cache HOME=$work/home "$tool" pack a.7z s.exe out.exe >pack.log 2>&1 ||
  fail "pack through the kit's launcher: $(cat pack.log)"
# wineboot marks a prefix it has made (the registry's files follow when the server saves them)
[ -f "$prefix/.update-timestamp" ] || fail "no prefix was made under XDG_CACHE_HOME"
XDG_CACHE_HOME=$work/cache HOME=$work/home "$tool" inspect out.exe >inspect.log 2>&1 ||
  fail "out.exe does not inspect as good: $(cat inspect.log)"
# Without XDG_CACHE_HOME the prefix is HOME's .cache's: here a link to the same folder.
ln -s "$work/cache" "$work/home/.cache"
env -u XDG_CACHE_HOME HOME="$work/home" "$tool" inspect out.exe >home.log 2>&1 ||
  fail "inspect with the prefix under HOME: $(cat home.log)"
[ "$(find "$work/home" "$work/cache" -name .update-timestamp | wc -l)" = 1 ] || fail "a second prefix was made"

# The man page renders and names every command and option that the tool's help does.
page=$(MANWIDTH=200 man --warnings -l "$kit/installer-tool.1" 2>"$work/man.log" | sed -e 's/\xe2\x80\x90/-/g')
[ -n "$page" ] && [ ! -s "$work/man.log" ] || fail "man does not render the page cleanly: $(cat "$work/man.log")"
for command in pack inspect; do
  grep -q "^   $command " <<<"$page" || fail "the man page has no section for $command"
  for option in $(XDG_CACHE_HOME=$work/cache "$tool" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$page" || fail "the man page does not name $option of $command"
  done
done

# As on Windows: installer-tool.exe from the zip packs with the bootstrapper beside it, the same installer.
WINEPREFIX=$prefix setarch "$(uname -m)" -R wine "$work/zip/$name/installer-tool.exe" pack a.7z s.exe win.exe \
  </dev/null >win.log 2>&1 || fail "installer-tool.exe from the zip: $(cat win.log)"
cmp -s out.exe win.exe || fail "installer-tool.exe from the zip packed another installer"
echo "kit: $(wc -l <<<"$expected") files, zip and tar alike, sums right; launcher from elsewhere through a link," \
  "prefix under XDG_CACHE_HOME and HOME; man page complete; installer-tool.exe from the zip packs"
