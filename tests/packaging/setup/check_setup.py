"""The Windows setup program under Wine, as a user meets it. Each case starts
from a fresh copy of a prepared Wine prefix (its own wineserver), runs the
setup and the uninstaller as Windows would, and reads the outcome from the
prefix: the files, the Start-menu shortcut (through the shell's link object),
the "Installed apps" entry, the program's data folder.

usage: check_setup.py CASE BUILD_DIR SOURCE_DIR TEMPLATE_PREFIX
CASE: silent_install | persian_folder | update_in_place | while_running |
      uninstall | webview2
"""

import getpass
import json
import os
import shutil
import subprocess
import sys
import time

CASE, BUILD, SOURCE, TEMPLATE = sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE, "tests", "packaging"))
WINE_EXEC = os.path.join(SOURCE, "cmake", "wine-exec.sh")
BIN = os.path.join(BUILD, "bin")
PROBE = os.path.join(BIN, "setup_probe.exe")
WORK = os.path.join(BUILD, "setup-tests", CASE)
VERSION = open(os.path.join(BUILD, "setup-tests", "version.txt")).read().strip()
SETUP = os.path.join(BUILD, f"paneshell-{VERSION}-setup.exe")
VARIANTS = os.path.join(BUILD, "setup-tests", "variants")
PRODUCT = "qel Corvane"
PERSIAN = "\u06a9\u0627\u0631\u0628\u0631 \U0001F600 \u03a9"

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)
    return condition


def windows(path):
    """A path of this machine as Windows programs under Wine see it."""
    return "Z:" + path.replace("/", "\\")


def copy_prefix(template, path):
    """A copy of the prepared prefix whose system folder, nearly all of its 700 MB
    and never written once the prefix is made, is hard links to the template's:
    six cases at once would otherwise copy gigabytes. Everything else, the
    registry and the users' folders among it, is copied."""
    system = os.path.join("drive_c", "windows", "system32")
    shutil.copytree(template, path, symlinks=True,
                    ignore=lambda folder, names: ["system32"] if os.path.join(folder, "system32")
                    == os.path.join(template, system) else [])
    subprocess.run(["cp", "-a", "--link", os.path.join(template, system), os.path.join(path, system)],
                   check=True)


class Prefix:
    def __init__(self, name):
        self.path = os.path.join(WORK, name)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(WORK, exist_ok=True)
        copy_prefix(TEMPLATE, self.path)
        self.user = os.path.join(self.path, "drive_c", "users", getpass.getuser())
        self.user_win = "C:\\users\\" + getpass.getuser()
        self.local = os.path.join(self.user, "AppData", "Local")
        self.programs = os.path.join(self.local, "Programs", PRODUCT)
        self.programs_win = self.user_win + "\\AppData\\Local\\Programs\\" + PRODUCT
        self.start_menu = os.path.join(self.user, "AppData", "Roaming", "Microsoft", "Windows",
                                       "Start Menu", "Programs")
        self.desktop = os.path.join(self.user, "Desktop")
        self.data = os.path.join(self.local, "vasq_Corvane_x412", "modern")

    def env(self, extra=None):
        env = dict(os.environ, LC_ALL="C.UTF-8")
        env.update(extra or {})
        return env

    def wine(self, *args, extra=None, check_rc=None):
        result = subprocess.run([WINE_EXEC, self.path, *args], env=self.env(extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check_rc is not None and result.returncode != check_rc:
            raise SystemExit(f"{args}: exit code {result.returncode}\n{result.stderr.decode(errors='replace')}")
        return result

    def run(self, command, extra=None):
        """Runs a Windows command line as it is; its exit code."""
        return self.wine(PROBE, "run", command, extra=extra).returncode

    def settle(self):
        """Waits for every process of the prefix (an uninstaller's copy of itself)."""
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=self.path))

    def install(self, setup=SETUP, folder=None, extra=None):
        command = f'"{windows(setup)}" /S'
        if folder:
            command += " /D=" + folder
        code = self.run(command, extra=extra)
        self.settle()
        return code

    def entries(self):
        return json.loads(self.wine(PROBE, "entries", check_rc=0).stdout)

    def shortcut(self, path):
        out = self.wine(PROBE, "shortcut", windows(path)).stdout
        return json.loads(out) if out.strip() else None

    def shortcuts(self):
        """Every shortcut in the Start menu and on the desktop, by file."""
        found = {}
        for top in (self.start_menu, self.desktop):
            for folder, _, files in os.walk(top):
                for f in files:
                    if f.lower().endswith(".lnk"):
                        found[os.path.join(folder, f)] = self.shortcut(os.path.join(folder, f))
        return found

    def program_shortcuts(self):
        return {k: v for k, v in self.shortcuts().items()
                if v and v["target"].lower().endswith("paneshell.exe")}


