"""The tool's own cost beside the floor and beside a VBScript, in one run.

    python3 -m bench.run                 build what is needed, run both parts (from the source root)
    python3 -m bench.run --smoke         one iteration of each case, as a check
    options: --linux / --windows / --by-file (one part only), --iterations N,
             --config "x86 office excel" ... (by title under Wine: these configurations only),
             --listed N ... (by file: the add-ins listed, one case each; 10 100 1000),
             --output FILE (the table written there too),
             --no-build with --linux-build DIR / --windows-build DIR

Under Wine, against the stand-in Excel, in both lifecycles (an instance
already running; one started and closed): addin_load.exe and the floor (the
same automation calls in plain C++, bench/floor.cpp, the reads that an
install by title must make included), interleaved after a
warm-up, with the 32-bit and the 64-bit stand-in, its type library small or
Excel-sized and registered under its class, as Office registers it or not at
all (one prefix each); a VBScript run by Wine's cscript beside the first.
Medians and means, and their ratios to the floor.
By file, attached, with 10, 100 and 1000 add-ins listed before the file (it
is listed last once the warm-up has added it): addin_load's install and
uninstall beside the floor's install, which calls AddIns.Add(path, False);
the floor's uninstall, which scans as addin_load does (Item, FullName and
the release of each listed add-in, the least a scan costs); the calls that
the stand-in serves for each listed add-in, counted; and a
run by title with its output to a pipe beside the usual file; `status`
by file with no Excel running, which reads Excel's record from the registry,
beside `reg query` of the same key.
By title, attached, with about 20 add-ins listed (Excel's usual list) and
100, the title among them: addin_load's install, which scans the list for
every entry of that title, beside the floor's single look-up,
AddIns(title).Installed = True (`floor.exe NAME install single`).
On Linux, with the simulated world: instructions (callgrind) and peak memory
of addin_load beside `lua5.1 -e ''` and a C program that only exits.
"""

import argparse
import contextlib
import functools
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from testing import wine

ROOT = pathlib.Path(__file__).resolve().parent.parent

NAME = "Solver Add-in"
SUCCESS = f"Add-In Load Successfully installed {NAME}"
VBSCRIPT = (
    'Set xls = CreateObject("Excel.Application")\r\n'
    "xls.Application.AddIns(WScript.Arguments(0)).Installed = True\r\n"
    'WScript.Echo "Add-In Load Successfully installed " & WScript.Arguments(0)\r\n'
    'If WScript.Arguments(1) = "started" Then xls.Quit\r\n'
)


