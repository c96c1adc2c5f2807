"""Where the installer's time goes: the phases of one run, from the stamps that bench/split_bench.cpp writes
on the calls that open each step, and the benchmark's own clock before and after the process."""
import struct

import benchlib as lib

# The log's header and records, and the kinds of its events: keep in step with bench/split_bench.cpp.
HEADER = struct.Struct("<IIqqQ")
EVENT = struct.Struct("<I12Hxxxxq")
MAGIC = 0x544C5053
(CREATE_FILE, LOAD_LIBRARY_CALLED, LOAD_LIBRARY_RETURNED, TRIM_WORKING_SET, CREATE_PROCESS, WAIT_RETURNED,
 OPEN_KEY, EXIT_PROCESS) = range(1, 9)
FILETIME_UNIX_EPOCH = 116444736000000000  # 100 ns units from 1601 to 1970

# The phases in the order of the run; "library" is a part of "cabinet", not a phase of its own.
PHASES = [
    ("start", "start", "Wine starts the process: loader, our imports, up to the entry point"),
    ("prepare", "preparation", "command line, settings, ClientState mark, work directory"),
    ("archive", "archive", "the archive written"),
    ("cabinet", "cabinet", "the cabinet written, checked, expanded by Wine's library, deleted"),
    ("library", "library", "  of which loading Wine's cabinet library"),
    ("setup", "setup program", "the setup program: command, start, run, end"),
    ("removal", "removal", "removal of the work directory"),
    ("report", "report", "ClientState report"),
    ("exit", "exit", "ExitProcess until the end is seen"),
]
SEQUENCE = [key for key, _, _ in PHASES if key != "library"]
# The installer's own work, the job that the native floor also does; the rest is Wine's starts and exit.
OWN_WORK = ["prepare", "archive", "cabinet", "removal", "report"]


def read(stamps, began, ended):
    """The phases of one run in seconds; began and ended are the benchmark's time_ns() around the process."""
    with open(stamps, "rb") as source:
        data = source.read()
    magic, count, frequency, entry_ticks, entry_time = HEADER.unpack_from(data)
    if magic != MAGIC or len(data) != HEADER.size + count * EVENT.size:
        lib.fail(f"the stamped installer's log is damaged ({len(data)} bytes)")
    entry = (entry_time - FILETIME_UNIX_EPOCH) * 100
    events = []
    for index in range(count):
        kind, *tag, ticks = EVENT.unpack_from(data, HEADER.size + index * EVENT.size)
        name = "".join(map(chr, tag)).split("\0")[0]
        events.append((kind, name, entry + (ticks - entry_ticks) * 1_000_000_000 // frequency))

    def first(kind, after=entry, name=None):
        for event_kind, event_name, at in events:
            if event_kind == kind and at >= after and (name is None or event_name.upper().startswith(name)):
                return at
        lib.fail(f"the stamped installer's log has no event {kind} {name or ''}: the run's calls changed")

    archive = first(CREATE_FILE, name="BROWSER")
    cabinet = first(CREATE_FILE, archive, "SETUP.EX_")
    loading = first(LOAD_LIBRARY_CALLED, cabinet)
    trimmed = first(TRIM_WORKING_SET, cabinet)
    waited = first(WAIT_RETURNED, first(CREATE_PROCESS, trimmed))
    report = first(OPEN_KEY, waited)
    exited = first(EXIT_PROCESS, report)
    nanoseconds = {"start": entry - began, "prepare": archive - entry, "archive": cabinet - archive,
                   "cabinet": trimmed - cabinet, "library": first(LOAD_LIBRARY_RETURNED, loading) - loading,
                   "setup": waited - trimmed, "removal": report - waited, "report": exited - report,
                   "exit": ended - exited}
    return {key: value / 1e9 for key, value in nanoseconds.items()}


def own_work(phases):
    return sum(phases[key] for key in OWN_WORK) - phases["library"]
