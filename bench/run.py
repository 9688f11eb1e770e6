"""The tool's own cost beside the floor and beside a VBScript, in one run.

    python3 -m bench.run                 build what is needed, run both parts (from the source root)
    python3 -m bench.run --smoke         one iteration of each case, as a check
    options: --linux / --windows (one part only), --iterations N,
             --no-build with --linux-build DIR / --windows-build DIR

Under Wine, against the stand-in Excel, in both lifecycles (an instance
already running; one started and closed): addin_load.exe and the floor (the
same automation calls in plain C++, bench/floor.cpp), interleaved after a
warm-up, with the 32-bit and the 64-bit stand-in, its type library small or
Excel-sized and registered under its class, as Office registers it or not at
all (one prefix each); a VBScript run by Wine's cscript beside the first.
Medians and means, and their ratios to the floor.
On Linux, with the simulated world: instructions (callgrind) and peak memory
of addin_load beside `lua5.1 -e ''` and a C program that only exits.
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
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
            "floor": [prefix.windows_path(build_dir / "bench" / "floor.exe"), NAME, "install"],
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


def wine_part(build_dir, iterations, warmup, configs):
    installed = build_dir / "bench-install"
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(installed)], check=True,
                   stdout=subprocess.DEVNULL)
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
    """The targets, on means (Wine's process times come in steps of about
    50 ms, on which a median of a short run lands one way or the other): an
    attached run with Excel's library within 1.05 x the same with the small
    one and within 1.10 x the floor wherever the library is registered;
    every started run within 1.05 x the floor."""
    rows = []

    def mean(config, lifecycle, client):
        return results[config][lifecycle][client][1]

    def verdict(met):
        return "met" if met else "MISSED"

    for config in results:
        bits, registration, library = config
        attached = mean(config, "attached", "addin_load") / mean(config, "attached", "floor")
        started = mean(config, "started", "addin_load") / mean(config, "started", "floor")
        if registration != "none":
            rows.append((f"  target: {config_name(config)} attached <= 1.10 x floor", verdict(attached <= 1.10),
                         f"{attached:.3f}"))
        rows.append((f"  target: {config_name(config)} started <= 1.05 x floor", verdict(started <= 1.05),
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


def timed_wine(prefix, args):
    start = time.perf_counter()
    done = prefix.wine(*args, timeout=120)
    elapsed = time.perf_counter() - start
    out = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0 or out != SUCCESS:
        raise RuntimeError(f"{args[0]} failed: status {done.returncode}, {out!r}")
    return elapsed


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


def print_table(rows):
    widths = [max(len(r[i]) if i < len(r) else 0 for r in rows) for i in range(4)]
    for row in rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--smoke", action="store_true", help="one iteration of each case, no warm-up")
    parser.add_argument("--iterations", type=int, default=9)
    parser.add_argument("--linux", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--linux-build", type=pathlib.Path, default=ROOT / "build" / "linux")
    parser.add_argument("--windows-build", type=pathlib.Path, default=ROOT / "build" / "windows")
    options = parser.parse_args()
    both = not (options.linux or options.windows)
    iterations, warmup = (1, 0) if options.smoke else (options.iterations, 2)

    rows = [("case", "median or count", "ratio", "peak or mean")]
    if options.linux or both:
        if not options.no_build:
            build("linux", options.linux_build, "-DADDIN_LOAD_BENCHMARKS=ON")
        rows += linux_part(options.linux_build.resolve(), iterations)
    if options.windows or both:
        if not options.no_build:
            build("windows", options.windows_build, "-DADDIN_LOAD_BENCHMARKS=ON")
        configs = SMOKE_CONFIGS if options.smoke else CONFIGS
        rows += wine_part(options.windows_build.resolve(), iterations, warmup, configs)
    print_table(rows)


if __name__ == "__main__":
    main()
