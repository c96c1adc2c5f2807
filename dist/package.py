#!/usr/bin/env python3
"""Writes the release kit and the test bundle, byte for byte the same from the same inputs.

  package.py kit --source DIR --bin DIR --launcher FILE --tool COMMAND --man-include FILE --man-page FILE
                 --version V --output DIR
      build/dist/installer-kit-V.tar.gz and .zip: bootstrapper.exe, installer-tool.exe, the Linux launcher
      installer-tool (FILE), the man page installer-tool.1 (made at --man-page from what COMMAND, which runs
      the tool, prints for --help), README.md, CONTRIBUTING.md, docs/ and the files they link to, and
      SHA256SUMS, in one folder installer-kit-V/.
  package.py tests --source DIR --bin DIR --program NAME... --leave-out PATTERN... --linux-only NAME=WHY...
                   --list-with COMMAND --version V --output DIR
      build/dist/installer-tests-V.zip: the test programs with every helper and fixture of the build's
      bin folder (less the names that match a pattern left out), run-tests.cmd, which runs each of their
      cases on Windows (the cases as each program lists them when COMMAND runs it), and needs-linux.txt,
      the tests that only run on Linux.

Every entry is dated by the last commit (SOURCE_DATE_EPOCH when it is set), sorted by name, owned by 0 with
mode 644, or 755 for folders and programs; gzip writes no name and no time.
"""
import argparse
import fnmatch
import gzip
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def source_date(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        return int(subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"], check=True,
                                  capture_output=True, text=True).stdout.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("package.py: no commit to date the archives by: set SOURCE_DATE_EPOCH")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def folders_of(entries):
    """The folders that hold the entries, each once."""
    folders = set()
    for name in entries:
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folders.add("/".join(parts[:depth]))
    return sorted(folders)


def write_tar_gz(path, entries, epoch):
    """entries: {archive name: (bytes, executable)}."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in sorted(folders_of(entries) + list(entries)):
            info = tarfile.TarInfo(name)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if name in entries:
                data, executable = entries[name]
                info.size = len(data)
                info.mode = 0o755 if executable else 0o644
                tar.addfile(info, io.BytesIO(data))
            else:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
    with open(path, "wb") as file:
        with gzip.GzipFile(filename="", mode="wb", fileobj=file, mtime=0, compresslevel=9) as packed:
            packed.write(buffer.getvalue())


def write_zip(path, entries, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip's dates begin in 1980
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted([folder + "/" for folder in folders_of(entries)] + list(entries)):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that unzip on Linux keeps the modes
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                data, executable = entries[name]
                info.external_attr = (0o100755 if executable else 0o100644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data)


def tracked_files(source, *paths):
    """The files of the source tree under paths that git tracks (all files when it is no checkout)."""
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--", *paths], check=True,
                                capture_output=True).stdout.decode().split("\0")
        return sorted(name for name in listed if name)
    except (OSError, subprocess.CalledProcessError):
        found = []
        for path in paths:
            if os.path.isfile(os.path.join(source, path)):
                found.append(path)
            for root, _, files in os.walk(os.path.join(source, path)):
                found += [os.path.relpath(os.path.join(root, name), source) for name in files]
        return sorted(found)


LINK = re.compile(r"\]\(<?([^)>\s#]+)")


def pages_and_what_they_link_to(source):
    """README.md, CONTRIBUTING.md and docs/, with the files of the source tree that they link to (a chart),
    so that every page of the kit is whole."""
    tracked = set(tracked_files(source, "."))
    pages = [name for name in tracked_files(source, "README.md", "CONTRIBUTING.md", "docs") if name.endswith(".md")]
    kept = set(tracked_files(source, "README.md", "CONTRIBUTING.md", "docs"))
    for page in pages:
        with open(os.path.join(source, page), encoding="utf-8") as file:
            for target in LINK.findall(file.read()):
                if ":" in target:
                    continue  # another site's
                name = os.path.normpath(os.path.join(os.path.dirname(page), target)).replace(os.sep, "/")
                if name in tracked:
                    kept.add(name)
    return sorted(kept)


def make_kit(arguments):
    epoch = source_date(arguments.source)
    top = f"installer-kit-{arguments.version}"
    os.makedirs(arguments.output, exist_ok=True)
    man_page = arguments.man_page
    subprocess.run([os.path.join(HERE, "man-page.sh"), man_page, arguments.man_include, arguments.tool],
                   check=True, env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    files = {
        "bootstrapper.exe": (read(os.path.join(arguments.bin, "bootstrapper.exe")), True),
        "installer-tool.exe": (read(os.path.join(arguments.bin, "installer-tool.exe")), True),
        "installer-tool": (read(arguments.launcher), True),
        "installer-tool.1": (read(man_page), False),
    }
    for name in pages_and_what_they_link_to(arguments.source):
        files[name] = (read(os.path.join(arguments.source, name)), False)
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, (data, _) in sorted(files.items()))
    files["SHA256SUMS"] = (sums.encode(), False)
    entries = {f"{top}/{name}": content for name, content in files.items()}
    write_tar_gz(os.path.join(arguments.output, f"{top}.tar.gz"), entries, epoch)
    write_zip(os.path.join(arguments.output, f"{top}.zip"), entries, epoch)


RUN_TESTS = """@echo off
rem run-tests.cmd: runs every test case of the test programs in this folder, each in a process of its own
rem as ctest runs them on Linux, one after the other; each program's output goes to NAME.log beside it.
rem Ends with a line "N passed, N failed, N skipped" (cases) and exit code 0 only when none failed.
setlocal
cd /d "%~dp0"
set passed=0
set failed=0
set skipped=0
{cases}
echo %passed% passed, %failed% failed, %skipped% skipped
if %failed% neq 0 exit /b 1
exit /b 0

:case
echo ==== %~2 >> %1.log
%1.exe --gtest_color=no "--gtest_filter=%~2" > case.log 2>&1
set code=%errorlevel%
type case.log >> %1.log
if %code% neq 0 (
  set /a failed+=1 >nul
  echo FAILED: %1 %~2, see %1.log
  goto :eof
)
find "[  SKIPPED ]" case.log > nul
if not errorlevel 1 (
  set /a skipped+=1 >nul
  echo skipped: %1 %~2
  goto :eof
)
rem A pass is counted only on the program's own word for it, so that a case whose output cannot be read
rem (a process it started still holding case.log, say) is a failure rather than a pass.
find "[  PASSED  ] 1 test." case.log > nul
if errorlevel 1 (
  set /a failed+=1 >nul
  echo FAILED: %1 %~2, its output does not say that it passed
  goto :eof
)
set /a passed+=1 >nul
goto :eof
"""


def test_cases(program, list_with):
    """The test cases of a program as --gtest_list_tests names them: suite lines end with a dot, their cases
    follow indented; a comment (# GetParam() = ...) may follow either."""
    listing = subprocess.run(list_with + [program, "--gtest_list_tests"], check=True, capture_output=True,
                             text=True, stdin=subprocess.DEVNULL).stdout
    cases, suite = [], None
    for line in listing.replace("\r", "").splitlines():
        name = line.split("#")[0].strip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name if name.endswith(".") else None
        elif suite and "DISABLED_" not in suite + name:
            cases.append(suite + name)
    return cases


def make_tests(arguments):
    epoch = source_date(arguments.source)
    top = f"installer-tests-{arguments.version}"
    programs = sorted(arguments.program)
    left_out = set(arguments.leave_out)
    files = {}
    for root, _, names in os.walk(arguments.bin):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, arguments.bin).replace(os.sep, "/")
            if any(fnmatch.fnmatchcase(relative, pattern) for pattern in left_out):
                continue
            files[relative] = (read(path), name.endswith(".exe"))
    missing = [program for program in programs if f"{program}.exe" not in files]
    if missing:
        sys.exit(f"package.py: test programs not built: {', '.join(missing)}")
    list_with = arguments.list_with.split()
    lines = []
    for program in programs:
        lines.append(f"type nul > {program}.log")
        cases = test_cases(os.path.join(arguments.bin, f"{program}.exe"), list_with)
        if not cases:
            sys.exit(f"package.py: {program} lists no test cases")
        lines += [f'call :case {program} "{case}"' for case in cases]
    script = RUN_TESTS.replace("{cases}", "\n".join(lines))
    files["run-tests.cmd"] = (script.replace("\n", "\r\n").encode(), False)
    linux = ["Tests that run only on Linux (./dev test runs them), and why:", ""]
    linux += [f"{name}: {why}" for name, why in sorted(item.split("=", 1) for item in arguments.linux_only)]
    files["needs-linux.txt"] = ("\r\n".join(linux + [""]).encode(), False)
    entries = {f"{top}/{name}": content for name, content in files.items()}
    os.makedirs(arguments.output, exist_ok=True)
    write_zip(os.path.join(arguments.output, f"{top}.zip"), entries, epoch)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    kit = commands.add_parser("kit")
    kit.add_argument("--source", required=True)
    kit.add_argument("--bin", required=True)
    kit.add_argument("--launcher", required=True)
    kit.add_argument("--tool", required=True)
    kit.add_argument("--man-include", required=True)
    kit.add_argument("--man-page", required=True)
    kit.add_argument("--version", required=True)
    kit.add_argument("--output", required=True)
    tests = commands.add_parser("tests")
    tests.add_argument("--source", required=True)
    tests.add_argument("--bin", required=True)
    tests.add_argument("--program", action="append", default=[])
    tests.add_argument("--leave-out", action="append", default=[])
    tests.add_argument("--linux-only", action="append", default=[])
    tests.add_argument("--list-with", required=True)
    tests.add_argument("--version", required=True)
    tests.add_argument("--output", required=True)
    arguments = parser.parse_args()
    make_kit(arguments) if arguments.command == "kit" else make_tests(arguments)


if __name__ == "__main__":
    main()
