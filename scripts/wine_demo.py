"""The Windows tool under Wine, against the stand-in Excel, in a throwaway
prefix: installs "Solver Add-in" and shows what the stand-in Excel saw.

    python3 -m scripts.wine_demo BUILD_DIR [NAME] [install|uninstall|status]     (from the source root)
"""

import argparse
import pathlib
import subprocess
import sys

from testing import wine


def main():
    parser = argparse.ArgumentParser(prog="python3 -m scripts.wine_demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path, help="the windows preset's build folder (build/windows)")
    parser.add_argument("name", nargs="?", default="Solver Add-in", help="the add-in (default: %(default)s)")
    parser.add_argument("word", nargs="?", default="install", help="install, uninstall or status (default: %(default)s)")
    options = parser.parse_args()
    build = options.build.resolve()
    args = [options.name, options.word]
    installed = build / "demo-install"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(installed)], check=True, capture_output=True)
    prefix = wine.Prefix(build / "standin" / "excel_standin.exe")
    try:
        print("Booting a Wine prefix for the demo ...", flush=True)
        prefix.boot()
        tool = prefix.windows_path(installed / "bin" / "addin_load.exe")
        print(f"> addin_load.exe {' '.join(repr(a) for a in args)}", flush=True)
        done = prefix.wine(tool, *args)
        sys.stdout.buffer.write(done.stdout.replace(b"\r\n", b"\n"))
        print(f"\n[exit status {done.returncode}]")
        print("What the stand-in Excel saw:")
        print((prefix.world_dir / "journal").read_text(encoding="utf-8") if (prefix.world_dir / "journal").exists() else "(nothing)")
        return done.returncode
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())
