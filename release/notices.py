"""Writes THIRD-PARTY-NOTICES.txt: Lua's part (configured from the tarball)
followed by the notices of the toolchain's runtime code that the linker put
into the shipped binaries, read from the link maps, and a JSON summary of
the same for the SBOM.

    notices.py --head FILE --out FILE --facts FILE --objdump OBJDUMP MAP...

Which mingw-w64 runtime code is in a binary is what its link map names;
each object's source file is the name its own debug information gives, and
the notice for that file is what the owning Debian package's copyright file
says of it (its last matching Files: paragraph, as that format has it). The
GCC runtime libraries' statement is taken from their package's copyright
file. Nothing is written from memory, so the notices follow the toolchain."""

import argparse
import fnmatch
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

# Lines of a link map that name what was taken in: archive members, and the
# objects loaded whole (start-up code, crtbegin/crtend).
MEMBER = re.compile(r"^(/\S+\.a)\(([^)]+)\)")
LOADED = re.compile(r"^LOAD (/\S+\.o)$")

# Debian's short licence names, as SPDX identifiers where SPDX has one.
SPDX_IDS = {
    "ZPL-2.1": "ZPL-2.1",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "ISC": "ISC",
    "GPL-2+": "GPL-2.0-or-later",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "MIT": "MIT",
}

# The GCC copyright file is prose; these bound the parts that ship: the
# paragraph that names the runtime libraries with their list, and the
# exception's text.
GCC_LIBRARIES = ("The following runtime libraries are licensed", "\n - libvtv")
GCC_EXCEPTION = ("GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC.")


def fail(text):
    sys.exit(f"notices.py: {text}")


def linked_inputs(map_paths):
    """{(archive or object path, member or None)} over all maps."""
    found = set()
    for map_path in map_paths:
        for line in pathlib.Path(map_path).read_text(encoding="utf-8", errors="replace").splitlines():
            member = MEMBER.match(line)
            if member:
                found.add((os.path.normpath(member.group(1)), member.group(2)))
                continue
            loaded = LOADED.match(line)
            if loaded:
                found.add((os.path.normpath(loaded.group(1)), None))
    if not found:
        fail("the link maps name no input: were the binaries linked with -Map?")
    return found


