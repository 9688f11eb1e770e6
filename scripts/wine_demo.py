"""The Windows tool under Wine, against the stand-in Excel, in a throwaway
prefix: installs "Solver Add-in" and shows what the stand-in Excel saw.

    python3 -m scripts.wine_demo BUILD_DIR [NAME] [install|uninstall]     (from the source root)
"""

import pathlib
import subprocess
import sys

from testing import wine


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    args = sys.argv[2:] or ["Solver Add-in", "install"]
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
