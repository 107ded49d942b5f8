#!/usr/bin/env python3
"""The version resource and manifest of the Windows programs, read back from the PE files.

windows_resources_test.py --windres W --objdump O --wine-run R --wine-prefix P --version V --version-text T EXE...

Each EXE's resources are decompiled with windres and checked against a table of fields; its PE header
must carry no link time; and `EXE --version` under Wine must print the product version the resource holds.
"""
import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

WIN10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


def rc_strings(block):
    """The text of a run of windres string lines ("..."\\n ...), unescaped."""
    out = []
    for m in re.finditer(r'"((?:[^"]|"")*)"', block):
        s = m.group(1).replace('""', '"')
        s = re.sub(r"\\(n|t|\\|r)", lambda e: {"n": "\n", "t": "\t", "\\": "\\", "r": "\r"}[e.group(1)], s)
        out.append(s)
    return "".join(out)


def resources(windres, exe):
    rc = subprocess.run([windres, "-i", exe, "-O", "rc"], check=True, capture_output=True, text=True).stdout
    fields = {}
    for key in ("FILEVERSION", "PRODUCTVERSION", "FILEOS", "FILETYPE"):
        m = re.search(r"^ *%s +(.+)$" % key, rc, re.M)
        fields[key] = m.group(1).replace(" ", "") if m else None
    strings = dict(re.findall(r'VALUE "([^"]+)", "((?:[^"]|"")*)"', rc))
    translation = re.search(r'VALUE "Translation", (.+)$', rc, re.M)
    fields["Translation"] = translation.group(1).replace(" ", "") if translation else None
    manifests = re.findall(r"^1 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)^END", rc, re.M | re.S)
    return fields, strings, manifests, rc.count("VERSIONINFO")


def pe_timestamp(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^Time/Date\s+(.+)$", out, re.M)
    return m.group(1).strip() if m else None


def main():
    ap = argparse.ArgumentParser()
    for a in ("windres", "objdump", "wine-run", "wine-prefix", "version", "version-text"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("exes", nargs="+")
    args = ap.parse_args()
    major, minor, patch = (args.version.split(".") + ["0", "0"])[:3]
    commas = "%s,%s,%s,0" % (major, minor, patch)
    failures = []

    def check(exe, what, got, want):
        if got != want:
            failures.append("%s: %s is %r, not %r" % (os.path.basename(exe), what, got, want))

    for exe in args.exes:
        name = os.path.basename(exe)[: -len(".exe")]
        fields, strings, manifests, versioninfos = resources(args.windres, exe)
        check(exe, "the number of version resources", versioninfos, 1)
        for key, want in (("FILEVERSION", commas), ("PRODUCTVERSION", commas), ("FILEOS", "0x40004"),
                          ("FILETYPE", "0x1"), ("Translation", "0x409,1200")):
            check(exe, key, fields[key], want)
        want_strings = {
            "FileVersion": args.version,
            "ProductVersion": args.version_text,
            "ProductName": "oskavel-engine",
            "InternalName": name,
            "OriginalFilename": name + ".exe",
        }
        for key, want in want_strings.items():
            check(exe, "string " + key, strings.get(key), want)
        check(exe, "FileDescription starting with the program's name",
              strings.get("FileDescription", "").startswith(name + ": "), True)
        # Nothing names a company, a trademark or a copyright holder that does not exist.
        for key in ("CompanyName", "LegalTrademarks", "LegalCopyright"):
            check(exe, "string " + key, strings.get(key), None)

        check(exe, "the number of manifests", len(manifests), 1)
        if manifests:
            root = ET.fromstring(rc_strings(manifests[0]).encode("utf-8"))
            ident = root.find("asm1:assemblyIdentity", NS)
            check(exe, "assemblyIdentity version", ident.get("version") if ident is not None else None,
                  commas.replace(",", "."))
            check(exe, "assemblyIdentity processorArchitecture",
                  ident.get("processorArchitecture") if ident is not None else None, "amd64")
            oses = [e.get("Id") for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)]
            check(exe, "supportedOS", oses, [WIN10_AND_11])
            level = root.find("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel", NS)
            check(exe, "requestedExecutionLevel", None if level is None else (level.get("level"), level.get("uiAccess")),
                  ("asInvoker", "false"))
            settings = "asm3:application/asm3:windowsSettings/"
            acp = root.find(settings + "ws2019:activeCodePage", NS)
            check(exe, "activeCodePage", None if acp is None else acp.text, "UTF-8")
            lpa = root.find(settings + "ws2016:longPathAware", NS)
            check(exe, "longPathAware", None if lpa is None else lpa.text, "true")

        check(exe, "the PE header's link time", pe_timestamp(args.objdump, exe), "Thu Jan  1 00:00:00 1970")

        run = subprocess.run([args.wine_run, args.wine_prefix, exe, "--version"], capture_output=True, text=True,
                             timeout=120)
        check(exe, "--version", (run.returncode, run.stdout.strip()), (0, "%s %s" % (name, args.version_text)))

    for f in failures:
        print(f)
    print("%d programs, %d failures" % (len(args.exes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