def build(preset, build_dir, *options):
    subprocess.run(["cmake", "--preset", preset, "-DADDIN_LOAD_BENCHMARKS=ON", *options], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return build_dir


# --- Windows, under Wine ------------------------------------------------------

# Each configuration: the stand-in's bitness, how its type library is
# registered (tests/wine.py's Prefix) and the library's size. The first is the
# stand-in as it was before Excel's size (and the one with VBScript beside it).
CONFIGS = [
    (32, "class", "small"),
    (32, "class", "excel"),
    (32, "office", "small"),
    (32, "office", "excel"),
    (64, "class", "small"),
    (64, "class", "excel"),
    (64, "office", "small"),
    (64, "office", "excel"),
    (64, "none", "small"),
    (64, "none", "excel"),
]
SMOKE_CONFIGS = [(32, "class", "small"), (64, "office", "excel")]


def config_name(config):
    bits, registration, library = config
    return f"x{'64' if bits == 64 else '86'} {registration} {library}"


def wine_config(build_dir, installed, config, iterations, warmup):
    """Medians and means in seconds: {lifecycle: {client: (median, mean)}}."""
    bits, registration, library = config
    server = build_dir / ("standin-x64/standin" if bits == 64 else "standin") / "excel_standin.exe"
    prefix = wine.Prefix(server, registration=registration, library=library)
    measured = {}
    try:
        prefix.boot()
        script = prefix.root / "bench.vbs"
        script.write_text(VBSCRIPT, encoding="ascii")
        clients = {
            "floor": [prefix.windows_path(installed / "bin" / "floor.exe"), NAME, "install"],
            "addin_load": [prefix.windows_path(installed / "bin" / "addin_load.exe"), NAME, "install"],
        }
        if config == CONFIGS[0]:
            clients["VBScript"] = ["cscript", "//nologo", prefix.windows_path(script), NAME]
        for lifecycle in ("attached", "started"):
            prefix.reset_world(None)
            running = prefix.start_running("--answer-creates") if lifecycle == "attached" else None
            times = {client: [] for client in clients}
            leftovers = {}
            try:
                for round_ in range(warmup + iterations):
                    for client, command in clients.items():
                        args = command + ([lifecycle] if client == "VBScript" else [])
                        elapsed = timed_wine(prefix, args)
                        if lifecycle == "started" and prefix.wait_for_no_servers(15):
                            # Not the benchmark's to judge (the tests are): noted, and cleared.
                            leftovers[client] = leftovers.get(client, 0) + 1
                            prefix.kill_servers()
                            prefix.reset_world(None)
                        if round_ >= warmup:
                            times[client].append(elapsed)
            finally:
                if running is not None:
                    prefix.kill_servers()
                    running.wait(timeout=30)
            measured[lifecycle] = {c: (statistics.median(t), statistics.mean(t)) for c, t in times.items()}
            measured[lifecycle]["leftovers"] = leftovers
    finally:
        prefix.close()
    return measured


@contextlib.contextmanager
def booted_template():
    """One prefix booted for the run, which each configuration's prefix
    copies (as the tests' prefixes do) instead of booting its own: a boot
    costs some 15 s of CPU. Under the test suite, its template serves."""
    if wine.booted_template():
        yield
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="addin_load-bench-template-"))
    previous = os.environ.get(wine.TEMPLATE_VARIABLE)
    try:
        wine.make_template(folder)
        os.environ[wine.TEMPLATE_VARIABLE] = str(folder)
        yield
    finally:
        if previous is None:
            os.environ.pop(wine.TEMPLATE_VARIABLE, None)
        else:
            os.environ[wine.TEMPLATE_VARIABLE] = previous
        shutil.rmtree(folder, ignore_errors=True)


def install_tool(build_dir):
    """The tool as installed, with the floor beside it, which loads the
    tool's two DLLs from its own folder as the tool does."""
    installed = build_dir / "bench-install"
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(installed)], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.copyfile(build_dir / "bench" / "floor.exe", installed / "bin" / "floor.exe")
    return installed


def wine_part(build_dir, iterations, warmup, configs):
    installed = install_tool(build_dir)
    results = {config: wine_config(build_dir, installed, config, iterations, warmup) for config in configs}
    rows = []
    for config, measured in results.items():
        for lifecycle in ("attached", "started"):
            floor_median, floor_mean = measured[lifecycle]["floor"]
            for client, value in measured[lifecycle].items():
                if client == "leftovers":
                    continue
                median, mean = value
                rows.append((f"wine {config_name(config)} {lifecycle}: {client}", f"{median * 1000:.0f} ms",
                             f"{median / floor_median:.3f}", f"mean {mean * 1000:.0f} ms ({mean / floor_mean:.3f})"))
            for client, count in measured[lifecycle]["leftovers"].items():
                rows.append((f"  note: {client} left a started stand-in running {count} times", "", ""))
    rows += wine_targets(results)
    return rows


