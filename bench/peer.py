"""The whole installer against an NSIS installer doing the same job, under Wine, and against the Wine floor.

The installers, the native floor and the trivial programs are timed in rounds, in a new order each round,
pinned to one processor with the Wine server, with Wine's desktop held up for the whole measurement as
Windows keeps its own; between the rounds each installer runs alone, back to back, and the rounds must agree
with that. Last, the installer process's memory at the shipped archive size and at 1 GiB.
"""
import os
import random
import shutil
import statistics
import time

import benchlib as lib
import chart
import split

LARGE_ARCHIVE_BYTES = 1 << 30
ARCHIVE_NAME = "BROWSER.PACKED.7Z"
TARGET_PEER = 0.65         # "BN" against NSIS without its CRC check
TARGET_WINE_FLOOR = 1.0    # shipped "BL" against the native floor and two trivial starts
TARGET_PRIVATE_KIB = 1024  # peak RssAnon above the trivial program's
TARGET_RESIDENT_KIB = 8192  # peak resident set above the trivial program's
TARGET_LINEAR = 1.1        # the 1 GiB run against 8 times the shipped-size run
INSTALLERS = ["BL", "BN", "NSIS", "NSIS-noCRC"]

NSIS_SCRIPT = r"""Unicode true
Target amd64-unicode
SetCompress off
CRCCheck {crc}
SilentInstall silent
RequestExecutionLevel user
OutFile "{out}"
Name "peer"
; Into a new directory nothing is overwritten, but by default each File opens its file to overwrite it
; (CREATE_ALWAYS), which Wine turns into a truncation, and ext4 then writes the whole file back at its close
; and frees real blocks at its removal: a cost NTFS never charges for a new file. Off, each File creates a
; new file, as our installer does.
SetOverwrite off

Section
  ; a new directory beside the installer, named as GetTempFileName names it
  GetTempFileName $0 $EXEDIR
  Delete $0
  CreateDirectory $0
  SetOutPath $0
  File "/oname={archive_name}" "{archive}"
  File "/oname=setup.exe" "{setup}"
  ExecWait '"$0\setup.exe" --install-archive="$0\{archive_name}"' $1
  SetOutPath $EXEDIR
  RMDir /r $0
  SetErrorLevel $1
SectionEnd
"""


def ms(seconds):
    return seconds * 1000


def spread(values):
    return f"{ms(statistics.median(values)):8.1f}  ({ms(min(values)):.1f}, {ms(max(values)):.1f})"


def per_round(numerators, denominators):
    ratios = [a / b for a, b in zip(numerators, denominators)]
    return statistics.median(ratios), min(ratios), max(ratios)