def files_under(folder):
    found = {}
    for top, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(top, f)
            found[os.path.relpath(path, folder)] = os.stat(path)
    return found


def shipped():
    """The files of the zip, as the setup was made from them."""
    return set(files_under(os.path.join(BUILD, "setup", "files")))


def check_installed(prefix, folder, folder_win):
    installed = files_under(folder)
    check(set(installed) == shipped() | {"uninstall.exe"},
          f"installed files {sorted(installed)} are not the zip's and uninstall.exe")
    for name in shipped():
        a = open(os.path.join(folder, name), "rb").read()
        b = open(os.path.join(BUILD, "setup", "files", name), "rb").read()
        check(a == b, f"{name} differs from the zip's")
    links = prefix.program_shortcuts()
    check(list(links) == [os.path.join(prefix.start_menu, PRODUCT + ".lnk")],
          f"shortcuts to the program: {list(links)}")
    for link in links.values():
        check(link["target"] == folder_win + "\\paneshell.exe", f"the shortcut's target is {link['target']}")
        check(link["icon"] == folder_win + "\\paneshell.exe" and link["icon_index"] == 0,
              f"the shortcut's icon is {link['icon']},{link['icon_index']}")
        # Wine's shell link keeps no property store (its SetValue and Commit
        # are stubs), so the identity reads back only on Windows (manual
        # checks); check_app_id_property reads what the setup hands it.
        if link["app_id"] is not None:
            check(link["app_id"] == "vasq.Corvane.x412", f"the shortcut's identity is {link['app_id']}")
    entries = prefix.entries()
    check(list(entries) == ["vasq.Corvane.x412"], f"entries: {list(entries)}")
    entry = entries.get("vasq.Corvane.x412", {})
    size_kb = sum(s.st_size for s in installed.values()) // 1024
    expected = {
        "DisplayName": PRODUCT, "DisplayVersion": VERSION, "Publisher": "poolsift suite",
        "DisplayIcon": folder_win + "\\paneshell.exe,0", "InstallLocation": folder_win,
        "UninstallString": f'"{folder_win}\\uninstall.exe"',
        "QuietUninstallString": f'"{folder_win}\\uninstall.exe" /S',
        "NoModify": 1, "NoRepair": 1,
    }
    for key, value in expected.items():
        check(entry.get(key) == value, f"entry {key} is {entry.get(key)!r}, not {value!r}")
    check(abs(entry.get("EstimatedSize", 0) - size_kb) <= 8,
          f"EstimatedSize {entry.get('EstimatedSize')} KB, the files {size_kb} KB")


def runtime_env(prefix, rules):
    """The environment of a program run against the test runtime, and its log."""
    versions = os.listdir(os.path.join(BIN, "webview2-test-runtime"))
    log = os.path.join(prefix.path, "runtime_log.json")
    script = os.path.join(prefix.path, "script.json")
    with open(script, "w") as f:
        json.dump({"log": windows(log), "rules": rules}, f)
    return log, {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": windows(os.path.join(BIN, "webview2-test-runtime", versions[0])),
                 "PANESHELL_ERROR_BOX": "none", "PANESHELL_TEST_RUNTIME_SCRIPT": windows(script)}


def check_app_id_property(prefix):
    """The property the setup gives its shortcut, as the property system reads it."""
    out = os.path.join(prefix.path, "app_id.txt")
    prefix.wine(os.path.join(VARIANTS, "app_id_property.exe"), extra={"OUT_FILE": windows(out)})
    text = open(out).read() if os.path.exists(out) else None
    check(text == "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} 5|31|vasq.Corvane.x412",
          f"the shortcut's property is {text!r}, not PKEY_AppUserModel_ID = vasq.Corvane.x412 (VT_LPWSTR)")