def wine_targets(results):
    """The targets: an attached run within 1.10 x the floor wherever the
    library is registered, 32- and 64-bit, on the medians of the
    interleaved runs (the floor takes the same process snapshot and makes the
    same reads of the machine as the tool); with Excel's library within 1.05 x
    the same with the small one; every started run within 1.03 x the floor,
    which waits for its Excel to end as addin_load does. The others on means
    (Wine's process times come in steps of about 50 ms, on which a median of
    a short run lands one way or the other)."""
    rows = []

    def mean(config, lifecycle, client):
        return results[config][lifecycle][client][1]

    def median(config, lifecycle, client):
        return results[config][lifecycle][client][0]

    def verdict(met):
        return "met" if met else "MISSED"

    for config in results:
        bits, registration, library = config
        attached = median(config, "attached", "addin_load") / median(config, "attached", "floor")
        started = mean(config, "started", "addin_load") / mean(config, "started", "floor")
        if registration != "none":
            rows.append((f"  target: {config_name(config)} attached <= 1.10 x floor (medians)",
                         verdict(attached <= 1.10), f"{attached:.3f}"))
        rows.append((f"  target: {config_name(config)} started <= 1.03 x floor", verdict(started <= 1.03),
                     f"{started:.3f}"))
        small = (bits, registration, "small")
        if library == "excel" and small in results:
            ratio = mean(config, "attached", "addin_load") / mean(small, "attached", "addin_load")
            met = ratio <= 1.05 or registration == "none"
            rows.append((f"  target: {config_name(config)} attached <= 1.05 x small library",
                         verdict(met) if registration != "none" else "(not registered: no target)", f"{ratio:.3f}"))
    if CONFIGS[0] in results and "VBScript" in results[CONFIGS[0]]["attached"]:
        for lifecycle in ("attached", "started"):
            below = mean(CONFIGS[0], lifecycle, "addin_load") < mean(CONFIGS[0], lifecycle, "VBScript")
            rows.append((f"  target: {config_name(CONFIGS[0])} {lifecycle} below VBScript", verdict(below), ""))
    return rows


def timed_wine(prefix, args, expected=SUCCESS, to_pipe=False):
    """Seconds that one run took, its output to a file (as prefix.wine has
    it) or to a pipe; only a run that attaches may take a pipe, which a
    server that it starts would hold open."""
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        status, output = run_to_end(["wine", *args], prefix.env, subprocess.PIPE if to_pipe else out)
        elapsed = time.perf_counter() - start
        if not to_pipe:
            out.seek(0)
            output = out.read()
    text = output.decode("utf-8", "replace").strip()
    # No `expected`: any output of a run that succeeds.
    if status != 0 or (expected is not None and text != expected):
        raise RuntimeError(f"{args[0]} failed: status {status}, {text!r}")
    return elapsed


def run_to_end(command, env, stdout, timeout=300):
    """The status and piped output of a run, awaited without a timeout of
    subprocess's own: its wait with a timeout polls, sleeping up to 50 ms at
    a time, which would round every run up to its next poll. A timer kills a
    run that outlasts `timeout` instead."""
    with subprocess.Popen(command, env=env, stdout=stdout, stderr=subprocess.DEVNULL) as process:
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        try:
            output, _ = process.communicate()
        finally:
            timer.cancel()
    return process.returncode, output or b""


# --- By file, under Wine --------------------------------------------------------

LISTED = (10, 100, 1000)
# The counts of add-ins listed between which the calls served are counted.
COUNTED = (10, 100)
BY_FILE_CONFIG = (32, "class", "small")


def listed_world(count, **settings):
    addins = [{"title": f"Listed {i}", "file": f"C:\\listed\\{i}.xlam"} for i in range(count)]
    return json.dumps({"addins": addins, **settings})


def by_file_clients(prefix, build_dir, installed, target):
    floor = prefix.windows_path(installed / "bin" / "floor.exe")
    tool = prefix.windows_path(installed / "bin" / "addin_load.exe")
    return {
        "floor install": ([floor, target, "install"], f"Add-In Load Successfully installed {target}"),
        "floor uninstall": ([floor, target, "uninstall"], f"Add-In Load Successfully uninstalled {target}"),
        "addin_load install": ([tool, target, "install"], f"Add-In Load Successfully installed {target}"),
        "addin_load uninstall": ([tool, target, "uninstall"], f"Add-In Load Successfully uninstalled {target}"),
    }


def interleaved(prefix, world, runs, iterations, warmup):
    """{name: (median, mean)} in seconds of each of `runs` (name: a function
    that times one run), taken in turn round after round against one running
    stand-in with `world`, after `warmup` rounds that are not counted."""
    prefix.reset_world(world)
    running = prefix.start_running("--answer-creates")
    times = {name: [] for name in runs}
    try:
        for round_ in range(warmup + iterations):
            for name, timed in runs.items():
                elapsed = timed()
                if round_ >= warmup:
                    times[name].append(elapsed)
    finally:
        prefix.kill_servers()
        running.wait(timeout=30)
    return {name: (statistics.median(t), statistics.mean(t)) for name, t in times.items()}


