"""Command lines for Windows programs, written to a file as UTF-16LE: the
Wine tests' one way to hand a Windows process arguments exactly, those that
a Unix command line cannot carry (unpaired surrogates, the longest command
line) among them. tests/command_file.h reads them back."""

import pathlib
import subprocess


def quoted(args):
    """The command line that Windows' argument parsing splits back into
    `args` (str, or WTF-8 bytes for unpaired surrogates)."""
    texts = [a.decode("utf-8", "surrogatepass") if isinstance(a, bytes) else a for a in args]
    return subprocess.list2cmdline(texts)


def write_line(path, line):
    """Writes a command line as it stands (one that a registry value holds,
    say) to `path`; returns the path."""
    path = pathlib.Path(path)
    path.write_bytes(line.encode("utf-16-le", "surrogatepass"))
    return path


def write(path, args):
    """Writes the command line of `args` to `path`; returns the path."""
    path = pathlib.Path(path)
    path.write_bytes(quoted(args).encode("utf-16-le", "surrogatepass"))
    return path
