#!/usr/bin/python3
"""The Windows setup program (packaging/windows/tunvora.nsi) under Wine, in a
fresh 64-bit prefix: silent install, a chosen folder, an upgrade that first ends
the running program through its quit event, a program that will not end, and
the uninstall with and without the user's data.

The running program is a stand-in (standin.c, built here with mingw-w64) that
waits on the quit event as tunvora.exe does and logs what it saw. An older
setup to upgrade from is built here from the same script around that stand-in.

usage: installer_test.py [--setup SETUP.exe [--version V] | --stage DIR --version V]
                         [--screenshots DIR] [--only CASE]... [--keep]
  --setup        a setup built by makensis (its version from --version or its name)
  --stage        a staging folder as the release ZIP holds it; makensis builds the setup
  neither        the stand-in itself is staged as tunvora.exe (version 1.1.0)
  --screenshots  also walks the setup's and uninstaller's pages in English and
                 Persian on a private Xvfb and saves them there
Exits 77 when a tool it needs is missing."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
SCRIPT = ROOT / "packaging/windows/tunvora.nsi"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tunvora"
SETTINGS_ORG_KEY = r"HKCU\Software\app.tunvora.tunvora"  # QSettings' organisation key
SETTINGS_KEY = SETTINGS_ORG_KEY + r"\OrganizationDefaults"
OLD = "0.0.1"  # the release an upgrade starts from
QUIT_WAIT = 20  # seconds the setup waits for a program to end


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(what, probe, timeout, step=0.2):
    end = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


def same(a, b):
    # Not filecmp: its cache goes by size and time, and the stand-ins of two
    # releases have one size and, as installed, may have one time.
    return Path(a).read_bytes() == Path(b).read_bytes()


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 300)
    return subprocess.run([str(a) for a in args], **kw)


# ---------------------------------------------------------------------------
# Building the setups


def build_standin(version, out):
    r = run(["x86_64-w64-mingw32-gcc", "-O2", "-s", "-Wall", f'-DSTANDIN_VERSION="{version}"', "-o", out,
             HERE / "standin.c", "-ladvapi32"])
    check(r.returncode == 0, f"stand-in build failed:\n{r.stderr.decode()}")
    return out


def stage_standin(folder, exe):
    """A staging folder as the release ZIP holds it, around the stand-in."""
    (folder / "licenses").mkdir(parents=True)
    shutil.copy(exe, folder / "tunvora.exe")
    for name in ("README.txt", "NOTICE.txt"):
        shutil.copy(ROOT / "packaging/windows" / name, folder / name)
    shutil.copy(ROOT / "src/assets/fonts/OFL.txt", folder / "licenses/OFL-1.1.txt")
    return folder


def makensis(stage, version, out):
    r = run(["makensis", "-V2", f"-DVERSION={version}", f"-DSTAGE={stage}", f"-DOUTFILE={out}", SCRIPT])
    check(r.returncode == 0, f"makensis failed:\n{r.stdout.decode()}{r.stderr.decode()}")
    return out


# ---------------------------------------------------------------------------
# The Wine prefix


class Prefix:
    def __init__(self, folder, display=None):
        self.path = folder / "prefix"
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.env.update({"WINEPREFIX": str(self.path), "WINEARCH": "win64", "WINEDEBUG": "-all",
                         # No Linux menu entries for our shortcuts in the host's home.
                         "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
                         "LC_ALL": "C.UTF-8"})
        if display:
            self.env["DISPLAY"] = display
        self.path.parent.mkdir(parents=True, exist_ok=True)
        run(["wineboot", "-i"], env=self.env, timeout=300)
        self.idle()
        c = self.path / "drive_c"
        self.c = c
        self.program_files = c / "Program Files"
        self.start_menu = c / "ProgramData/Microsoft/Windows/Start Menu/Programs"
        self.public_desktop = c / "users/Public/Desktop"
        users = [p for p in (c / "users").iterdir() if p.name != "Public" and (p / "AppData/Local").is_dir()]
        check(len(users) == 1, f"one user's profile in the prefix: {users}")
        self.local_appdata = users[0] / "AppData/Local"
        self.appdata = users[0] / "AppData/Roaming"
        self.user_start_menu = self.appdata / "Microsoft/Windows/Start Menu/Programs"
        self.tasks = c / "windows/system32/tasks"

    def wine(self, *args, env=None, timeout=180):
        return run(["wine", *args], env={**self.env, **(env or {})}, timeout=timeout)

    def start(self, *args, env=None):
        return subprocess.Popen(["wine", *[str(a) for a in args]], env={**self.env, **(env or {})},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wineserver(self, *args, timeout=120):
        return run(["wineserver", *args], env=self.env, timeout=timeout)

    def idle(self, timeout=120):
        """Until every Windows process of the prefix has ended."""
        try:
            self.wineserver("-w", timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"Windows processes still running after {timeout} s") from None

    def kill(self):
        self.wineserver("-k")
        self.idle()

    @staticmethod
    def win(path):
        return "Z:" + str(path).replace("/", "\\")

    def reg_values(self, key):
        """{name: (type, data)} of the key in the 64-bit view, None when it is not there."""
        r = self.wine("reg", "query", key, "/reg:64")
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            m = re.match(r"^    (\S.*?)    (REG_\w+)    ?(.*?)\r?$", line)
            if m:
                values[m[1]] = (m[2], m[3])
        return values

    def reg_set(self, key, name, data):
        r = self.wine("reg", "add", key, "/v", name, "/d", data, "/f", "/reg:64")
        check(r.returncode == 0, f"reg add {key} {name}")


class Case:
    """The prefix, the setups and the stand-ins every case uses."""

    def __init__(self, prefix, work, setup, version, staged_exe, old_setup, standin):
        self.p = prefix
        self.work = work
        self.setup = setup
        self.version = version
        self.staged_exe = staged_exe  # the tunvora.exe inside setup, when known
        self.old_setup = old_setup
        self.standin = standin  # the old release's tunvora.exe
        self.install_dir = prefix.program_files / "Tunvora"
        # A stand-in outside any install: the token's probe, and a second program.
        self.probe_dir = prefix.c / "probe"
        self.probe_dir.mkdir(exist_ok=True)
        shutil.copy(standin, self.probe_dir / "standin.exe")
        self.probe = r"C:\probe\standin.exe"

    def reset(self):
        """Nothing of an earlier case left: no processes, no footprint, no user data."""
        self.p.kill()
        for d in (self.install_dir, self.p.c / "Apps", self.p.local_appdata / "Tunvora", self.p.appdata / "Tunvora"):
            shutil.rmtree(d, ignore_errors=True)
        for f in (self.p.start_menu / "Tunvora.lnk", self.p.public_desktop / "Tunvora.lnk",
                  self.p.user_start_menu / "Tunvora.lnk",
                  self.p.local_appdata / "kill-switch", self.p.tasks / "Tunvora"):
            f.unlink(missing_ok=True)
        for key in (UNINSTALL_KEY, SETTINGS_ORG_KEY):
            self.p.wine("reg", "delete", key, "/f", "/reg:64")

    def install(self, setup, *args, expect=0):
        r = self.p.wine(setup, "/S", *args, timeout=QUIT_WAIT * 3)
        check(r.returncode == expect, f"{Path(setup).name} /S {' '.join(args)} exited {r.returncode}, not {expect}")

    def uninstall(self, folder, *args, env=None):
        """As Windows runs it: the uninstaller copies itself away and returns at once."""
        r = self.p.wine(Path(folder) / "Uninstall.exe", "/S", *args, env=env)
        check(r.returncode == 0, f"Uninstall.exe exited {r.returncode}")
        self.p.idle(timeout=QUIT_WAIT * 4)

    def start_standin(self, exe, *mode, name="standin"):
        """A stand-in started and waiting on the quit event; its log's path."""
        log = self.work / f"{name}-{time.monotonic_ns()}.log"
        self.p.start(exe, *mode, env={"TUNVORA_STANDIN_LOG": Prefix.win(log)})
        wait_for(f"{name} waiting on the quit event", lambda: log.exists() and "waiting" in log.read_text(), 60)
        return log

    def token(self, op):
        return self.p.wine(self.probe, op).returncode == 0

    def settings_marker(self):
        return (self.p.reg_values(SETTINGS_KEY) or {}).get("marker")


