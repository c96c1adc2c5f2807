"""The payload unpacking under Wine: ExtractPayloads in a harness that carries the payloads in its own image,
against a plain copy of the same bytes and cabextract of the very cabinet that the harness carries, and the
harness process's private memory."""
import glob
import os
import shutil
import statistics

import benchlib as lib

LARGE_ARCHIVE_BYTES = 512 << 20   # the memory check's second size
TARGET_RATIO = 1.1
TARGET_MEMORY_KIB = 2048
MEMORY_RUNS = 3


class Bench:
    def __init__(self, build, rounds, cpu, keep_data):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "bin")
        self.data = os.path.join(self.build, "bench-data")
        self.rounds = rounds
        self.cpu = cpu
        self.keep_data = keep_data
        self.pin = ["taskset", "-c", str(cpu)]
        self.targets = lib.Targets()

    # ---- data and images

    def path(self, *names):
        return os.path.join(self.data, *names)

    def pack(self, name, archive):
        """The harness in the shipped layout, packed as the release engineer packs the bootstrapper."""
        image = self.path(name)
        lib.run(["wine", os.path.join(self.bin, "installer-tool.exe"), "pack", lib.windows_path(archive),
             lib.windows_path(self.path("setup.exe")), lib.windows_path(image),
             "--image=" + lib.windows_path(os.path.join(self.bin, "unpack_bench.exe"))])
        return image

    def prepare(self):
        lib.fresh_dir(self.data)
        lib.log(f"== making the payloads in {self.data}")
        lib.write_random(self.path("archive.7z"), lib.ARCHIVE_BYTES, lib.SEED)
        lib.write_setup_program(self.path("setup.exe"), self.bin)
        self.image_none = self.path("bench_none.exe")
        shutil.copyfile(os.path.join(self.bin, "unpack_bench.exe"), self.image_none)
        self.image_shipped = self.pack("bench_shipped.exe", self.path("archive.7z"))
        # cp and cabextract work on the very cabinet that the harness unpacks.
        with open(self.path("setup.cab"), "wb") as cabinet:
            cabinet.write(lib.resource_bytes(self.image_shipped, "BL", "SETUP.EX_"))
        cabinet_bytes = os.path.getsize(self.path("setup.cab"))
        lib.log(f"archive: {lib.ARCHIVE_BYTES:,} random bytes (seed {lib.SEED})")
        lib.log(f"setup program: {lib.SETUP_BYTES:,} bytes of Wine's largest PE DLLs; MSZIP cabinet by installer-tool "
            f"(FCI): {cabinet_bytes:,} bytes ({100 * cabinet_bytes / lib.SETUP_BYTES:.1f}%; the shipped one: "
            f"{lib.SHIPPED_CABINET_BYTES:,}, {100 * lib.SHIPPED_CABINET_BYTES / lib.SETUP_BYTES:.1f}%)")
        lib.log(f"images: bench_none.exe {os.path.getsize(self.image_none):,} bytes, bench_shipped.exe "
            f"{os.path.getsize(self.image_shipped):,} bytes")

    def verify(self):
        """One run that keeps its files: they must be the payloads, byte for byte."""
        base = lib.fresh_dir(self.path("verify"))
        result = lib.run(["wine", self.image_shipped, "extract", lib.windows_path(base), "keep"], check=False)
        fields = lib.parse_fields(result.stdout, "extract")
        work = glob.glob(os.path.join(base, "QZ_*.tmp"))
        names = sorted(os.listdir(work[0])) if len(work) == 1 else []
        same = (fields is not None and fields["exit"] == 0 and names == ["BROWSER.PACKED.7Z", "setup.exe"]
                and lib.run(["cmp", self.path("archive.7z"), os.path.join(work[0], "BROWSER.PACKED.7Z")],
                        check=False).returncode == 0
                and lib.run(["cmp", self.path("setup.exe"), os.path.join(work[0], "setup.exe")],
                        check=False).returncode == 0)
        shutil.rmtree(base, ignore_errors=True)
        outcome = f"({fields['exit']}, {fields['detail']})" if fields else "no report"
        if same:
            lib.log(f"check: ExtractPayloads gave {outcome} and files equal to the payloads: {', '.join(names)}")
        else:
            lib.log(f"check FAILED: ExtractPayloads gave {outcome}, work directory held {names}")
        return same

    # ---- one measurement each; every one cleans up after itself, untimed

    def measure_extract(self, image):
        wall, result = lib.timed(self.pin + ["wine", image, "extract"])
        fields = lib.parse_fields(result.stdout, "extract")
        if fields is None or fields["exit"] != 0:
            lib.fail(f"harness run failed ({result.returncode}): {result.stdout}{result.stderr}")
        return {"wall": wall, "extract": fields["extract_us"] / 1e6, "remove": fields["remove_us"] / 1e6}

    def measure_cp(self):
        target = lib.fresh_dir(self.path("cp-out"))
        wall, result = lib.timed(self.pin + ["cp", self.path("archive.7z"), self.path("setup.cab"), target + "/"])
        if result.returncode != 0:
            lib.fail(f"cp failed: {result.stderr}")
        shutil.rmtree(target)
        return {"wall": wall}

    def measure_cabextract(self):
        # The expansion flushes the setup program it writes (a sync of that one file), as the reference does.
        target = lib.fresh_dir(self.path("cabextract-out"))
        wall, result = lib.timed(self.pin + ["sh", "-c", f'cabextract -q -d "{target}" "{self.path("setup.cab")}" && '
                                             f'sync "{target}/setup.exe"'])
        if result.returncode != 0 or os.path.getsize(os.path.join(target, "setup.exe")) != lib.SETUP_BYTES:
            lib.fail(f"cabextract failed: {result.stderr}")
        shutil.rmtree(target)
        return {"wall": wall}

    def measure_copyfile(self):
        target = lib.fresh_dir(self.path("copyfile-out"))
        wall, result = lib.timed(self.pin + [
            "wine", self.image_none, "copy",
            lib.windows_path(self.path("archive.7z")), lib.windows_path(os.path.join(target, "archive.7z")),
            lib.windows_path(self.path("setup.cab")), lib.windows_path(os.path.join(target, "setup.cab"))])
        fields = lib.parse_fields(result.stdout, "copy")
        if fields is None or fields["ok"] != 1:
            lib.fail(f"CopyFileW run failed: {result.stdout}{result.stderr}")
        shutil.rmtree(target)
        return {"wall": wall, "copy": fields["copy_us"] / 1e6}

    def measure_parts(self):
        wall, result = lib.timed(self.pin + ["wine", self.image_shipped, "parts"])
        fields = lib.parse_fields(result.stdout, "parts")
        if fields is None or fields["ok"] != 1:
            lib.fail(f"parts run failed: {result.stdout}{result.stderr}")
        return {key[:-3]: value / 1e6 for key, value in fields.items() if key.endswith("_us")}

    def measure_write(self, how):
        wall, result = lib.timed(self.pin + ["wine", self.image_shipped, "write", how])
        fields = lib.parse_fields(result.stdout, "write")
        if fields is None or fields["ok"] != 1:
            lib.fail(f"write run failed: {result.stdout}{result.stderr}")
        return {"write": fields["write_us"] / 1e6, "touch": fields["touch_us"] / 1e6}

    def time_rounds(self):
        kinds = [("extract", lambda: self.measure_extract(self.image_shipped)), ("cp", self.measure_cp),
                 ("cabextract", self.measure_cabextract), ("copyfile", self.measure_copyfile),
                 ("parts", self.measure_parts)] + [
                     (f"write-{how}", lambda how=how: self.measure_write(how)) for how in ("always", "new", "mapped")]
        lib.log(f"== timing: {self.rounds} rounds on processor {self.cpu} (taskset), one warm Wine server on the "
                "same processor; the order turns each round; page cache synced, untimed, between runs")
        return lib.time_rounds(kinds, self.rounds)

    # ---- memory

    def sample_memory(self, image):
        """Peak RssAnon and RssFile (KiB) of the Linux process that runs the image, sampled every ms."""
        peaks, samples, duration, output, _ = lib.sample_process(["wine", image, "extract"], image)
        return peaks, samples, duration, lib.parse_fields(output, "extract")

    def memory(self):
        lib.log(f"== private memory: peak RssAnon of the process running the harness, sampled every "
            f"{lib.SAMPLE_SECONDS * 1000:g} ms, largest of {MEMORY_RUNS} runs each")
        # The sampler stays off the processor that the timing used, and the harness is not pinned here.
        others = os.sched_getaffinity(0) - {self.cpu}
        if others:
            os.sched_setaffinity(0, others)
        lib.write_random(self.path("archive-512.7z"), LARGE_ARCHIVE_BYTES, lib.SEED + 1)
        image_large = self.pack("bench_512.exe", self.path("archive-512.7z"))
        os.remove(self.path("archive-512.7z"))
        cases = [("image without payloads", self.image_none, 112),
                 (f"{lib.ARCHIVE_BYTES:,}-byte archive", self.image_shipped, 0),
                 (f"{LARGE_ARCHIVE_BYTES:,}-byte archive", image_large, 0)]
        results = []
        for label, image, expected in cases:
            runs = [self.sample_memory(image) for _ in range(MEMORY_RUNS)]
            for _, _, _, fields in runs:
                if fields is None or fields["exit"] != expected:
                    lib.fail(f"{label}: expected exit {expected}, got {fields}")
            anon = max(peaks["RssAnon"] for peaks, _, _, _ in runs)
            mapped = max(peaks["RssFile"] for peaks, _, _, _ in runs)
            samples = min(count for _, count, _, _ in runs)
            extract = statistics.median(fields["extract_us"] for _, _, _, fields in runs) / 1000
            results.append((label, anon, mapped, samples, extract))
        os.remove(image_large)
        base = results[0][1]
        lib.log(f"{'':32}{'RssAnon peak':>14}{'difference':>12}{'RssFile peak':>14}{'samples':>9}{'unpacking':>11}")
        for label, anon, mapped, samples, extract in results:
            lib.log(f"{label:32}{anon:>10,} KiB{anon - base:>+8,} KiB{mapped:>10,} KiB{samples:>9}{extract:>8.1f} ms")
        for label, anon, _, _, _ in results[1:]:
            self.targets.check(f"peak RssAnon at {label} above the image without payloads, KiB", anon - base,
                               TARGET_MEMORY_KIB, "{:,}")

    # ---- report

    def report_times(self, samples):
        def median(name, key):
            return statistics.median(sample[key] for sample in samples[name])

        def spread(name, key):
            values = [sample[key] for sample in samples[name]]
            return f"(min {min(values) * 1000:.1f}, max {max(values) * 1000:.1f})"

        extract = median("extract", "extract")
        extract_wall = median("extract", "wall")
        cp = median("cp", "wall")
        cabextract = median("cabextract", "wall")
        reference = cp + cabextract
        rows = [
            ("ExtractPayloads, in the process", extract, spread("extract", "extract")),
            ("  the harness process, wall", extract_wall, spread("extract", "wall")),
            ("  its removal afterwards (not counted)", median("extract", "remove"), ""),
            ("cp of the archive and the cabinet", cp, spread("cp", "wall")),
            ("cabextract of the cabinet, sync of setup.exe", cabextract, spread("cabextract", "wall")),
            ("copy + cabextract", reference, ""),
            ("Wine CopyFileW of both files, in process", median("copyfile", "copy"), spread("copyfile", "copy")),
            ("  its process, wall", median("copyfile", "wall"), ""),
        ]
        lib.log(f"medians of {self.rounds} runs, ms:")
        for label, value, extra in rows:
            lib.log(f"  {label:44}{value * 1000:>9.1f}  {extra}")
        self.targets.check("ExtractPayloads / (copy + cabextract)", extract / reference, TARGET_RATIO)
        lib.log(f"ratio harness process wall / (copy + cabextract): {extract_wall / reference:.2f}  "
                "(includes Wine's process start and end)")

        parts = [("find", "finding both payloads"),
                 ("archive_write", "WritePayloadToFile, archive"),
                 ("cabinet_write", "WritePayloadToFile, cabinet"),
                 ("check", "  whole-cabinet check on the bytes in memory"),
                 ("load", "LoadCabinetLibrary (first call)"),
                 ("expand", "ExpandCabinet (check + Wine's cabinet.dll)"),
                 ("remove_cabinet", "removing the cabinet file")]
        lib.log("where the time goes (the steps called one by one, medians, ms):")
        for key, label in parts:
            lib.log(f"  {label:46}{median('parts', key) * 1000:>9.1f}")
        lib.log(f"  ExpandCabinet / cabextract: {median('parts', 'expand') / cabextract:.2f}; archive write / cp of "
                f"both files: {median('parts', 'archive_write') / cp:.2f}")
        lib.log("the archive's write alone, each the first write of its own process (medians, ms):")
        for how, label in [("always", "WritePayloadToFile"),
                           ("new", "a bare CREATE_NEW writer, for comparison"),
                           ("mapped", "WritePayloadToFile, image pages touched before")]:
            lib.log(f"  {label:46}{median('write-' + how, 'write') * 1000:>9.1f}")
        lib.log(f"  {'  touching the 132 MB of image pages':46}{median('write-mapped', 'touch') * 1000:>9.1f}")

    def main(self):
        try:
            self.prepare()
            if not self.verify():
                return 1
            samples = self.time_rounds()
            self.report_times(samples)
            self.memory()
        finally:
            if not self.keep_data:
                shutil.rmtree(self.data, ignore_errors=True)
        self.targets.summary()
        return 0