def by_file_attached(prefix, clients, count, iterations, warmup):
    """{client: (median, mean)} with `count` add-ins listed."""
    runs = {
        client: functools.partial(timed_wine, prefix, command, expected)
        for client, (command, expected) in clients.items()
    }
    return interleaved(prefix, listed_world(count), runs, iterations, warmup)


def served_calls(prefix, command, expected, count):
    """The calls that a started stand-in served for one run with `count`
    add-ins listed."""
    prefix.reset_world(listed_world(count, count_calls=True))
    timed_wine(prefix, command, expected)
    prefix.wait_for_no_servers(15)
    return len((prefix.world_dir / "calls.log").read_text(encoding="utf-8").splitlines())


def output_to_pipe(prefix, installed, iterations, warmup):
    """{output: (median, mean)} of a run by title, attached."""
    command = [prefix.windows_path(installed / "bin" / "addin_load.exe"), NAME, "install"]
    runs = {
        output: functools.partial(timed_wine, prefix, command, to_pipe=output == "pipe") for output in ("file", "pipe")
    }
    return interleaved(prefix, None, runs, iterations, warmup)


def status_from_the_record(prefix, installed, target, iterations, warmup):
    """{client: (median, mean)} of `status` by file with no Excel running,
    which reads Excel's record in the registry, beside `reg query` of the
    same key, interleaved; no Excel may start for either."""
    prefix.reset_world(None)
    prefix.set_excel_settings([f'"C:\\listed\\{i}.xlam"' for i in range(10)] + [f'"{target}"'])
    tool = prefix.windows_path(installed / "bin" / "addin_load.exe")
    runs = {
        "addin_load status": functools.partial(timed_wine, prefix, [tool, target, "status"], f"{target} is installed"),
        "reg query": functools.partial(timed_wine, prefix, ["reg", "query", f"{wine.EXCEL_KEY}\\Options"], None),
    }
    times = {name: [] for name in runs}
    for round_ in range(warmup + iterations):
        for name, timed in runs.items():
            elapsed = timed()
            if round_ >= warmup:
                times[name].append(elapsed)
    if (prefix.world_dir / "journal").exists():
        raise RuntimeError("status by file started an Excel where none ran")
    return {name: (statistics.median(t), statistics.mean(t)) for name, t in times.items()}


def by_file_part(build_dir, iterations, warmup, listed):
    installed = install_tool(build_dir)
    bits, registration, library = BY_FILE_CONFIG
    server = build_dir / ("standin-x64/standin" if bits == 64 else "standin") / "excel_standin.exe"
    prefix = wine.Prefix(server, registration=registration, library=library)
    rows = []
    try:
        prefix.boot()
        folder = prefix.root / "vendor"
        folder.mkdir()
        (folder / "Contoso Tools.xlam").write_bytes(b"an add-in")
        clients = by_file_clients(prefix, build_dir, installed, prefix.windows_path(folder / "Contoso Tools.xlam"))
        measured = {count: by_file_attached(prefix, clients, count, iterations, warmup) for count in listed}
        command, expected = clients["addin_load install"]
        calls = {count: served_calls(prefix, command, expected, count) for count in COUNTED}
        piped = output_to_pipe(prefix, installed, iterations, warmup)
        status = status_from_the_record(prefix, installed, clients["addin_load install"][0][1], iterations, warmup)
    finally:
        prefix.close()
    name = config_name(BY_FILE_CONFIG)
    for count, results in measured.items():
        floor_median, floor_mean = results["floor install"]
        for client, (median, mean) in results.items():
            rows.append((f"wine {name} by file, {count} listed, attached: {client}", f"{median * 1000:.0f} ms",
                         f"{median / floor_median:.3f}", f"mean {mean * 1000:.0f} ms ({mean / floor_mean:.3f})"))
    few, many = COUNTED
    per_addin = (calls[many] - calls[few]) / (many - few)
    rows.append((f"wine {name} by file: calls served per listed add-in", f"{per_addin:.2f}", "",
                 f"{calls[few]} with {few} listed, {calls[many]} with {many}"))
    file_median, file_mean = piped["file"]
    for output, (median, mean) in piped.items():
        rows.append((f"wine {name} attached: addin_load, output to a {output}", f"{median * 1000:.0f} ms",
                     f"{median / file_median:.3f}", f"mean {mean * 1000:.0f} ms ({mean / file_mean:.3f})"))
    query_median, query_mean = status["reg query"]
    for client, (median, mean) in status.items():
        rows.append((f"wine {name} by file, no Excel running: {client}", f"{median * 1000:.0f} ms",
                     f"{median / query_median:.3f}", f"mean {mean * 1000:.0f} ms ({mean / query_mean:.3f})"))
    rows += by_file_targets(measured, per_addin)
    ratio = status["addin_load status"][1] / query_mean
    rows.append(("  target: status by file, no Excel running <= 1.5 x reg query", "met" if ratio <= 1.5 else "MISSED",
                 f"{ratio:.3f}"))
    rows += by_title_scan(prefix_for_title(build_dir), installed, iterations, warmup)
    return rows