def dpkg(*args):
    done = subprocess.run(["dpkg-query", *args], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def owner(path):
    """The Debian package that installed `path`, or None (the project's own files)."""
    for candidate in (path, os.path.realpath(path)):
        listed = dpkg("-S", candidate)
        if listed:
            return listed.split(":", 1)[0].strip()
    return None


def source_names(objdump, path, members):
    """{member: source file} from each object's DWARF compile unit name;
    import stubs carry none."""
    done = subprocess.run([objdump, "--dwarf=info", path], capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        fail(f"{objdump} cannot read {path}: {done.stderr.strip()}")
    names = {}
    current = None
    pending = False
    for line in done.stdout.splitlines():
        header = re.match(r"^(\S+):\s+file format ", line)
        if header:
            current = os.path.basename(header.group(1))
            pending = True
            continue
        if pending and "DW_AT_name" in line and current not in names:
            names[current] = line.rsplit(": ", 1)[1].strip()
            pending = False
    return names


def relative_source(name):
    """mingw-w64-crt/... as the copyright file's Files: patterns have it."""
    at = name.find("mingw-w64-")
    return name[at:] if at >= 0 else name.lstrip("./")


def copyright_paragraphs(path):
    """The paragraphs of a machine-readable copyright file as dicts; a
    field's continuation lines are kept, Debian's ' .' being an empty line."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", pathlib.Path(path).read_text(encoding="utf-8")):
        fields = {}
        key = None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key].append("" if line.strip() == "." else line[1:])
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = [value.strip()]
        if fields:
            paragraphs.append(fields)
    return paragraphs


def mingw_notices(copyright_file, sources):
    """[(licence, [copyright lines], licence text, [sources])] for the
    linked sources, in the copyright file's order."""
    paragraphs = copyright_paragraphs(copyright_file)
    if not paragraphs or not paragraphs[0].get("Format"):
        fail(f"{copyright_file} is not in Debian's machine-readable format")
    stanzas = [p for p in paragraphs if "Files" in p]
    texts = {p["License"][0]: p["License"][1:] for p in paragraphs if "License" in p and "Files" not in p}
    groups = {}
    for source in sorted(sources):
        matched = None
        for n, stanza in enumerate(stanzas):
            patterns = " ".join(stanza["Files"]).split()
            # In this format `*` matches across folders, as fnmatch's does.
            if any(fnmatch.fnmatchcase(source, pattern) for pattern in patterns):
                matched = n
        if matched is None:
            fail(f"{copyright_file} says nothing of {source}")
        groups.setdefault(matched, []).append(source)
    notices = []
    for n in sorted(groups):
        stanza = stanzas[n]
        licence = stanza["License"][0]
        text = stanza["License"][1:] or texts.get(licence, [])
        if not text and licence != "public-domain":
            fail(f"{copyright_file} has no text for the licence {licence}")
        holders = [line for line in stanza.get("Copyright", []) if line.strip()]
        notices.append((licence, holders, text, groups[n]))
    return notices


def between(text, start, end, where):
    at = text.find(start)
    stop = text.find(end, at + len(start)) if at >= 0 else -1
    if at < 0 or stop < 0:
        fail(f"{where} no longer holds {start!r}: look at its text and this script again")
    return text[at : stop + len(end)].strip()


def wrap(words, indent="  "):
    return textwrap.fill(", ".join(words), width=76, initial_indent=indent, subsequent_indent=indent,
                         break_on_hyphens=False, break_long_words=False)


def spdx_expression(licences):
    ids = []
    for licence in licences:
        spdx = SPDX_IDS.get(licence, "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", licence))
        if spdx not in ids:
            ids.append(spdx)
    return " AND ".join(ids)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--head", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--facts", required=True, type=pathlib.Path)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("maps", nargs="+")
    options = parser.parse_args()

    by_package = {}
    owners = {}
    for path, member in sorted(linked_inputs(options.maps), key=lambda item: (item[0], item[1] or "")):
        if path not in owners:
            owners[path] = owner(path)
        package = owners[path]
        if package:
            by_package.setdefault(package, {}).setdefault(path, set())
            if member:
                by_package[package][path].add(member)

    mingw = [p for p in by_package if p.startswith("mingw-w64-")]
    gcc = [p for p in by_package if p.startswith(("gcc-mingw-w64-", "g++-mingw-w64-"))]
    if len(mingw) != 1 or not gcc:
        fail(f"expected the mingw-w64 runtime and GCC's among the linked packages, found {sorted(by_package)}")
    mingw = mingw[0]

    sources = set()
    for path, members in by_package[mingw].items():
        names = source_names(options.objdump, path, members or None)
        for member in sorted(members) or [os.path.basename(path)]:
            if member in names:
                sources.add(relative_source(names[member]))
            elif path.endswith(".a"):
                # An import stub, made from the library's module definition.
                library = re.sub(r"^lib|\.a$", "", os.path.basename(path))
                sources.add(f"mingw-w64-crt/lib32/{library}.def")
            else:
                fail(f"{path} carries no source name")

    mingw_copyright = f"/usr/share/doc/{mingw}/copyright"
    notices = mingw_notices(mingw_copyright, sources)
    gcc_copyright = f"/usr/share/doc/{gcc[0]}/copyright"
    gcc_text = pathlib.Path(gcc_copyright).read_text(encoding="utf-8")
    libraries = between(gcc_text, *GCC_LIBRARIES, gcc_copyright)
    exception = between(gcc_text, *GCC_EXCEPTION, gcc_copyright)
    gcc_archives = sorted({os.path.basename(path) for package in gcc for path in by_package[package]})

    versions = {package: dpkg("-W", "-f", "${Version}", package) for package in [mingw, *gcc]}
    upstream = re.sub(r"-[^-]*$", "", versions[mingw])

    parts = [options.head.read_text(encoding="utf-8").replace("\r\n", "\n").rstrip("\n")]
    parts.append(
        f"The three files in bin\\ contain parts of the mingw-w64 runtime {upstream}\n"
        f"(Debian's {mingw} {versions[mingw]}), linked in statically: start-up\n"
        "code, helpers of the C runtime and the stubs that call Windows' DLLs. Their\n"
        f"notices, as the package's copyright file gives them, for the source files\n"
        "that the link took code from:"
    )
    for licence, holders, text, files in notices:
        lines = ["Files:", wrap(files), f"Copyright: {'; '.join(holders) or '-'}", f"License: {licence}"]
        if text:
            lines += ["", *("  " + line if line else "" for line in text)]
        parts.append("\n".join(lines))
    built_from = " and ".join(f"{p} {versions[p]}" for p in gcc)
    intro = (f"The three files also contain parts of the GCC runtime libraries ({', '.join(gcc_archives)}), "
             f"from Debian's {built_from}, linked in statically. As the package's copyright file says:")
    parts.append(textwrap.fill(intro, width=76, break_on_hyphens=False) + "\n\n" + libraries + "\n\n" + exception)
    text = "\n\n".join(parts) + "\n"
    options.out.write_bytes(text.replace("\n", "\r\n").encode("utf-8"))

    facts = {
        "mingw-w64": {
            "package": mingw,
            "version": versions[mingw],
            "upstream_version": upstream,
            "license": spdx_expression(licence for licence, *_ in notices),
            "licenses": {licence: "\n".join(text) for licence, _, text, _ in notices},
            "sources": sorted(sources),
        },
        "gcc": {
            "packages": {p: versions[p] for p in gcc},
            "archives": gcc_archives,
            "license": "GPL-3.0-or-later WITH GCC-exception-3.1",
        },
    }
    options.facts.write_text(json.dumps(facts, indent=2, sort_keys=True) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
