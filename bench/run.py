"""The tool's own cost beside the floor and beside a VBScript, in one run.

    python3 bench/run.py                 build what is needed, run both parts
    python3 bench/run.py --smoke         one iteration of each case, as a check
    options: --linux / --windows (one part only), --iterations N,
             --no-build with --linux-build DIR / --windows-build DIR

Under Wine, against the stand-in Excel, in both lifecycles (an instance
already running; one started and closed): addin_load.exe, the floor (the same
automation calls in plain C++, bench/floor.cpp) and a VBScript run by Wine's
cscript, interleaved after a warm-up; medians and ratios to the floor.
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

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import wine  # noqa: E402

NAME = "Solver Add-in"
SUCCESS = f"Add-In Load Successfully installed {NAME}"
VBSCRIPT = (
    'Set xls = CreateObject("Excel.Application")\r\n'
    "xls.Application.AddIns(WScript.Arguments(0)).Installed = True\r\n"
    'WScript.Echo "Add-In Load Successfully installed " & WScript.Arguments(0)\r\n'
    'If WScript.Arguments(1) = "started" Then xls.Quit\r\n'
)
TARGETS = {"attached": 1.10, "started": 1.05}


def build(preset, build_dir):
    subprocess.run(["cmake", "--preset", preset, "-DADDIN_LOAD_BENCHMARKS=ON"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return build_dir


# --- Windows, under Wine ------------------------------------------------------


def wine_part(build_dir, iterations, warmup):
    installed = build_dir / "bench-install"
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(installed)], check=True,
                   stdout=subprocess.DEVNULL)
    prefix = wine.Prefix(build_dir / "standin" / "excel_standin.exe")
    rows = []
    try:
        prefix.boot()
        script = prefix.root / "bench.vbs"
        script.write_text(VBSCRIPT, encoding="ascii")
        clients = {
            "floor": [prefix.windows_path(build_dir / "bench" / "floor.exe"), NAME, "install"],
            "addin_load": [prefix.windows_path(installed / "bin" / "addin_load.exe"), NAME, "install"],
            "VBScript": ["cscript", "//nologo", prefix.windows_path(script), NAME],
        }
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
            floor = statistics.median(times["floor"])
            for client in clients:
                median = statistics.median(times[client])
                mean = statistics.mean(times[client])
                rows.append((f"wine {lifecycle}: {client}", f"{median * 1000:.0f} ms", f"{median / floor:.3f}",
                             f"mean {mean * 1000:.0f} ms"))
            ratio = statistics.median(times["addin_load"]) / floor
            vbs = statistics.median(times["VBScript"])
            met = ratio <= TARGETS[lifecycle] and statistics.median(times["addin_load"]) < vbs
            rows.append((f"  target: <= {TARGETS[lifecycle]:.2f} x floor, below VBScript",
                         "met" if met else "MISSED", ""))
            for client, count in leftovers.items():
                rows.append((f"  note: {client} left a started stand-in running {count} times", "", ""))
    finally:
        prefix.close()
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
            build("linux", options.linux_build)
        rows += linux_part(options.linux_build.resolve(), iterations)
    if options.windows or both:
        if not options.no_build:
            build("windows", options.windows_build)
        rows += wine_part(options.windows_build.resolve(), iterations, warmup)
    print_table(rows)


if __name__ == "__main__":
    main()
