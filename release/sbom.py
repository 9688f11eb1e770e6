"""The release's software bill of materials, an SPDX 2.3 JSON document: the
shipped binaries with their digests, the packages they are made of (the
tool, Lua, the GCC runtime libraries, the mingw-w64 runtime) with versions
and licence expressions, the published files, and how they relate.

Every value comes from the build (the toolchain's facts, the files' bytes,
the release's time), so one commit gives the same document."""

import hashlib
import json
import re
import time
import uuid

MIT = "MIT"
# The upstream part of a Debian version: 12.2.0-14+deb12u1+25.2+b1 -> 12.2.0.
DEBIAN_REVISION = re.compile(r"-[^-]*$")


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def checksums(data, *algorithms):
    return [{"algorithm": name.upper(), "checksumValue": hashlib.new(name, data).hexdigest()}
            for name in algorithms]


def purl(package, version):
    return {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{package}@{version}"}


def document(*, name, version, company, epoch, binaries, published, facts, lua, copyright_line):
    """binaries: [(path in the zip, bytes, origin)] with origin "addin_load"
    or "lua"; published: [(file name, bytes)], the zip first; facts: what
    release/notices.py found; lua: {"version", "url", "file", "sha256",
    "copyright"}."""
    mingw = facts["mingw-w64"]
    gcc = facts["gcc"]
    gcc_version = DEBIAN_REVISION.sub("", next(iter(sorted(gcc["packages"].values()))))
    ours = spdx_id(f"Package-{name}")
    lua_id = spdx_id("Package-Lua")
    gcc_id = spdx_id("Package-GCC-runtime")
    mingw_id = spdx_id("Package-mingw-w64-runtime")
    runtime_licences = f"({gcc['license']}) AND {mingw['license']}"

    packages = [
        {
            "SPDXID": ours, "name": name, "versionInfo": version, "supplier": f"Organization: {company}",
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": MIT, "licenseDeclared": MIT, "copyrightText": copyright_line,
            "primaryPackagePurpose": "APPLICATION",
        },
        {
            "SPDXID": lua_id, "name": "Lua", "versionInfo": lua["version"],
            "supplier": "Organization: Lua.org, PUC-Rio",
            "downloadLocation": lua["url"], "packageFileName": lua["file"], "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": lua["sha256"]}],
            "licenseConcluded": MIT, "licenseDeclared": MIT, "copyrightText": lua["copyright"],
            "primaryPackagePurpose": "LIBRARY",
        },
        {
            "SPDXID": gcc_id, "name": "GCC runtime libraries", "versionInfo": gcc_version,
            "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": gcc["license"], "licenseDeclared": gcc["license"], "copyrightText": "NOASSERTION",
            "comment": "Linked in statically: " + ", ".join(gcc["archives"]) + ". Compiler packages: "
                       + ", ".join(f"{p} {v}" for p, v in sorted(gcc["packages"].items())) + ".",
            "externalRefs": [purl(p, v) for p, v in sorted(gcc["packages"].items())],
            "primaryPackagePurpose": "LIBRARY",
        },
        {
            "SPDXID": mingw_id, "name": "mingw-w64 runtime", "versionInfo": mingw["upstream_version"],
            "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": mingw["license"], "licenseDeclared": mingw["license"], "copyrightText": "NOASSERTION",
            "comment": f"Linked in statically, from Debian's {mingw['package']} {mingw['version']}: "
                       + ", ".join(mingw["sources"]) + ".",
            "externalRefs": [purl(mingw["package"], mingw["version"])],
            "primaryPackagePurpose": "LIBRARY",
        },
    ]
    relationships = []
    published_ids = []
    for file_name, data in published:
        package_id = spdx_id(f"Package-{file_name}")
        published_ids.append(package_id)
        packages.append({
            "SPDXID": package_id, "name": file_name, "versionInfo": version, "packageFileName": file_name,
            "supplier": f"Organization: {company}", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "checksums": checksums(data, "sha1", "sha256"), "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION", "primaryPackagePurpose": "ARCHIVE",
        })
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": package_id})

    files = []
    file_ids = {}
    for path, data, origin in binaries:
        file_id = spdx_id(f"File-{path}")
        file_ids[path.rsplit("/", 1)[-1].lower()] = file_id
        # Both origins are MIT; the runtimes come with each file.
        files.append({
            "SPDXID": file_id, "fileName": f"./{path}", "fileTypes": ["BINARY"],
            "checksums": checksums(data, "sha1", "sha256"),
            "licenseConcluded": f"{MIT} AND {runtime_licences}", "copyrightText": "NOASSERTION",
        })
        relationships += [
            {"spdxElementId": published_ids[0], "relationshipType": "CONTAINS", "relatedSpdxElement": file_id},
            {"spdxElementId": file_id, "relationshipType": "GENERATED_FROM",
             "relatedSpdxElement": ours if origin == "addin_load" else lua_id},
            {"spdxElementId": file_id, "relationshipType": "STATIC_LINK", "relatedSpdxElement": gcc_id},
            {"spdxElementId": file_id, "relationshipType": "STATIC_LINK", "relatedSpdxElement": mingw_id},
        ]
    # The exe loads both DLLs, and the binding loads Lua.
    for user, used in (("addin_load.exe", "lua51.dll"), ("addin_load.exe", "luacom.dll"), ("luacom.dll", "lua51.dll")):
        if user in file_ids and used in file_ids:
            relationships.append({"spdxElementId": file_ids[user], "relationshipType": "DYNAMIC_LINK",
                                  "relatedSpdxElement": file_ids[used]})
    relationships.append({"spdxElementId": ours, "relationshipType": "DEPENDS_ON", "relatedSpdxElement": lua_id})

    extracted = []
    for licence, text in sorted(mingw["licenses"].items()):
        reference = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", licence)
        if reference in mingw["license"].split(" AND "):
            extracted.append({"licenseId": reference, "name": licence,
                              "extractedText": text or "Placed in the public domain."})

    # Unique to these bytes, and the same for the same bytes.
    digest = hashlib.sha256(b"".join(data for _, data in published)).hexdigest()
    namespace = f"https://spdx.org/spdxdocs/{name}-{version}-{uuid.uuid5(uuid.NAMESPACE_URL, digest)}"
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{name}-{version}",
        "documentNamespace": namespace,
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "creators": [f"Organization: {company}", f"Tool: {name}-release-{version}"],
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
        "hasExtractedLicensingInfos": extracted,
    }


def dumps(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