# Excel's usual list (its own add-ins and a few of vendors'), and a long one.
TITLE_LISTED = (20, 100)


def prefix_for_title(build_dir):
    bits, registration, library = BY_FILE_CONFIG
    server = build_dir / ("standin-x64/standin" if bits == 64 else "standin") / "excel_standin.exe"
    return wine.Prefix(server, registration=registration, library=library)


def titled_world(count):
    """`count` add-ins listed, the title that the run names in the middle."""
    addins = [{"title": f"Listed {i}", "file": f"C:\\listed\\{i}.xlam"} for i in range(count - 1)]
    addins.insert(len(addins) // 2, {"title": NAME})
    return json.dumps({"addins": addins})


def by_title_scan(prefix, installed, iterations, warmup):
    """Rows of a run by title with 20 and 100 add-ins listed: addin_load's
    scan beside the floor's single look-up."""
    floor = prefix.windows_path(installed / "bin" / "floor.exe")
    tool = prefix.windows_path(installed / "bin" / "addin_load.exe")
    runs = {
        "floor install (one look-up)": functools.partial(timed_wine, prefix, [floor, NAME, "install", "single"]),
        "addin_load install (the scan)": functools.partial(timed_wine, prefix, [tool, NAME, "install"]),
    }
    rows = []
    try:
        prefix.boot()
        for count in TITLE_LISTED:
            results = interleaved(prefix, titled_world(count), runs, iterations, warmup)
            floor_median, floor_mean = results["floor install (one look-up)"]
            for client, (median, mean) in results.items():
                rows.append((f"wine {config_name(BY_FILE_CONFIG)} by title, {count} listed, attached: {client}",
                             f"{median * 1000:.0f} ms", f"{median / floor_median:.3f}",
                             f"mean {mean * 1000:.0f} ms ({mean / floor_mean:.3f})"))
    finally:
        prefix.close()
    return rows


def by_file_targets(measured, per_addin):
    """The goals, on means: with 100 add-ins listed (or the nearest count
    measured), an install within 1.5 x the floor's and an uninstall within
    2.5 x it; at most 3 calls for each listed add-in."""
    rows = []
    count = min(measured, key=lambda c: abs(c - 100))
    results = measured[count]
    floor = results["floor install"][1]
    for client, goal in (("addin_load install", 1.5), ("addin_load uninstall", 2.5)):
        ratio = results[client][1] / floor
        rows.append((f"  target: by file, {count} listed, attached: {client} <= {goal} x floor install",
                     "met" if ratio <= goal else "MISSED", f"{ratio:.3f}"))
    rows.append(("  target: calls per listed add-in <= 3", "met" if per_addin <= 3 else "MISSED", f"{per_addin:.2f}"))
    return rows


# --- Linux ----------------------------------------------------------------------


def instructions(command, env):
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        env=env, capture_output=True, timeout=300,
    )
    match = re.search(rb"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not match:
        raise RuntimeError(f"callgrind failed on {command}: {done.stderr[-500:]!r}")
    return int(match.group(1))


def peak_memory(command, env, runs):
    """Median peak resident set in KiB, as GNU time reports it: measured from
    a small parent, so that the figure is the program's, not this script's."""
    peaks = []
    for _ in range(runs):
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env, capture_output=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"{command} failed with status {done.returncode}")
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return statistics.median(peaks)


