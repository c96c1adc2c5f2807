"""What the benchmarks share: commands and their timing, the pinned Wine server and the held desktop, the
payload makers, the PE resource reader, the memory sampler, the self-check against runs alone and the printed
targets."""
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ARCHIVE_BYTES = 132_096_694       # the shipped archive
SETUP_BYTES = 5_407_400           # the shipped setup program, expanded
SHIPPED_CABINET_BYTES = 2_257_751
SEED = 20261221
SAMPLE_SECONDS = 0.001
WINE_PE_DIR = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
WINE_ENVIRONMENT = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}


def log(text=""):
    print(text, flush=True)


def fail(text):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {text}")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def load_average():
    """Other work on the machine shows in every figure: say how much there was."""
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def settle():
    """Untimed, between runs: no run pays for the write-back of the one before."""
    os.sync()


# ---- commands

def run(command, check=True, quiet=False, **kwargs):
    # Wine's server and services outlive the command that started them and keep its standard handles:
    # started on pipes, they would hold them open for ever.
    output = subprocess.DEVNULL if quiet else subprocess.PIPE
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=output, text=True, **kwargs)
    if check and result.returncode != 0:
        fail(f"{' '.join(command)} ended with {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def timed(command, **kwargs):
    """Wall time in seconds, up to the process's end, and the result of one run. The output goes to files,
    not pipes: a process that the command starts keeps its standard handles, and Wine's desktop process
    holds them until it ends, about a second after its last user, which a reader of pipes would wait for."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, **kwargs)
        wall = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        return wall, subprocess.CompletedProcess(command, process.returncode, out.read().decode(errors="replace"),
                                                 err.read().decode(errors="replace"))


def parse_fields(line, word):
    """The key=value words of a harness's line that begins with word."""
    for text in line.splitlines():
        parts = text.split()
        if parts and parts[0] == word:
            return {key: int(value) for key, value in (part.split("=", 1) for part in parts[1:])}
    return None


def turned(index, kinds):
    """The order of round index when the order turns by one each round."""
    shift = index % len(kinds)
    return kinds[shift:] + kinds[:shift]


def time_rounds(kinds, rounds, arrange=turned, after_round=lambda index: None):
    """kinds: (name, measure) pairs. Each measure once untimed, as a warm-up, then rounds of all of them in the
    order that arrange(round index, kinds) gives, the page cache synced between runs, and after_round(round
    index) after each. Returns each name's results in round order."""
    log(f"load average before: {load_average()} on {os.cpu_count()} processors")
    for _, measure in kinds:
        measure()
        settle()
    samples = {name: [] for name, _ in kinds}
    for index in range(rounds):
        for name, measure in arrange(index, kinds):
            samples[name].append(measure())
            settle()
        after_round(index)
    log(f"load average after: {load_average()}")
    return samples


# ---- payloads and images

SEVEN_ZIP_SIGNATURE = b"7z\xbc\xaf\x27\x1c"


def write_random(path, size, seed):
    """The 7z signature (installer-tool packs only what begins as an archive does), then incompressible
    bytes, the same for the same seed."""
    generator = random.Random(seed)
    chunk = 16 << 20
    with open(path, "wb") as out:
        out.write(SEVEN_ZIP_SIGNATURE)
        left = size - len(SEVEN_ZIP_SIGNATURE)
        while left:
            step = min(chunk, left)
            out.write(generator.randbytes(step))
            left -= step


def write_setup_program(path, bin_dir):
    """A program of the setup program's size: the trivial exit_zero.exe with real PE code and data appended
    as an overlay (Wine's own largest DLLs, biggest first, cut). installer-tool packs only a program, and the
    loader maps only its sections; the cabinet compresses the rest as it would real code."""
    files = [f for f in glob.glob(os.path.join(WINE_PE_DIR, "*.dll")) if os.path.isfile(f)]
    files.sort(key=lambda f: (-os.path.getsize(f), f))
    with open(os.path.join(bin_dir, "exit_zero.exe"), "rb") as source:
        out = bytearray(source.read())
    for name in files:
        with open(name, "rb") as source:
            out += source.read(SETUP_BYTES - len(out))
        if len(out) >= SETUP_BYTES:
            break
    if len(out) != SETUP_BYTES:
        fail(f"not enough PE files in {WINE_PE_DIR}")
    with open(path, "wb") as target:
        target.write(out)


def resource_bytes(image, kind, name):
    """The bytes of one named resource of a PE file, read by walking its resource directory."""
    with open(image, "rb") as source:
        data = source.read()

    def u16(offset):
        return int.from_bytes(data[offset:offset + 2], "little")

    def u32(offset):
        return int.from_bytes(data[offset:offset + 4], "little")

    pe = u32(0x3C)
    sections = pe + 24 + u16(pe + 20)
    rsrc_rva = u32(pe + 24 + 112 + 2 * 8)  # the third data directory of a PE32+ optional header
    for index in range(u16(pe + 6)):
        section = sections + 40 * index
        virtual, raw = u32(section + 12), u32(section + 20)
        if virtual <= rsrc_rva < virtual + u32(section + 8):
            delta = virtual - raw
            break
    else:
        fail(f"{image} has no resource section")
    root = rsrc_rva - delta

    def entry(directory, wanted):
        count = u16(directory + 12) + u16(directory + 14)
        for index in range(count):
            at = directory + 16 + 8 * index
            key, target = u32(at), u32(at + 4)
            if key & 0x80000000:
                text_at = root + (key & 0x7FFFFFFF)
                label = data[text_at + 2:text_at + 2 + 2 * u16(text_at)].decode("utf-16-le")
                if wanted is None or label == wanted:
                    return target
            elif wanted is None:
                return target
        fail(f"{image} has no resource {kind}/{name}")

    by_name = root + (entry(root, kind) & 0x7FFFFFFF)
    by_language = root + (entry(by_name, name) & 0x7FFFFFFF)
    leaf = root + entry(by_language, None)
    return data[u32(leaf) - delta:u32(leaf) - delta + u32(leaf + 4)]


# ---- memory

def sample_process(command, image, pin=()):
    """Runs command (wine and an image) and samples its Linux process every SAMPLE_SECONDS: the peaks of
    RssAnon and RssFile and the kernel's own high-water mark of the resident set, VmHWM (KiB). Returns the
    peaks, the count of samples, the wall time, stdout and the exit code."""
    name = os.path.basename(image).encode()
    start = time.perf_counter()
    process = subprocess.Popen(list(pin) + command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    peaks = {"RssAnon": 0, "RssFile": 0, "VmHWM": 0}
    samples = 0
    named = False
    while process.poll() is None:
        try:
            # The Windows process is this very Linux process (wine execs its loader): check that by name.
            # Until then, the figures are those of the wine command that comes before it.
            with open(f"/proc/{process.pid}/cmdline", "rb") as cmdline:
                named = named or name in cmdline.read()
            if named:
                with open(f"/proc/{process.pid}/status") as status:
                    for text in status:
                        key = text.split(":", 1)[0]
                        if key in peaks:
                            peaks[key] = max(peaks[key], int(text.split()[1]))
                samples += 1
        except (OSError, ValueError):
            pass
        time.sleep(SAMPLE_SECONDS)
    duration = time.perf_counter() - start
    output = process.stdout.read().decode()
    if not named:
        fail(f"the sampled process never showed {name.decode()} in its command line")
    return peaks, samples, duration, output, process.returncode


# ---- Wine

def wine_processes(name):
    """The Linux processes of this prefix whose command line holds name, by process id."""
    prefix = os.environ["WINEPREFIX"].encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if name.encode() not in cmdline.read():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if b"WINEPREFIX=" + prefix not in environ.read().split(b"\0"):
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return sorted(found)


def allowed_processors(pid):
    with open(f"/proc/{pid}/status") as status:
        for text in status:
            if text.startswith("Cpus_allowed_list:"):
                return text.split()[1]
    return "?"


def start_persistent_wine(build, cpu):
    """One warm server for every run, on the measured processor: Wine's timings swing with the processor
    its server runs on. The server is the prefix's persistent one, set up as ./dev and the launcher set it up
    (cmake/wine-server.sh), once and under a lock; it is never stopped or restarted here, since other calls
    on the same build tree may be using it. Instead the server and the prefix's other Wine processes (its
    services) are moved onto the processor for the measurement; the returned record lets
    restore_processors move them back."""
    if not os.environ.get("WINEPREFIX"):
        os.environ.update(WINEPREFIX=os.path.join(build, "wineprefix"), **WINE_ENVIRONMENT)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "wine-server.sh")
    run(["bash", "-c", 'source "$0" && ensure_wine_server "$1"', script, os.environ["WINEPREFIX"]], quiet=True)
    moved = []
    # Wine's own processes only: the server and the Windows programs (services, the desktop), not this script
    # or the shell that started it, which carry the prefix in their environment too.
    for pid in sorted(set(wine_processes("wineserver")) | set(wine_processes(".exe"))):
        before = allowed_processors(pid)
        if run(["taskset", "-a", "-p", "-c", str(cpu), str(pid)], check=False, quiet=True).returncode == 0:
            moved.append((pid, before))
    servers = wine_processes("wineserver")
    log(f"wine server: process {', '.join(map(str, servers)) or 'not found'} on processor(s) "
        + ", ".join(allowed_processors(pid) for pid in servers))
    return moved


def restore_processors(moved):
    """Puts the processes that start_persistent_wine moved back on the processors they had."""
    for pid, before in moved:
        if before != "?":
            run(["taskset", "-a", "-p", "-c", before, str(pid)], check=False, quiet=True)


class HeldDesktop:
    """Wine's desktop process kept up from the start of the measurement to its end by bench/hold_desktop.cpp,
    which ends when its standard input does. Checks at the end that the desktop process was the same one
    all along: a second one would mean that some runs paid for its start."""

    def __init__(self, image, pin):
        self.image, self.pin = image, pin

    def __enter__(self):
        self.holder = subprocess.Popen(self.pin + ["wine", self.image], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        said = self.holder.stdout.readline().decode().strip()
        if said != "held":
            fail(f"the desktop holder said {said!r}")
        self.explorers = wine_processes("explorer.exe")
        if len(self.explorers) != 1:
            fail(f"the desktop holder runs, and the desktop processes are {self.explorers}")
        log(f"desktop: held by {os.path.basename(self.image)} (process {self.holder.pid}); Wine's desktop "
            f"process: explorer.exe, process {self.explorers[0]}")
        return self

    def same(self):
        """Whether the desktop process that the holder brought up is the only one, and still running."""
        return wine_processes("explorer.exe") == self.explorers

    def __exit__(self, *_):
        self.holder.stdin.close()
        self.holder.wait()
        self.holder.stdout.close()


# ---- the self-check

ALONE_LIMIT = 0.15  # a command's median in the rounds against its median alone
ALONE_RUNS = 3      # runs of one command counted as alone after a round: one more runs first, not counted


def rounds_match_alone(rounds, alone, what, width=12):
    """Whether each command's median in the rounds is within ALONE_LIMIT of its median run alone, back to back:
    a harness that slowed one side down (or sped it up) shows here. rounds and alone map each label to wall
    seconds; a label without runs alone (fewer rounds than commands) is said so and not judged."""
    log(f"self-check: each {what}'s median in the rounds within {ALONE_LIMIT:.0%} of its median alone, ms:")
    sound = True
    for label, samples in rounds.items():
        if not alone.get(label):
            log(f"  {label:{width}} not run alone (too few rounds)")
            continue
        together, single = statistics.median(samples), statistics.median(alone[label])
        deviation = together / single - 1
        met = abs(deviation) <= ALONE_LIMIT
        runs = " ".join(f"{value * 1000:.0f}" for value in alone[label])
        log(f"  {label:{width}} rounds {together * 1000:7.1f}  alone {single * 1000:7.1f}  {deviation:+6.1%}  "
            f"{'PASS' if met else 'FAIL'}  (alone: {runs})")
        sound = sound and met
    return sound


# ---- targets

class Targets:
    """Each target printed with its figure and PASS or FAIL; the failed ones collected for the last line."""

    def __init__(self):
        self.failed = []

    def check(self, what, value, limit, shown="{:.3f}"):
        met = value <= limit
        log(f"target: {what}, at most {shown.format(limit)}: {shown.format(value)}  {'PASS' if met else 'FAIL'}")
        if not met:
            self.failed.append(what)
        return met

    def summary(self):
        log(f"FAILED: {'; '.join(self.failed)}" if self.failed else "every target PASS")