class PeerBench:
    def __init__(self, build, options):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "bin")
        self.data = os.path.join(os.path.abspath(options.data_dir or self.build), "bench-peer-data")
        self.options = options
        self.cpu = options.cpu
        self.pin = ["taskset", "-c", str(options.cpu)]
        self.targets = lib.Targets()
        self.sound = True  # whether the self-checks hold: the figures mean what they say
        self.split_phases = []

    def path(self, *names):
        return os.path.join(self.data, *names)

    # ---- payloads and installers

    def pack(self, archive, out, *options):
        """Our installer, packed as the release engineer packs it, alone in a directory of its own."""
        os.makedirs(os.path.dirname(out))
        lib.run(["wine", os.path.join(self.bin, "installer-tool.exe"), "pack", lib.windows_path(archive),
                 lib.windows_path(self.path("setup.exe")), lib.windows_path(out), *options])
        return out

    def make_nsis(self, crc, out):
        os.makedirs(os.path.dirname(out))
        script = self.path(f"peer-{crc}.nsi")
        with open(script, "w") as text:
            text.write(NSIS_SCRIPT.format(crc=crc, out=out, archive=self.path("archive.7z"),
                                          setup=self.path("setup.exe"), archive_name=ARCHIVE_NAME))
        lib.run(["makensis", "-V2", "-NOCD", script])
        return out

    def prepare(self):
        lib.fresh_dir(self.data)
        filesystem = lib.run(["stat", "-f", "-c", "%T", self.data]).stdout.strip()
        lib.log(f"== making the payloads and the installers in {self.data} ({filesystem})")
        lib.write_random(self.path("archive.7z"), lib.ARCHIVE_BYTES, lib.SEED)
        lib.write_setup_program(self.path("setup.exe"), self.bin)
        version = lib.run(["makensis", "-VERSION"]).stdout.strip()
        archive = self.path("archive.7z")
        self.installers = {
            "BL": self.pack(archive, self.path("bl", "installer.exe")),
            "BN": self.pack(archive, self.path("bn", "installer.exe"), "--setup-form=plain"),
            "NSIS": self.make_nsis("on", self.path("nsis-crc", "installer.exe")),
            "NSIS-noCRC": self.make_nsis("off", self.path("nsis-nocrc", "installer.exe")),
        }
        # The shipped layout again, carried by the product with stamps on its calls, for the split of the time.
        self.split_image = self.pack(archive, self.path("split", "installer.exe"),
                                     "--image=" + lib.windows_path(os.path.join(self.bin, "split_bench.exe")))
        # The floor expands the very cabinet that the shipped installer carries.
        with open(self.path("setup.cab"), "wb") as cabinet:
            cabinet.write(lib.resource_bytes(self.installers["BL"], "BL", "SETUP.EX_"))
        lib.log(f"archive: {lib.ARCHIVE_BYTES:,} random bytes (seed {lib.SEED}); setup program: exit_zero.exe "
                f"({os.path.getsize(os.path.join(self.bin, 'exit_zero.exe')):,} bytes) and Wine's PE DLL bytes "
                f"as an overlay, {lib.SETUP_BYTES:,} bytes; its cabinet by installer-tool (FCI, MSZIP): "
                f"{os.path.getsize(self.path('setup.cab')):,} bytes")
        lib.log("installers: " + ", ".join(f"{label} {os.path.getsize(image):,}"
                                           for label, image in self.installers.items())
                + f" bytes (makensis {version}, Target amd64-unicode, SetCompress off, SetOverwrite off)")

    def verify(self):
        """The setup program exits 0, the floor's cabinet holds it, and each installer exits 0 and leaves
        nothing beside itself."""
        if lib.run(["wine", self.path("setup.exe")], check=False).returncode != 0:
            lib.fail("the padded setup program does not exit with 0")
        work = lib.fresh_dir(self.path("verify"))
        lib.run(["cabextract", "-q", "-d", work, self.path("setup.cab")])
        if lib.run(["cmp", self.path("setup.exe"), os.path.join(work, "setup.exe")], check=False).returncode:
            lib.fail("the shipped installer's cabinet does not hold the setup program")
        shutil.rmtree(work)
        for label in self.installers:
            self.measure_installer(label)
        self.measure_split()
        lib.log("check: the cabinet holds the setup program; every installer exits 0 and leaves only itself")

    # ---- one measurement each; every one is checked, and cleans up untimed

    def measure_installer(self, label, image=None):
        image = image or self.installers[label]
        wall, result = lib.timed(self.pin + ["wine", image])
        left = os.listdir(os.path.dirname(image))
        if result.returncode != 0 or left != ["installer.exe"]:
            lib.fail(f"{label} ended with {result.returncode} and left {left}: {result.stdout}{result.stderr}")
        return wall

    def measure_split(self):
        """One run of the stamped installer: its wall time, and the phases of its run from its stamps."""
        image, stamps = self.split_image, self.path("split.log")
        environment = dict(os.environ, SPLIT_BENCH_LOG=lib.windows_path(stamps))
        began = time.time_ns()
        wall, result = lib.timed(self.pin + ["wine", image], env=environment)
        ended = time.time_ns()
        left = os.listdir(os.path.dirname(image))
        if result.returncode != 0 or left != ["installer.exe"]:
            lib.fail(f"the stamped installer ended with {result.returncode} and left {left}: {result.stderr}")
        self.split_phases.append(split.read(stamps, began, ended))
        os.remove(stamps)
        return wall

    def measure_floor(self):
        target = self.path("floor")
        script = (f'mkdir "{target}" && cp "{self.path("archive.7z")}" "{self.path("setup.cab")}" "{target}/" && '
                  f'cabextract -q -d "{target}" "{target}/setup.cab" && sync "{target}/setup.exe" && '
                  f'rm -rf "{target}"')
        wall, result = lib.timed(self.pin + ["sh", "-c", script])
        if result.returncode != 0 or os.path.exists(target):
            lib.fail(f"the native floor failed: {result.stderr}")
        return wall

    def measure_program(self, image):
        wall, result = lib.timed(self.pin + ["wine", image])
        if result.returncode != 0:
            lib.fail(f"{image} ended with {result.returncode}")
        return wall

    # ---- the desktop

    def show_desktop(self):
        """Why the desktop is held: without it, NSIS's installer brings up Wine's desktop process, which
        ends about a second after its last user, so that a run after a pause pays a new one."""
        lib.log("== Wine's desktop, not yet held: NSIS without CRC check twice back to back, then twice 3 s apart")
        time.sleep(3)
        for pause in (0, 0, 3, 3):
            time.sleep(pause)
            wall = self.measure_installer("NSIS-noCRC")
            lib.log(f"  after {pause} s: {ms(wall):6.1f} ms; desktop process now: "
                    f"{lib.wine_processes('explorer.exe') or 'none'}")
        # A reader of the installer's output through a pipe waits for the desktop process that the run
        # started, which holds the standard handles that it inherited until it ends.
        time.sleep(3)
        wall, _ = lib.timed(self.pin + ["sh", "-c", f'wine "{self.installers["NSIS-noCRC"]}" 2>&1 | cat'])
        lib.log(f"  after 3 s, timed until its output pipe closes: {ms(wall):6.1f} ms")

    # ---- the rounds

    def kinds(self):
        return [(label, lambda label=label: self.measure_installer(label)) for label in INSTALLERS] + [
            ("split", self.measure_split),
            ("floor", self.measure_floor),
            ("trivial", lambda: self.measure_program(os.path.join(self.bin, "exit_zero.exe"))),
            ("imports", lambda: self.measure_program(os.path.join(self.bin, "exit_zero_imports.exe"))),
            ("setup", lambda: self.measure_program(self.path("setup.exe")))]

    def time_rounds(self):
        """The rounds, and after each one installer alone (in turn): so that the runs alone span the same
        minutes as the rounds, and the load that comes and goes on a shared machine weighs on both alike."""
        kinds = self.kinds()
        rounds = self.options.rounds
        lib.log(f"== timing: {rounds} rounds on processor {self.cpu} (taskset), one warm Wine server on the same "
                "processor; a new order each round, so that no command always follows the same one (what a run "
                "leaves to the disk shows in the next); page cache synced, untimed, between runs; after each "
                f"round one installer alone, in turn: {lib.ALONE_RUNS + 1} runs back to back, the first not counted")
        order = random.Random(lib.SEED)
        alone = {label: [] for label in INSTALLERS}

        def run_alone(index):
            period = min(rounds, len(INSTALLERS))  # fewer rounds than installers: some take two turns at once
            for label in INSTALLERS[index % period::period]:
                for count in range(lib.ALONE_RUNS + 1):
                    wall = self.measure_installer(label)
                    lib.settle()
                    if count:  # the first follows another command
                        alone[label].append(wall)

        before = os.getloadavg()[0]
        samples = lib.time_rounds(kinds, rounds, lambda _, kinds: order.sample(kinds, len(kinds)), run_alone)
        self.load = (f"{before:.1f}", f"{os.getloadavg()[0]:.1f}")
        self.split_phases = self.split_phases[-rounds:]  # the warm-up's is not counted
        return samples, alone

    # ---- the report

    def report_self_check(self, samples, alone, desktop):
        rounds = {label: samples[label] for label in INSTALLERS}
        self.sound = lib.rounds_match_alone(rounds, alone, "installer") and self.sound
        held = desktop.same()
        lib.log(f"self-check: one desktop process through every run, the holder's: "
                + ("PASS" if held else f"FAIL (now {lib.wine_processes('explorer.exe')})"))
        self.sound = self.sound and held

    def report_times(self, samples):
        rounds = self.options.rounds
        wine_floor = [floor + 2 * trivial for floor, trivial in zip(samples["floor"], samples["trivial"])]
        samples["wine-floor"] = wine_floor
        rows = [("BL", "ours, shipped layout (B7 archive, BL cabinet)"),
                ("BN", "ours, plain setup program (BN)"),
                ("split", "ours, shipped layout, with stamps (the split)"),
                ("NSIS", "NSIS, stored, SetOverwrite off, default CRC check"),
                ("NSIS-noCRC", "NSIS, stored, SetOverwrite off, CRCCheck off"),
                ("floor", "native floor: cp both, cabextract, sync setup.exe, rm -rf"),
                ("trivial", "trivial no-CRT program under Wine (start)"),
                ("wine-floor", "Wine floor: native floor + 2 trivial starts"),
                ("imports", "  the trivial program calling into our imports"),
                ("setup", "the padded setup program alone under Wine")]
        lib.log(f"medians of {rounds} rounds, wall ms (min, max):")
        for key, label in rows:
            lib.log(f"  {label:48}{spread(samples[key])}")
        lib.log("every run, ms, in round order:")
        for key in INSTALLERS + ["floor", "wine-floor"]:
            lib.log(f"  {key:11}" + " ".join(f"{ms(value):.0f}" for value in samples[key]))
        lib.log("ratios per round (the runs of one round), median (min, max):")
        results = {}
        for ours, theirs in [("BN", "NSIS-noCRC"), ("BL", "NSIS-noCRC"), ("BN", "NSIS"), ("BL", "NSIS"),
                             ("BL", "wine-floor"), ("BL", "floor"), ("BN", "wine-floor")]:
            results[(ours, theirs)] = middle, low, high = per_round(samples[ours], samples[theirs])
            lib.log(f"  {ours + ' / ' + theirs:48}{middle:8.2f}  ({low:.2f}, {high:.2f})")
        self.targets.check("BN / NSIS without CRC check, desktop held", results[("BN", "NSIS-noCRC")][0],
                           TARGET_PEER)
        self.targets.check("BL / Wine floor (native floor + 2 trivial starts)", results[("BL", "wine-floor")][0],
                           TARGET_WINE_FLOOR)
        lib.log(f"(for reading, no target) BL / native floor alone: {results[('BL', 'floor')][0]:.2f}")
        return results

    def report_split(self, samples):
        median = {key: statistics.median(values) for key, values in samples.items()}
        phases = {key: statistics.median(run[key] for run in self.split_phases) for key, _, _ in split.PHASES}
        lib.log(f"where our time goes: the shipped layout carried by the product with stamps on its calls "
                f"(bench/split_bench.cpp), medians of {len(self.split_phases)} runs, ms; beside it the Wine floor:")
        floor_parts = {"start": median["trivial"], "setup": median["trivial"]}
        for key, _, label in split.PHASES:
            beside = f"{ms(floor_parts[key]):8.1f}" if key in floor_parts else ""
            lib.log(f"  {label:66}{ms(phases[key]):8.1f}{beside}")
        whole = sum(phases[key] for key in split.SEQUENCE)
        own = [split.own_work(run) for run in self.split_phases]
        lib.log(f"  {'its own work (' + ', '.join(split.OWN_WORK) + ', less the library)':66}"
                f"{ms(statistics.median(own)):8.1f}{ms(median['floor']):8.1f}  (native floor)")
        lib.log(f"  {'the phases together':66}{ms(whole):8.1f}{ms(median['wine-floor']):8.1f}  (the stamped "
                f"run's wall: {ms(median['split']):.1f}; BL's: {ms(median['BL']):.1f})")
        middle, low, high = per_round(own, samples["floor"])
        lib.log(f"  own work / native floor, per round: {middle:.2f} ({low:.2f}, {high:.2f})")
        return phases, median

    def write_chart(self, phases, median):
        path = self.options.chart or os.path.join(self.build, "bench-peer.svg")
        names = {key: name for key, name, _ in split.PHASES}
        rows = [("ours, shipped (BL), from its stamps", [(names[key], ms(phases[key])) for key in split.SEQUENCE]),
                ("Wine floor", [(names["start"], ms(median["trivial"])),
                                ("native work: cp, cabextract, sync, rm", ms(median["floor"])),
                                (names["setup"], ms(median["trivial"]))]),
                ("ours, plain setup program (BN)", [("whole run", ms(median["BN"]))]),
                ("NSIS, CRCCheck off", [("whole run", ms(median["NSIS-noCRC"]))]),
                ("NSIS, default CRC check", [("whole run", ms(median["NSIS"]))])]
        chart.write(path, f"Installer runs under Wine, medians of {self.options.rounds} rounds (load average "
                          f"{self.load[0]} before, {self.load[1]} after)", rows)
        lib.log(f"chart: {path}")

    # ---- memory

    def memory(self):
        rounds = self.options.memory_rounds
        lib.log(f"== memory of the installer's own process (not the setup program's): peak RssAnon, sampled every "
                f"{lib.SAMPLE_SECONDS * 1000:g} ms from other processors while the installer runs pinned, and "
                f"the kernel's peak resident set (VmHWM); {rounds} rounds, turned order, after one untimed")
        others = os.sched_getaffinity(0) - {self.cpu}
        if others:
            os.sched_setaffinity(0, others)
        lib.write_random(self.path("archive-1g.7z"), LARGE_ARCHIVE_BYTES, lib.SEED + 1)
        self.installers["BL-1G"] = self.pack(self.path("archive-1g.7z"), self.path("bl-1g", "installer.exe"))
        os.remove(self.path("archive-1g.7z"))
        trivial = os.path.join(self.bin, "exit_zero_hold.exe")
        cases = [("trivial", "trivial no-CRT program (waits 300 ms)", trivial),
                 ("BL", f"BL installer, {lib.ARCHIVE_BYTES:,}-byte archive", self.installers["BL"]),
                 ("BL-1G", f"BL installer, {LARGE_ARCHIVE_BYTES:,}-byte archive", self.installers["BL-1G"])]
        def sample(key, label, image):
            peaks, count, wall, output, code = lib.sample_process(["wine", image], image, self.pin)
            left = os.listdir(os.path.dirname(image))
            if code != 0 or (key != "trivial" and left != ["installer.exe"]):
                lib.fail(f"{label} ended with {code} and left {left}: {output}")
            return peaks, count, wall

        runs = lib.time_rounds([(case[0], lambda case=case: sample(*case)) for case in cases], rounds)

        def peak(key, field):
            return max(peaks[field] for peaks, _, _ in runs[key])

        lib.log(f"KiB{'':43}{'RssAnon':>10}{'above':>10}{'VmHWM':>12}{'above':>12}{'RssFile':>12}{'samples':>8}"
                f"{'wall ms':>9}")
        for key, label, _ in cases:
            anon, resident = peak(key, "RssAnon"), peak(key, "VmHWM")
            lib.log(f"{label:46}{anon:>10,}{anon - peak('trivial', 'RssAnon'):>+10,}{resident:>12,}"
                    f"{resident - peak('trivial', 'VmHWM'):>+12,}{peak(key, 'RssFile'):>12,}"
                    f"{min(count for _, count, _ in runs[key]):>8}"
                    f"{ms(statistics.median(wall for _, _, wall in runs[key])):>9.1f}")
        for key, label, _ in cases[1:]:
            self.targets.check(f"private memory (peak RssAnon) above the trivial program's, {label}, KiB",
                               peak(key, "RssAnon") - peak("trivial", "RssAnon"), TARGET_PRIVATE_KIB, "{:,}")
            self.targets.check(f"peak resident set (VmHWM) above the trivial program's, {label}, KiB",
                               peak(key, "VmHWM") - peak("trivial", "VmHWM"), TARGET_RESIDENT_KIB, "{:,}")
        small = statistics.median(wall for _, _, wall in runs["BL"])
        large = statistics.median(wall for _, _, wall in runs["BL-1G"])
        lib.log(f"time at 1 GiB: {ms(large):.1f} ms; at {lib.ARCHIVE_BYTES:,} bytes: {ms(small):.1f} ms; "
                f"against the byte ratio ({LARGE_ARCHIVE_BYTES / lib.ARCHIVE_BYTES:.2f} x): "
                f"{large / (LARGE_ARCHIVE_BYTES / lib.ARCHIVE_BYTES * small):.2f}")
        self.targets.check("time at 1 GiB / (8 x time at 132 MB)", large / (8 * small), TARGET_LINEAR)

    def main(self):
        began = time.monotonic()
        try:
            self.prepare()
            self.verify()
            self.show_desktop()
            with lib.HeldDesktop(os.path.join(self.bin, "hold_desktop.exe"), self.pin) as desktop:
                samples, alone = self.time_rounds()
                self.report_self_check(samples, alone, desktop)
                self.report_times(samples)
                self.write_chart(*self.report_split(samples))
                self.memory()
        finally:
            if not self.options.keep_data:
                shutil.rmtree(self.data, ignore_errors=True)
        self.targets.summary()
        lib.log(f"self-checks: {'PASS' if self.sound else 'FAIL: the figures above do not mean what they say'}; "
                f"the whole benchmark took {time.monotonic() - began:.0f} s")
        return 0 if self.sound else 1