def check_program_runs(prefix, folder):
    """The installed program starts against the test runtime, installs its
    page's script and closes; the installed scanner replays the sample as on Linux."""
    log, extra = runtime_env(prefix, [
        {"on": "navigate", "do": [{"complete": True}]},
        {"on": "script", "contains": "refresh();", "times": 1, "do": [{"close": True}]}])
    code = prefix.wine(os.path.join(folder, "paneshell.exe"), extra=extra).returncode
    check(code == 0, f"paneshell.exe ended with {code}")
    record = json.load(open(log)) if os.path.exists(log) else {}
    check(record.get("problems") == [], f"the runtime's record: {record.get('problems')}")
    check(any(e.get("kind") == "close_window" for e in record.get("events", [])), "the window did not close")
    check(not os.path.exists(os.path.join(prefix.data, "startup_error.txt")), "a start-up report was written")
    out = prefix.wine(os.path.join(folder, "poolsift-scan.exe"), "--replay",
                      windows(os.path.join(SOURCE, "examples", "sample-scan.jsonl")), "--json")
    expected = open(os.path.join(SOURCE, "tests", "poolsift", "data", "sample-scan.expected.json"), "rb").read()
    # Written in text mode: the line ends are Windows's.
    check(out.returncode == 0 and out.stdout.replace(b"\r\n", b"\n") == expected,
          "the installed poolsift-scan.exe replays differently")


def case_silent_install():
    prefix = Prefix("prefix")
    started = time.monotonic()
    check(prefix.install() == 0, "the silent setup failed")
    print(f"silent install: {time.monotonic() - started:.1f} s; setup {os.path.getsize(SETUP)} bytes")
    check_installed(prefix, prefix.programs, prefix.programs_win)
    check(not os.path.exists(os.path.join(prefix.desktop, PRODUCT + ".lnk")), "a silent setup made a desktop shortcut")
    check_app_id_property(prefix)
    check_program_runs(prefix, prefix.programs)
    # The uninstaller carries the version information and the icon too.
    import check_pe_resources as pe
    pe.check_setup_module(os.path.join(prefix.programs, "uninstall.exe"), VERSION,
                          os.path.join(SOURCE, "assets", "vasq.ico"), f"paneshell-{VERSION}-setup.exe")
    for text in pe.problems:
        check(False, text)


def case_persian_folder():
    prefix = Prefix("prefix")
    folder_win = prefix.user_win + "\\" + PERSIAN + "\\app"
    folder = os.path.join(prefix.user, PERSIAN, "app")
    check(prefix.install(folder=folder_win) == 0, "the setup into a Persian folder failed")
    check(not os.path.exists(prefix.programs), "the default folder was used")
    check_installed(prefix, folder, folder_win)
    check_program_runs(prefix, folder)


def case_update_in_place():
    newer = os.path.join(VARIANTS, "newer")
    for name, setup, files, version in [
            ("same", SETUP, os.path.join(BUILD, "setup", "files"), VERSION),
            ("newer", os.path.join(newer, "paneshell-newer-setup.exe"), os.path.join(newer, "work", "files"),
             open(os.path.join(newer, "version.txt")).read().strip())]:
        prefix = Prefix("prefix-" + name)
        check(prefix.install() == 0, f"{name}: the first setup failed")
        os.makedirs(prefix.data, exist_ok=True)
        with open(os.path.join(prefix.data, "keep.txt"), "w") as f:
            f.write("the user's data")
        with open(os.path.join(prefix.programs, "paneshell.exe"), "wb") as f:
            f.write(b"damaged")
        check(prefix.install(setup) == 0, f"{name}: the update failed")
        check(open(os.path.join(prefix.programs, "paneshell.exe"), "rb").read()
              == open(os.path.join(files, "paneshell.exe"), "rb").read(),
              f"{name}: paneshell.exe was not replaced")
        check(os.path.exists(os.path.join(prefix.data, "keep.txt")), f"{name}: the data is gone")
        check(len(prefix.program_shortcuts()) == 1, f"{name}: shortcuts {list(prefix.program_shortcuts())}")
        entries = prefix.entries()
        check(list(entries) == ["vasq.Corvane.x412"], f"{name}: entries {list(entries)}")
        check(entries.get("vasq.Corvane.x412", {}).get("DisplayVersion") == version,
              f"{name}: DisplayVersion {entries.get('vasq.Corvane.x412', {}).get('DisplayVersion')}")


