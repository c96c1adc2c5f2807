#!/usr/bin/env python3
"""Static analysis of the tree: clang-tidy over every C++ file the build compiles, in parallel.

Usage: lint.py BUILD_DIR [FILE ...]   (FILEs: only those; by default every one)

Reads BUILD_DIR/compile_commands.json, which configuring writes for the GCC build of the mingw-w64 target,
and writes a database of its own to BUILD_DIR/lint/ in which each source file appears once, read by clang
for the same target. Clang does not find the mingw-w64 GCC's C++ library by itself (it looks beside its own
headers, and falls back on the host's), so the database names GCC's search list as GCC reports it: the C++
headers first, clang's own compiler headers in place of GCC's, then mingw-w64's C headers. The checks, and
why each is in or out, are in .clang-tidy (tests/.clang-tidy for the tests).

Prints every finding once (a header's finding is seen from each file that includes it), then the count and
the time taken; exits 1 when there is a finding or clang-tidy fails, 0 otherwise.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

# The folders whose code is read: the product, the tool, the tests and the benchmarks. Files of the build
# tree (generated headers) and of the system are not.
FOLDERS = ("bootstrap", "config", "launch", "registry", "text", "unpack", "workdir", "tools", "tests", "bench")

# A finding's first line, with its place or (for a token the preprocessor pasted together) without one; a
# message can run over several lines before its check's name in brackets.
FINDING = re.compile(r"^([^ :][^:]*:\d+:\d+: )?(warning|error): ")
CHECK = re.compile(r"\[([\w.,+-]+)\]$")


def gcc_search_list(compiler):
    """GCC's #include <...> directories, in order."""
    probe = subprocess.run([compiler, "-xc++", "-E", "-v", os.devnull], capture_output=True, text=True, check=True)
    lines = probe.stderr.splitlines()
    begin = lines.index("#include <...> search starts here:") + 1
    end = lines.index("End of search list.")
    return [os.path.normpath(line.strip()) for line in lines[begin:end]]


def clang_include_flags(compiler):
    flags = ["-nostdinc++", "-nostdlibinc"]
    gcc_own = re.compile(r"/lib/gcc/[^/]+/[^/]+/include(-fixed)?$")
    for directory in gcc_search_list(compiler):
        if "/include/c++" in directory:
            flags += ["-isystem", directory]
        elif not gcc_own.search(directory):
            # After clang's compiler headers (stddef.h, the intrinsics), as GCC has its own before them.
            flags += ["-idirafter", directory]
    return flags


def target_of(compiler):
    match = re.match(r"(.+)-g\+\+", os.path.basename(compiler))
    if not match:
        sys.exit(f"lint: cannot tell the target from the compiler {compiler}")
    return match.group(1)


def write_lint_database(build, root):
    """The lint's database and the source files in it, each once (the first of its commands)."""
    with open(os.path.join(build, "compile_commands.json")) as source:
        entries = json.load(source)
    include_flags = {}
    chosen = {}
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        folder = os.path.relpath(path, root).split(os.sep)[0]
        if not path.endswith(".cpp") or folder not in FOLDERS or path in chosen:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        compiler = arguments[0]
        if compiler not in include_flags:
            include_flags[compiler] = clang_include_flags(compiler)
        clang = ["clang++", f"--target={target_of(compiler)}"] + include_flags[compiler]
        chosen[path] = {"directory": entry["directory"], "file": path, "arguments": clang + arguments[1:]}
    lint_dir = os.path.join(build, "lint")
    os.makedirs(lint_dir, exist_ok=True)
    # Written whole and then moved into place: a lint running beside this one reads one or the other.
    database = os.path.join(lint_dir, "compile_commands.json")
    with open(database + f".{os.getpid()}", "w") as out:
        json.dump(list(chosen.values()), out, indent=1)
    os.replace(database + f".{os.getpid()}", database)
    return lint_dir, sorted(chosen)


def findings_of(output):
    """The output's findings, each with the notes and source lines that follow it."""
    blocks = []
    for line in output.splitlines():
        if FINDING.match(line):
            blocks.append([line])
        elif blocks and not re.match(r"^\d+ (warnings?|errors?) generated\.$", line):
            blocks[-1].append(line)
    return ["\n".join(block) for block in blocks]


def checks_of(finding):
    for line in finding.splitlines():
        match = CHECK.search(line)
        if match:
            return [name for name in match.group(1).split(",") if name != "-warnings-as-errors"]
    return ["?"]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    started = time.monotonic()
    build = os.path.abspath(sys.argv[1])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    lint_dir, files = write_lint_database(build, root)
    if len(sys.argv) > 2:
        unknown = [name for name in sys.argv[2:] if os.path.abspath(name) not in files]
        if unknown:
            sys.exit(f"lint: the build compiles no {', '.join(unknown)}")
        files = [os.path.abspath(name) for name in sys.argv[2:]]
    header_filter = "^" + re.escape(root) + "/(" + "|".join(FOLDERS) + ")/"
    jobs = len(os.sched_getaffinity(0))

    def tidy(path):
        run = subprocess.run(["clang-tidy", "--quiet", "-p", lint_dir, f"--header-filter={header_filter}", path],
                             capture_output=True, text=True)
        return path, run.returncode, run.stdout, run.stderr

    findings = []
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, out, err in pool.map(tidy, files):
            found = findings_of(out)
            findings += [finding for finding in found if finding not in findings]
            if code != 0 and not found:
                failures.append(f"lint: clang-tidy failed on {os.path.relpath(path, root)}:\n{out}{err}")
    for finding in findings:
        print(finding)
    for failure in failures:
        print(failure, file=sys.stderr)
    counts = {}
    for finding in findings:
        for check in checks_of(finding):
            counts[check] = counts.get(check, 0) + 1
    by_check = "".join(f"\n   {count} {check}" for check, count in sorted(counts.items()))
    found = f"{len(findings)} finding" + ("" if len(findings) == 1 else "s")
    seconds = time.monotonic() - started
    print(f"== lint: {found} in {len(files)} files, {seconds:.1f} s ({jobs} at a time){by_check}", flush=True)
    return 1 if findings or failures else 0


if __name__ == "__main__":
    sys.exit(main())