def linux_part(build_dir, iterations):
    env = {k: v for k, v in os.environ.items() if not k.startswith("EXCEL_STANDIN_")}
    cases = {
        "exit only": [str(build_dir / "bench" / "exit_only")],
        "lua5.1 -e ''": ["lua5.1", "-e", ""],
        "addin_load": [str(build_dir / "bin" / "addin_load"), NAME, "install"],
    }
    measured = {name: (instructions(cmd, env), peak_memory(cmd, env, iterations)) for name, cmd in cases.items()}
    rows = []
    lua_instructions = measured["lua5.1 -e ''"][0]
    for name, (count, peak) in measured.items():
        rows.append((f"linux: {name}", f"{count:,} instr", f"{count / lua_instructions:.3f}", f"{peak / 1024:.1f} MiB"))
    ours, ours_peak = measured["addin_load"]
    rows.append(("  target: instructions <= lua5.1 -e ''", "met" if ours <= lua_instructions else "MISSED", ""))
    for floor in ("lua5.1 -e ''", "exit only"):
        extra = ours_peak - measured[floor][1]
        rows.append((f"  target: peak within 1 MiB of {floor}", "met" if extra <= 1024 else "MISSED", "",
                     f"{extra / 1024:+.1f} MiB"))
    return rows


def format_table(rows):
    widths = [max(len(r[i]) if i < len(r) else 0 for r in rows) for i in range(4)]
    return "\n".join("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip() for row in rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true", help="one iteration of each case, no warm-up")
    parser.add_argument("--iterations", type=int, default=9)
    parser.add_argument("--linux", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--config", action="append", choices=[config_name(c) for c in CONFIGS],
                        help="under Wine, by title: this configuration only (repeatable)")
    parser.add_argument("--by-file", action="store_true", help="under Wine, the by-file part only")
    parser.add_argument("--listed", type=int, nargs="+", default=list(LISTED),
                        help="the add-ins listed before the file, one case each")
    parser.add_argument("--output", type=pathlib.Path, help="the table also written to this file")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--linux-build", type=pathlib.Path, default=ROOT / "build" / "linux")
    parser.add_argument("--windows-build", type=pathlib.Path, default=ROOT / "build" / "windows")
    options = parser.parse_args()
    both = not (options.linux or options.windows or options.by_file)
    iterations, warmup = (1, 0) if options.smoke else (options.iterations, 2)

    rows = [("case", "median or count", "ratio", "peak or mean")]
    if options.linux or both:
        if not options.no_build:
            build("linux", options.linux_build, "-DADDIN_LOAD_BENCHMARKS=ON")
        rows += linux_part(options.linux_build.resolve(), iterations)
    with booted_template() if options.windows or options.by_file or both else contextlib.nullcontext():
        if options.windows or both:
            if not options.no_build:
                build("windows", options.windows_build, "-DADDIN_LOAD_BENCHMARKS=ON")
            configs = SMOKE_CONFIGS if options.smoke else CONFIGS
            if options.config:
                configs = [c for c in CONFIGS if config_name(c) in options.config]
            rows += wine_part(options.windows_build.resolve(), iterations, warmup, configs)
        if options.windows or options.by_file or both:
            if options.by_file and not options.no_build:
                build("windows", options.windows_build, "-DADDIN_LOAD_BENCHMARKS=ON")
            listed = [count for count in options.listed if count <= 100] if options.smoke else options.listed
            rows += by_file_part(options.windows_build.resolve(), iterations, warmup, sorted(set(listed)))
    table = format_table(rows)
    print(table)
    if options.output:
        options.output.write_text(table + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