def case_while_running():
    prefix = Prefix("prefix")
    check(prefix.install() == 0, "the setup failed")
    log, extra = runtime_env(prefix, [{"on": "navigate", "do": [{"complete": True}]}])
    program = subprocess.Popen([WINE_EXEC, prefix.path, os.path.join(prefix.programs, "paneshell.exe")],
                               env=prefix.env(extra), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until = time.monotonic() + 60
        while prefix.wine(PROBE, "shown").returncode != 0:
            if time.monotonic() > until or program.poll() is not None:
                raise SystemExit("the program did not start")
            time.sleep(0.2)
        check(prefix.wine(PROBE, "running").returncode == 0, "the program's window is up, its mutex is not")
        before = {k: (s.st_size, s.st_mtime_ns) for k, s in files_under(prefix.programs).items()}
        links = prefix.shortcuts()
        code = prefix.run(f'"{windows(SETUP)}" /S')
        check(code != 0, "the silent setup succeeded while the program ran")
        # In place (_?=), so that its exit code is its own.
        code = prefix.run(f'"{prefix.programs_win}\\uninstall.exe" /S _?={prefix.programs_win}')
        check(code != 0, "the silent uninstall succeeded while the program ran")
        after = {k: (s.st_size, s.st_mtime_ns) for k, s in files_under(prefix.programs).items()}
        check(after == before, "files were replaced or removed while the program ran")
        check(prefix.shortcuts() == links, "shortcuts changed while the program ran")
        check(list(prefix.entries()) == ["vasq.Corvane.x412"], "the entry changed while the program ran")
    finally:
        prefix.wine(PROBE, "close")
        try:
            check(program.wait(60) == 0, "the program did not end normally")
        except subprocess.TimeoutExpired:
            program.kill()
            check(False, "the program did not close")


def case_uninstall():
    prefix = Prefix("prefix")
    check(prefix.install() == 0, "the setup failed")
    os.makedirs(os.path.join(prefix.data, "browser"), exist_ok=True)
    with open(os.path.join(prefix.data, "keep.txt"), "w") as f:
        f.write("the user's data")
    entry = prefix.entries()["vasq.Corvane.x412"]
    code = prefix.run(entry["QuietUninstallString"])
    prefix.settle()
    check(code == 0, f"the silent uninstall ended with {code}")
    check(not os.path.exists(prefix.programs), f"left in the program's folder: {sorted(files_under(prefix.programs))}")
    check(prefix.program_shortcuts() == {}, f"shortcuts left: {list(prefix.program_shortcuts())}")
    check(prefix.entries() == {}, "the entry is left")
    check(os.path.exists(os.path.join(prefix.data, "keep.txt")) and os.path.isdir(os.path.join(prefix.data, "browser")),
          "the data was removed")


def case_webview2():
    standin_setup = os.path.join(VARIANTS, "standin", "paneshell-standin-setup.exe")
    client = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
    cases = [
        ("no runtime", None, None, True),
        ("the user's, version 0.0.0.0", "HKCU\\Software\\" + client, "0.0.0.0", True),
        ("the user's, empty", "HKCU\\Software\\" + client, "", True),
        ("the user's", "HKCU\\Software\\" + client, "120.0.2210.91", False),
        ("the machine's", "HKLM\\SOFTWARE\\WOW6432Node\\" + client, "120.0.2210.91", False),
    ]
    for i, (name, key, pv, runs) in enumerate(cases):
        prefix = Prefix(f"prefix-{i}")
        if key:
            prefix.wine("reg", "add", key, "/v", "pv", "/d", pv, "/f", check_rc=0)
        log = os.path.join(prefix.path, "standin.log")
        check(prefix.install(standin_setup, extra={"STANDIN_LOG": windows(log)}) == 0, f"{name}: the setup failed")
        ran = open(log).read().splitlines() if os.path.exists(log) else []
        if runs:
            check(len(ran) == 1 and ran[0].endswith('MicrosoftEdgeWebview2Setup.exe" /silent /install'),
                  f"{name}: the bootstrapper ran as {ran}")
        else:
            check(ran == [], f"{name}: the bootstrapper ran as {ran}")
        check(os.path.exists(os.path.join(prefix.programs, "paneshell.exe")), f"{name}: nothing installed")
        shutil.rmtree(prefix.path, ignore_errors=True)


globals()["case_" + CASE]()
if failures:
    sys.exit(f"{len(failures)} problem(s)")
shutil.rmtree(WORK, ignore_errors=True)
print(CASE, "ok")
