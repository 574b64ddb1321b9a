"""Checks the resources of the Windows programs and DLLs in a folder, as
Explorer and Windows read them: every module's version information, and
paneshell.exe's icon (the images of assets/vasq.ico), both programs'
manifests and their subsystems (paneshell.exe windowed, poolsift-scan.exe a
console program). With --setup, a setup program (or its uninstaller) instead:
its version information, the icon, and a manifest that asks for no
administrator (asInvoker).

usage: check_pe_resources.py VERSION ICON FOLDER
       check_pe_resources.py VERSION ICON --setup FILE ORIGINAL_FILENAME
"""

import os
import struct
import sys
import xml.etree.ElementTree as ET

try:
    import pefile
except ImportError:
    sys.exit("pefile is missing: install Debian's python3-pefile (scripts/debian-packages.txt)")

MODULES = ["paneshell.exe", "poolsift-scan.exe", "poolsift.dll", "tradecore.dll", "language.dll"]
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
COMMON_CONTROLS = "Microsoft.Windows.Common-Controls"
# The subsystem each program is built for, as its PE header names it.
SUBSYSTEMS = {"paneshell.exe": "IMAGE_SUBSYSTEM_WINDOWS_GUI", "poolsift-scan.exe": "IMAGE_SUBSYSTEM_WINDOWS_CUI"}

problems = []


def problem(module, text):
    problems.append(f"{module}: {text}")


def resources(pe, kind):
    """The data of every resource of one type, by its id."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id != pefile.RESOURCE_TYPE[kind]:
            continue
        for name in entry.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[name.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def check_version(module, pe, version, original=None):
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    if not strings:
        problem(module, "no version information")
        return
    for key in ("FileVersion", "ProductVersion"):
        if strings.get(key) != version:
            problem(module, f"{key} is {strings.get(key)!r}, not {version}")
    for key in ("ProductName", "FileDescription"):
        if not strings.get(key):
            problem(module, f"no {key}")
    if strings.get("OriginalFilename", "").lower() != (original or module).lower():
        problem(module, f"OriginalFilename is {strings.get('OriginalFilename')!r}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF]
    if numbers != [int(n) for n in version.split(".")] + [0]:
        problem(module, f"numeric file version {numbers} is not {version}")


def check_icon(module, pe, ico_path):
    """The program's first icon group holds exactly the images of the .ico file."""
    groups = resources(pe, "RT_GROUP_ICON")
    if not groups:
        problem(module, "no icon")
        return
    icons = resources(pe, "RT_ICON")
    group = groups[min(groups)]
    _, _, count = struct.unpack_from("<HHH", group)
    in_module = [icons.get(struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]) for i in range(count)]
    with open(ico_path, "rb") as f:
        ico = f.read()
    _, _, ico_count = struct.unpack_from("<HHH", ico)
    in_file = []
    for i in range(ico_count):
        size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
        in_file.append(ico[offset:offset + size])
    if in_module != in_file:
        problem(module, f"the icon is not {os.path.basename(ico_path)}")


def settings(module, pe):
    """The manifest's elements by their local names, with their texts and attributes."""
    manifests = resources(pe, "RT_MANIFEST")
    if 1 not in manifests:
        problem(module, "no application manifest")
        return {}
    found = {}
    for element in ET.fromstring(manifests[1]).iter():
        found.setdefault(element.tag.split("}")[-1], []).append(element)
    return found


def text(found, name):
    return [(e.text or "").strip() for e in found.get(name, [])]


def check_manifest(module, pe, version, dpi):
    found = settings(module, pe)
    if not found:
        return
    expected = {"activeCodePage": "UTF-8", "longPathAware": "true"}
    if dpi:
        expected["dpiAware"] = "true/pm"
    for name, value in expected.items():
        if text(found, name) != [value]:
            problem(module, f"manifest {name} is {text(found, name)}, not {value}")
    if dpi and not any(t.split(",")[0].strip() == "PerMonitorV2" for t in text(found, "dpiAwareness")):
        problem(module, f"manifest dpiAwareness is {text(found, 'dpiAwareness')}, not PerMonitorV2 first")
    if WINDOWS_10_AND_11 not in [e.get("Id") for e in found.get("supportedOS", [])]:
        problem(module, "manifest does not name Windows 10 and 11 as supported")
    identities = {e.get("name"): e.get("version") for e in found.get("assemblyIdentity", [])}
    if f"{version}.0" not in identities.values():
        problem(module, f"manifest version is not {version}.0: {identities}")
    if dpi and identities.get(COMMON_CONTROLS) != "6.0.0.0":
        problem(module, "manifest does not ask for Common Controls 6")


def check_setup_module(path, version, ico_path, original):
    """A setup program or the uninstaller it writes: both carry its resources."""
    module = os.path.basename(path)
    if not os.path.exists(path):
        problem(module, "missing")
        return
    pe = pefile.PE(path)
    check_version(module, pe, version, original)
    check_icon(module, pe, ico_path)
    found = settings(module, pe)
    levels = [e.get("level") for e in found.get("requestedExecutionLevel", [])]
    if levels != ["asInvoker"]:
        problem(module, f"manifest requestedExecutionLevel is {levels}, not asInvoker")


def main():
    if len(sys.argv) == 6 and sys.argv[3] == "--setup":
        version, ico_path, _, path, original = sys.argv[1:6]
        check_setup_module(path, version, ico_path, original)
        if problems:
            sys.exit("\n".join(problems))
        print(f"{path}: version information, icon and manifest complete")
        return
    version, ico_path, folder = sys.argv[1:4]
    for module in MODULES:
        path = os.path.join(folder, module)
        if not os.path.exists(path):
            problem(module, "missing")
            continue
        pe = pefile.PE(path)
        check_version(module, pe, version)
        if module in SUBSYSTEMS:
            subsystem = pefile.SUBSYSTEM_TYPE.get(pe.OPTIONAL_HEADER.Subsystem)
            if subsystem != SUBSYSTEMS[module]:
                problem(module, f"subsystem is {subsystem}, not {SUBSYSTEMS[module]}")
        if module == "paneshell.exe":
            check_icon(module, pe, ico_path)
            check_manifest(module, pe, version, dpi=True)
        if module == "poolsift-scan.exe":
            check_manifest(module, pe, version, dpi=False)
    if problems:
        sys.exit("\n".join(problems))
    print(f"{folder}: resources of {', '.join(MODULES)} complete")


if __name__ == "__main__":
    main()