# ---------------------------------------------------------------------------
# The cases


def silent_install(t):
    """Files, shortcut and Uninstall key of a silent install in the default folder."""
    t.install(t.setup)
    d = t.install_dir
    for name in ("tunvora.exe", "README.txt", "NOTICE.txt", "Uninstall.exe"):
        check((d / name).is_file(), f"{name} installed")
    check(list((d / "licenses").glob("*.txt")), "the licences installed")
    if t.staged_exe:
        check(same(t.staged_exe, d / "tunvora.exe"), "tunvora.exe is the staged one")
        # Whatever the release ZIP gains must reach the install too.
        files = lambda top: {f.relative_to(top).as_posix() for f in top.rglob("*") if f.is_file()}  # noqa: E731
        staged = files(t.staged_exe.parent) | {"Uninstall.exe"}
        check(files(d) == staged, f"installed {sorted(files(d) ^ staged)} unlike the staging folder")
    check((t.p.start_menu / "Tunvora.lnk").is_file(), "the all-users Start-menu shortcut")
    check(not (t.p.public_desktop / "Tunvora.lnk").exists(), "no desktop shortcut unless asked for")

    values = t.p.reg_values(UNINSTALL_KEY)
    check(values is not None, "the Uninstall key in the 64-bit view")
    folder = r"C:\Program Files\Tunvora"
    expected = {
        "DisplayName": ("REG_SZ", "Tunvora"),
        "DisplayVersion": ("REG_SZ", t.version),
        "Publisher": ("REG_SZ", "Tunvora"),
        "DisplayIcon": ("REG_SZ", folder + r"\tunvora.exe"),
        "InstallLocation": ("REG_SZ", folder),
        "UninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe"'),
        "QuietUninstallString": ("REG_SZ", f'"{folder}\\Uninstall.exe" /S'),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    for name, want in expected.items():
        check(values.get(name) == want, f"{name}: {values.get(name)}, expected {want}")
    kind, size = values.get("EstimatedSize", ("", "0"))
    on_disk = sum(f.stat().st_size for f in d.rglob("*") if f.is_file()) // 1024
    check(kind == "REG_DWORD" and abs(int(size, 16) - on_disk) <= 1,
          f"EstimatedSize {size} KB for {on_disk} KB on disk")


def chosen_folder(t):
    """/D= installs elsewhere, and the Uninstall key's quiet command removes it there."""
    folder = r"C:\Apps\Tunvora VPN"
    # As typed: /D= takes the rest of the command line, spaces and all, unquoted.
    t.install(t.setup, *("/D=" + folder).split(" "))
    d = t.p.c / "Apps/Tunvora VPN"
    check((d / "tunvora.exe").is_file() and (d / "Uninstall.exe").is_file(), "installed in the chosen folder")
    check(not t.install_dir.exists(), "nothing in Program Files")
    values = t.p.reg_values(UNINSTALL_KEY) or {}
    check(values.get("InstallLocation") == ("REG_SZ", folder), f"InstallLocation {values.get('InstallLocation')}")
    quiet = values.get("QuietUninstallString", ("", ""))[1]
    m = re.fullmatch(r'"([^"]+)" (.*)', quiet)
    check(m and m[1] == folder + r"\Uninstall.exe", f"QuietUninstallString {quiet!r}")
    r = t.p.wine(m[1], *m[2].split())
    check(r.returncode == 0, f"the quiet uninstall exited {r.returncode}")
    t.p.idle()
    check(not d.exists(), "the chosen folder removed")
    check(t.p.reg_values(UNINSTALL_KEY) is None, "the Uninstall key removed")


def upgrade_ends_program_first(t):
    """An upgrade over a running older release: the program is asked to end through
    its event and has ended before its file is replaced; the user's settings and
    token stay, and the Uninstall key names the new version."""
    t.install(t.old_setup)
    t.p.reg_set(SETTINGS_KEY, "marker", "kept")
    check(t.token("token-set"), "a token stored")
    log = t.start_standin(r"C:\Program Files\Tunvora\tunvora.exe")
    t.install(t.setup)
    seen = log.read_text()
    check(f"quit, file on disk: {OLD}" in seen, f"the program ended through the event, its own file still in place:\n{seen}")
    check(not same(t.standin, t.install_dir / "tunvora.exe"), "tunvora.exe replaced")
    if t.staged_exe:
        check(same(t.staged_exe, t.install_dir / "tunvora.exe"), "by the new release's")
    version = (t.p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion")
    check(version == ("REG_SZ", t.version), f"DisplayVersion {version}")
    check(t.settings_marker() == ("REG_SZ", "kept"), "the settings kept")
    check(t.token("token-check"), "the token kept")


def hung_program_stops_setup(t):
    """A program that never ends: the silent setup gives up after its wait with exit
    code 2, having replaced nothing, and leaves the event unset for the next start."""
    t.install(t.old_setup)
    t.start_standin(r"C:\Program Files\Tunvora\tunvora.exe", "ignore")
    started = time.monotonic()
    t.install(t.setup, expect=2)
    took = time.monotonic() - started
    check(took >= QUIT_WAIT, f"gave up after {took:.0f} s, before its {QUIT_WAIT} s wait")
    version = (t.p.reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion")
    on_disk = re.findall(rb"STANDIN-VERSION<([0-9.]+)>", (t.install_dir / "tunvora.exe").read_bytes())
    check(same(t.standin, t.install_dir / "tunvora.exe"),
          f"tunvora.exe not replaced (on disk: {on_disk}, DisplayVersion {version}, {sorted(os.listdir(t.install_dir))})")
    check(version == ("REG_SZ", OLD), f"DisplayVersion {version} after a failed upgrade")
    # Left set, the event would end the next program at once.
    log = t.start_standin(t.probe, name="next-start")
    time.sleep(3)
    check("quit" not in log.read_text(), "a program started afterwards was ended by the leftover request")


def seed_user_data(t):
    t.p.reg_set(SETTINGS_KEY, "marker", "kept")
    check(t.token("token-set"), "a token stored")
    (t.p.local_appdata / "kill-switch").write_text("windows\n")
    (t.install_dir / "Tunvora-20250101-120000.log").write_text("a log\n")


def uninstall_keeps_user_data(t):
    """A silent uninstall ends the program, lifts the kill switch with the user's
    core, drops the logon task and everything the setup wrote (and the core cache),
    and keeps the user's settings, token, kill-switch note and logs."""
    t.install(t.setup)
    seed_user_data(t)
    core_log = t.work / "core.log"
    (t.p.local_appdata / "Tunvora/bin").mkdir(parents=True)
    shutil.copy(t.standin, t.p.local_appdata / "Tunvora/bin/sing-box-0123abcd.exe")
    task = t.work / "task.xml"
    task.write_text('<?xml version="1.0"?>\n<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
                    "<Actions><Exec><Command>C:\\Program Files\\Tunvora\\tunvora.exe</Command></Exec></Actions></Task>\n")
    r = t.p.wine("schtasks", "/Create", "/TN", "Tunvora", "/XML", Prefix.win(task))
    check(r.returncode == 0 and (t.p.tasks / "Tunvora").exists(), "the logon task registered")
    (t.p.start_menu / "Other.lnk").write_text("another program's")
    # What the program makes for its notifications.
    t.p.user_start_menu.mkdir(parents=True, exist_ok=True)
    (t.p.user_start_menu / "Tunvora.lnk").write_text("the program's own")
    (t.p.user_start_menu / "Other.lnk").write_text("another program's")
    (t.p.appdata / "Tunvora").mkdir(parents=True)
    (t.p.appdata / "Tunvora/app.png").write_bytes(b"\x89PNG")
    running = t.start_standin(t.probe)

    t.uninstall(t.install_dir, env={"TUNVORA_STANDIN_LOG": Prefix.win(core_log)})  # the core logs there

    check("quit, file on disk" in running.read_text(), "the running program ended through the event")
    check("unblock" in (core_log.read_text() if core_log.exists() else ""), "the core's unblock ran")
    left = sorted(p.name for p in t.install_dir.iterdir()) if t.install_dir.exists() else []
    check(left == ["Tunvora-20250101-120000.log"], f"left in the program folder: {left}")
    check(not (t.p.start_menu / "Tunvora.lnk").exists(), "the Start-menu shortcut removed")
    check((t.p.start_menu / "Other.lnk").exists(), "another program's Start-menu entry kept")
    check(not (t.p.user_start_menu / "Tunvora.lnk").exists(), "the program's own shortcut removed")
    check((t.p.user_start_menu / "Other.lnk").exists(), "another program's entry in the user's Start menu kept")
    check(not (t.p.appdata / "Tunvora").exists(), "the notification icon's folder removed")
    check(t.p.reg_values(UNINSTALL_KEY) is None, "the Uninstall key removed")
    check(not (t.p.tasks / "Tunvora").exists(), "the logon task removed")
    check(not (t.p.local_appdata / "Tunvora").exists(), "the core cache removed")
    check(t.settings_marker() == ("REG_SZ", "kept"), "the settings kept")
    check(t.token("token-check"), "the token kept")
    check((t.p.local_appdata / "kill-switch").exists(), "the kill-switch note kept")
    (t.p.start_menu / "Other.lnk").unlink()
    (t.p.user_start_menu / "Other.lnk").unlink()


def uninstall_removes_user_data(t):
    """/REMOVEUSERDATA takes the settings, token, kill-switch note and logs too."""
    t.install(t.setup)
    seed_user_data(t)
    t.uninstall(t.install_dir, "/REMOVEUSERDATA")
    check(t.p.reg_values(SETTINGS_ORG_KEY) is None, "the settings key removed")
    check(not t.token("token-check"), "the token removed")
    check(not (t.p.local_appdata / "kill-switch").exists(), "the kill-switch note removed")
    check(not t.install_dir.exists(), "the program folder removed with its logs")


CASES = [silent_install, chosen_folder, upgrade_ends_program_first, hung_program_stops_setup,
         uninstall_keeps_user_data, uninstall_removes_user_data]


# ---------------------------------------------------------------------------
# Screenshots of the pages, for a person to look at


class Screen:
    """A private Xvfb, grabbed whole with ImageMagick."""

    SIZE = (800, 600)

    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % self.SIZE,
                                      "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.env = {**os.environ, "DISPLAY": self.display}

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=30)

    def grab(self):
        return run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env).stdout

    def rows_apart(self, a, b):
        if a is None or b is None:
            return self.SIZE[1]
        row = self.SIZE[0] * 3
        return sum(a[i:i + row] != b[i:i + row] for i in range(0, len(a), row))

    def settle(self, than=None, timeout=60):
        """The screen once it differs from than and has held still for a second.
        A caret may blink meanwhile: a few rows' change is no change."""
        blink = 24
        end = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < end:
            now = self.grab()
            if self.rows_apart(now, last) > blink:
                last, since = now, time.monotonic()
            elif self.rows_apart(now, than) > blink and time.monotonic() - since >= 1.0:
                return now
            time.sleep(0.2)
        raise Failure("the screen did not change and settle")

    def save(self, path):
        run(["import", "-window", "root", path], env=self.env)

    def keys(self, *names):
        for n in names:
            run(["xdotool", "key", n], env=self.env)
            time.sleep(0.15)

    def titles(self, word="Tunvora"):
        r = run(["xdotool", "search", "--onlyvisible", "--name", word], env=self.env)
        return [run(["xdotool", "getwindowname", w], env=self.env).stdout.decode().strip()
                for w in r.stdout.decode().split()]

    def shown(self, word, count=1):
        """The screen once count windows named with word are up and it is still."""
        wait_for(f"{count} {word} window(s)", lambda: len(self.titles(word)) >= count, 60, 0.3)
        return self.settle()


# The names NSIS's language files give the selection dialog, which lists them sorted.
LANGDLL_NAMES = ["English", "فارسی", "Deutsch", "العربية", "中文(简体)", "Русский"]
SHOT_LANGUAGES = {"en": ("English", "Setup"), "fa": ("فارسی", "نصب")}


def fonts_for_screenshots(p):
    """Wine's prefix has no Tahoma: stand in DejaVu Sans (Latin, Cyrillic, Arabic
    script) and link a CJK face to it, as Windows' own fonts would cover them."""
    p.wine("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", "Tahoma", "/d", "DejaVu Sans", "/f")
    cjk = Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")
    if cjk.exists():
        (p.c / "windows/Fonts" / cjk.name).symlink_to(cjk)
        p.wine("reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink", "/v",
               "DejaVu Sans", "/t", "REG_MULTI_SZ", "/d", f"{cjk.name},Noto Sans CJK SC", "/f")
    p.idle()


def screenshots(t, screen, out):
    """Each page of the setup and the uninstaller in English and Persian, the
    question about the user's data answered with its default (keep), and the
    message for a program that will not end."""
    out.mkdir(parents=True, exist_ok=True)
    desktop = "/desktop=shots,%dx%d" % Screen.SIZE
    uninstaller = r"C:\Program Files\Tunvora\Uninstall.exe"
    for lang, (name, caption_word) in SHOT_LANGUAGES.items():
        t.reset()
        shot = lambda page: screen.save(out / f"setup-{lang}-{page}.png")  # noqa: E731
        t.p.start("explorer", desktop, Prefix.win(t.setup))
        screen.shown("Installer Language")
        screen.keys("Home", *["Down"] * sorted(LANGDLL_NAMES).index(name))
        time.sleep(0.5)
        screen.settle()  # English may have been chosen already
        shot("01-language")
        screen.keys("Return")
        seen = screen.shown("Tunvora")
        check(any(caption_word in title and t.version in title for title in screen.titles()),
              f"the {lang} caption: {screen.titles()}")
        for page in ("02-welcome", "03-notice", "04-components", "05-folder"):
            shot(page)
            screen.keys("Return")
            seen = screen.settle(seen)
        wait_for("the install", lambda: t.p.reg_values(UNINSTALL_KEY), 60, 0.5)
        time.sleep(1)  # written last: the finish page comes next
        screen.settle()
        shot("06-finished")
        t.p.kill()  # Finish would start the program

        t.p.reg_set(SETTINGS_KEY, "marker", "kept")
        t.start_standin(r"C:\Program Files\Tunvora\tunvora.exe", "ignore")
        t.p.start("explorer", desktop, uninstaller)
        screen.shown("Tunvora")
        shot("07-uninstall-confirm")
        screen.keys("Return")
        screen.shown("Tunvora", 2)
        shot("08-uninstall-question")
        screen.keys("Return")
        wait_for("the question gone", lambda: len(screen.titles()) == 1, 30, 0.3)
        screen.shown("Tunvora", 2)  # once the wait for the program is over
        shot("09-still-running")
        screen.keys("Escape")
        wait_for("the message gone", lambda: len(screen.titles()) == 1, 30, 0.3)
        t.p.kill()

        t.p.start("explorer", desktop, uninstaller)
        screen.shown("Tunvora")
        screen.keys("Return")
        screen.shown("Tunvora", 2)
        screen.keys("Return")  # the question's default
        wait_for("the uninstall", lambda: t.p.reg_values(UNINSTALL_KEY) is None, 60, 0.5)
        time.sleep(1)
        screen.settle()
        shot("10-uninstalled")
        check(t.settings_marker() == ("REG_SZ", "kept"), "the question's default keeps the settings")
        t.p.kill()


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = ap.add_mutually_exclusive_group()
    source.add_argument("--setup", type=Path)
    source.add_argument("--stage", type=Path)
    ap.add_argument("--version")
    ap.add_argument("--screenshots", type=Path)
    ap.add_argument("--only", action="append", choices=[c.__name__ for c in CASES], help="run just this case")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (prefix, setups, logs)")
    args = ap.parse_args()

    tools = ["wine", "wineserver", "wineboot", "makensis", "x86_64-w64-mingw32-gcc"]
    if args.screenshots:
        tools += ["Xvfb", "xdotool", "import"]
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    if args.stage and not args.version:
        ap.error("--stage needs --version")
    version = args.version or "1.1.0"
    if args.setup and not args.version:
        m = re.search(r"Tunvora-(.+?)-windows-x86_64-setup\.exe$", args.setup.name)
        if not m:
            ap.error("--setup: name the version with --version")
        version = m[1]

    work = Path(tempfile.mkdtemp(prefix="tunvora-installer."))
    failed = []
    screen = None
    try:
        old_standin = build_standin(OLD, work / "standin-old.exe")
        if args.setup:
            setup, staged_exe = args.setup.resolve(), None
        else:
            stage = args.stage.resolve() if args.stage else stage_standin(
                work / "stage", build_standin(version, work / "standin-new.exe"))
            setup = makensis(stage, version, work / f"Tunvora-{version}-windows-x86_64-setup.exe")
            staged_exe = stage / "tunvora.exe"
        old_setup = makensis(stage_standin(work / "old-stage", old_standin), OLD, work / f"Tunvora-{OLD}-setup.exe")

        t = Case(Prefix(work), work, setup, version, staged_exe, old_setup, old_standin)
        for case in CASES:
            if args.only and case.__name__ not in args.only:
                continue
            t.reset()
            try:
                case(t)
                print(f"PASS {case.__name__}")
            except Failure as e:
                failed.append(case.__name__)
                print(f"FAIL {case.__name__}: {e}")
            sys.stdout.flush()
        t.reset()

        if args.screenshots:
            screen = Screen()
            t = Case(Prefix(work / "shots", screen.display), work, setup, version, staged_exe, old_setup,
                     old_standin)
            fonts_for_screenshots(t.p)
            try:
                screenshots(t, screen, args.screenshots.resolve())
                print(f"PASS screenshots: {args.screenshots}")
            except Failure as e:
                failed.append("screenshots")
                screen.save(args.screenshots / "failed.png")
                print(f"FAIL screenshots: {e} (the screen: {args.screenshots / 'failed.png'})")
            t.reset()
    except Failure as e:
        failed.append("setting up")
        print(f"FAIL setting up: {e}")
    except Exception:
        failed.append("error")
        traceback.print_exc()
    finally:
        if screen:
            screen.close()
        if args.keep:
            print(f"kept: {work}")
        else:
            for prefix in (work / "prefix", work / "shots/prefix"):
                if prefix.exists():
                    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(prefix)},
                                   capture_output=True)
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
