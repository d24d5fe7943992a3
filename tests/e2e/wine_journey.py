#!/usr/bin/python3
"""The Windows program's journey under Wine, from its setup to its uninstall, on
a private Xvfb, against the demo services and v2ray: an older release is set up
from the release ZIP's files, the user signs up and connects with the installed
tunvora.exe, the release's own setup upgrades it while it runs, and its
uninstaller ends it while connected, twice (keeping, then removing, the user's
data). Wine has no accessibility bus, so the window is driven with xdotool at
its own coordinates and keys, and checked by what the program does outside (the
account store, the credential store, the registry, pages through its listener,
its processes, the files); a screenshot is saved at each step for a person to
look at. With CA.pem, every executable of the release must carry an
Authenticode signature that chains to it.

usage: wine_journey.py RELEASE_ZIP SETUP_EXE LINUX_BUILD_DIR SCREENSHOT_DIR [CA.pem]
Exits 77 when a tool it needs is missing."""

import os
import re
import secrets
import glob
import shutil
import sqlite3
import subprocess
import sys
import time
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402
from journey import PAGE, Failure, PageServer, check, fetch_through  # noqa: E402

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CREDENTIALS = r"HKCU\Software\Wine\Credential Manager"
SAVED_PROXY = "saved.example:3128"  # what the user had before: back after disconnecting
CORE = r"sing-box-[0-9a-f]+\.exe"  # the core as the program unpacks it, its digest in the name
PROGRAM = "tunvora\\.exe"
INSTALLED = r"C:\Program Files\Tunvora\tunvora.exe"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tunvora"
SETTINGS_KEY = r"HKCU\Software\app.tunvora.tunvora\OrganizationDefaults"
START_MENU = ("Microsoft", "Windows", "Start Menu", "Programs")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OLD = "1.0.0"  # the release the upgrade starts from: the same files under an older version

# Where the controls are, in the window's own pixels (a fixed size).
MAIN_SIZE = (300, 600)
LANGUAGE_BUTTON = {"rtl": (272, 27), "ltr": (28, 27)}
ENGLISH_ENTRY = {"rtl": (203, 117)}  # in the language menu opened from the Persian screen
CREATE_ACCOUNT = (149, 574)
SIGN_UP = (150, 451)
RING = (150, 262)
RING_STROKE = (150, 163)  # green once connected (the stroke spans about 153 to 173)
SELECTOR = (20, 100)  # the subscription list's face, left of its text


class WineDesktop(desktop.Desktop):
    """Xvfb, the demo services and v2ray, and a fresh 64-bit Wine prefix."""

    def start(self):
        self._start_x()
        self._start_demo()
        self._start_v2ray()
        self._write_settings()
        self.env.update({"WINEPREFIX": self._path("prefix"), "WINEARCH": "win64", "WINEDEBUG": "-all",
                         # No Linux menu entries for the shortcuts: Wine's own records of them
                         # would stay in the registry after our uninstall.
                         "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"})
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=300, check=True)
        self.wineserver("-w")
        self.env["TUNVORA_SETTINGS"] = self.winepath(self.settings)

    def wineserver(self, *args):
        tool = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        subprocess.run([tool, *args], env=self.env, capture_output=True, timeout=120)

    def winepath(self, path):
        r = subprocess.run(["winepath", "-w", path], env=self.env, capture_output=True, text=True, timeout=60)
        return r.stdout.strip()

    def reg(self, *args):
        r = subprocess.run(["wine", "reg", *args], env=self.env, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(errors="replace")

    def reg_value(self, key, name):
        """The value's data as reg prints it, or None when it is not there."""
        rc, out = self.reg("query", key, "/v", name)
        if rc != 0:
            return None
        m = re.search(rf"^\s*{re.escape(name)}\s+REG_\w+\s+(.*?)\r?$", out, re.M)
        return m[1] if m else None

    def wine(self, *args, timeout=180):
        return subprocess.run(["wine", *map(str, args)], env=self.env, capture_output=True, timeout=timeout)

    def drive_c(self, *parts):
        return os.path.join(self._path("prefix"), "drive_c", *parts)

    def profile(self, *parts):
        """A path in the one user's profile of the prefix."""
        users = [u for u in glob.glob(self.drive_c("users", "*")) if os.path.isdir(os.path.join(u, "AppData", "Local"))
                 and os.path.basename(u) != "Public"]
        check(len(users) == 1, f"one user's profile in the prefix: {users}")
        return os.path.join(users[0], *parts)

    def registry_mentions(self, word):
        """The registry keys, and the values, of both hives that mention word."""
        found = []
        for hive in (r"HKLM\Software", r"HKCU\Software"):
            out = os.path.join(self._path(), "export.reg")
            r = self.wine("reg", "export", hive, self.winepath(out), "/y", "/reg:64")
            check(r.returncode == 0, f"reg export {hive}: {r.stderr.decode(errors='replace')}")
            with open(out, "rb") as f:
                text = f.read().decode("utf-16", errors="replace")
            os.unlink(out)
            key = None
            for line in text.splitlines():
                if line.startswith("["):
                    key = line.strip("[]\r")
                    if word.lower() in key.lower():
                        found.append(key)
                elif word.lower() in line.lower() and key and word.lower() not in key.lower():
                    found.append(f"{key}: {line.split('=')[0]}")
        return found

    def start_exe(self, run, exe):
        return self._start(f"client-{run}", ["wine", exe])

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout.strip()

    def windows(self, name):
        """(id, x, y, width, height) of each visible window called name."""
        found = []
        for w in self.xdotool("search", "--onlyvisible", "--name", f"^{name}$").split():
            out = self.xdotool("getwindowgeometry", "--shell", w)
            g = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            if "X" in g:
                found.append((w, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])))
        return found

    def window(self, name):
        found = self.windows(name)
        return found[0][0] if found else None

    def origin(self, name, size=None):
        """Where the window called name (of that size) is on the screen, looked
        up afresh each time: Qt may replace a window's native one, and its
        popups carry the program's title too."""
        def lookup():
            for _, x, y, w, h in self.windows(name):
                if size is None or (w, h) == size:
                    return (x, y)
            return None
        return wait_for(f"the {name} window", lookup, 30, 0.2)

    def click(self, name, point, button=1):
        x, y = self.origin(name, MAIN_SIZE if name == "Tunvora" else None)
        self.xdotool("mousemove", str(x + point[0]), str(y + point[1]), "click", str(button))
        time.sleep(0.5)

    def keys(self, text):
        self.xdotool("type", "--delay", "40", text)

    def key(self, *names):
        for n in names:
            self.xdotool("key", n)
            time.sleep(0.15)

    def pixel(self, name, point):
        """The (r, g, b) of one pixel of the window called name."""
        x, y = self.origin(name, MAIN_SIZE if name == "Tunvora" else None)
        x, y = x + point[0], y + point[1]
        # From the root window: import waits on a Wine window of its own.
        r = subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root", "-crop",
                            f"1x1+{x}+{y}", "txt:-"], env=self.env, capture_output=True, text=True, timeout=20)
        # "# ImageMagick pixel enumeration: 1,1,<max>,srgb" then "0,0: (r,g,b...": scaled to 0..255.
        top = re.search(r"enumeration: \d+,\d+,(\d+),", r.stdout)
        m = re.search(r"\((\d+),(\d+),(\d+)", r.stdout)
        if not top or not m:
            return None
        return tuple(round(int(v) * 255 / int(top[1])) for v in m.groups())

    def wine_processes(self, pattern, names=False):
        """Process ids of the Windows programs whose file name matches pattern
        (Wine runs each as a Linux process, its Windows path first)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if args and re.search(rb"(^|[\\/])" + pattern.encode() + rb"$", args[0], re.I):
                found.append(args[0].decode(errors="replace") if names else int(pid))
        return found

    def close(self):
        self.wineserver("-k")
        super().close()


def green(rgb):
    return rgb is not None and rgb[1] > 180 and rgb[1] > rgb[0] + 60


def grey(rgb):
    return rgb is not None and 40 < rgb[0] < 120 and max(rgb) - min(rgb) < 12


def greenish(rgb):
    """The accent green, also as dimmed on a button that waits for its form."""
    return rgb is not None and rgb[1] > 100 and rgb[1] > rgb[0] + 40 and rgb[1] > rgb[2] + 20


def journey(desk, exe):
    page = PageServer()
    desk.reg("add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", SAVED_PROXY, "/f")
    desk.reg("add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")

    # The first start: the Persian login screen, right to left.
    client = desk.start_exe(1, exe)
    wait_for("the Tunvora window", lambda: desk.window("Tunvora"), 90, 0.5)
    desk.origin("Tunvora", MAIN_SIZE)
    win = "Tunvora"
    wait_for("the login button drawn", lambda: green(desk.pixel(win, (30, 420))), 30, 0.3)
    check(desk.pixel(win, LANGUAGE_BUTTON["rtl"]) != desk.pixel(win, LANGUAGE_BUTTON["ltr"]),
          "the language button sits on the right in Persian")
    desk.screenshot("fa-login")

    # English from the language menu: the layout turns left to right.
    desk.click(win, LANGUAGE_BUTTON["rtl"])
    desk.screenshot("fa-language-menu")
    desk.click(win, ENGLISH_ENTRY["rtl"])
    wait_for("the left-to-right layout", lambda: desk.pixel(win, LANGUAGE_BUTTON["ltr"]) != desk.pixel(
        win, LANGUAGE_BUTTON["rtl"]) and desk.pixel(win, LANGUAGE_BUTTON["rtl"]) == desk.pixel(win, (272, 80)), 20)
    desk.screenshot("en-login")

    # Sign up: the demo's account store has the user, Wine's credential store the token.
    user, password = "wine" + secrets.token_hex(4), "Secret" + secrets.token_hex(4)
    desk.click(win, CREATE_ACCOUNT)
    wait_for("the signup screen", lambda: greenish(desk.pixel(win, (30, SIGN_UP[1]))), 20, 0.3)
    desk.keys(user)
    desk.key("Tab")
    desk.keys(password)
    desk.key("Tab")
    desk.keys(password)
    desk.screenshot("en-signup")
    desk.click(win, SIGN_UP)
    wait_for("the account in the demo's store", lambda: account_exists(desk, user), 30, 0.3)
    wait_for("the token in Wine's credential store", lambda: "Tunvora:authToken" in desk.reg("query", CREDENTIALS)[1],
             30, 0.5)
    wait_for("the dashboard's subscription list", lambda: grey(desk.pixel(win, SELECTOR)), 30, 0.3)
    time.sleep(2)  # the subscriptions and badges fill in
    desk.screenshot("en-dashboard")

    # A second start hands over to the first and ends.
    second = desk.start_exe(2, exe)
    try:
        second.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("a second tunvora.exe did not end while the first runs")
    check(client.poll() is None, "the first tunvora.exe still runs after the second start")

    # Connect in proxy mode: the registry points at the listener, a page comes through v2ray.
    desk.click(win, RING)
    server = wait_for("the system proxy in the registry", lambda: (
        desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x1" and
        desk.reg_value(INTERNET_SETTINGS, "ProxyOverride") and
        desk.reg_value(INTERNET_SETTINGS, "ProxyServer")), 60, 0.5)
    m = re.fullmatch(r"http=127\.0\.0\.1:(\d+);https=127\.0\.0\.1:(\d+)", server or "")
    check(m is not None and m[1] == m[2], f"ProxyServer names the HTTP listener: {server!r}")
    check(desk.wine_processes(CORE), "the unpacked core runs")
    check(not [w for w in desk.xdotool("search", "--onlyvisible", "--name", ".").split()
               if "sing-box" in desk.xdotool("getwindowname", w)], "the core shows no window")
    wait_for("the ring turned green", lambda: green(desk.pixel(win, RING_STROKE)), 60, 0.3)
    desk.screenshot("en-connected")
    check(fetch_through(int(m[1]), page.url) == PAGE, "the page comes through the tunnel whole")
    wait_for("v2ray to carry the page", lambda: page.url.split("/")[2] in desk.v2ray_access(), 10)

    # Disconnect on the ring: the saved values come back, the core ends.
    desk.click(win, RING)
    wait_for("the saved proxy values back", lambda: desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x0" and
             desk.reg_value(INTERNET_SETTINGS, "ProxyServer") == SAVED_PROXY, 60, 0.5)
    wait_for("the core to end", lambda: not desk.wine_processes(CORE), 30, 0.3)
    desk.screenshot("en-disconnected")

    # Connect again and quit from the tray: both processes end, the registry is put back.
    desk.click(win, RING)
    wait_for("the system proxy again", lambda: desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x1", 60, 0.5)
    check(desk.wine_processes(CORE), "the core runs again")
    wait_for("the ring turned green", lambda: green(desk.pixel(win, RING_STROKE)), 60, 0.3)
    menu = open_tray_menu(desk)
    desk.screenshot("en-tray-menu")
    _, x, y, w, h = menu
    desk.xdotool("mousemove", str(x + w // 2), str(y + h - 14), "sleep", "0.3", "click", "1")  # the last entry: Quit
    try:
        client.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("tunvora.exe did not end on the tray's Quit")
    wait_for("the core to end with the program", lambda: not desk.wine_processes(CORE), 30, 0.3)
    check(desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x0", "no system proxy left after Quit")
    check(desk.reg_value(INTERNET_SETTINGS, "ProxyServer") == SAVED_PROXY, "the saved ProxyServer after Quit")
    page.close()


def program_dir(desk, *parts):
    return desk.drive_c("Program Files", "Tunvora", *parts)


def install(desk, setup, version):
    """A silent install: the program, its uninstaller, the shortcut and the
    Uninstall entry (the entry's every value: tests/windows/installer)."""
    r = desk.wine(setup, "/S", timeout=240)
    check(r.returncode == 0, f"{os.path.basename(setup)} /S exited {r.returncode}")
    for name in ("tunvora.exe", "Uninstall.exe", "NOTICE.txt"):
        check(os.path.isfile(program_dir(desk, name)), f"{name} in Program Files")
    check(os.path.isfile(desk.drive_c("ProgramData", *START_MENU, "Tunvora.lnk")), "the Start-menu shortcut")
    check(desk.reg_value(UNINSTALL_KEY, "DisplayVersion") == version, f"the Uninstall entry names {version}")


def token_stored(desk):
    return "Tunvora:authToken" in desk.reg("query", CREDENTIALS)[1]


def start_signed_in(desk, run):
    """The installed program started again: straight to the dashboard, in English."""
    client = desk.start_exe(run, INSTALLED)
    wait_for("the Tunvora window", lambda: desk.window("Tunvora"), 90, 0.5)
    wait_for("the dashboard without a sign-in", lambda: grey(desk.pixel("Tunvora", SELECTOR)), 60, 0.3)
    time.sleep(2)  # the subscriptions and badges fill in
    return client


def upgrade(desk, setup, version):
    """The release's setup run over the older one while it runs signed in: the
    program ends (through its quit event), the files are replaced, and the token
    and settings are still there for the new one, which starts signed in."""
    client = start_signed_in(desk, 3)
    settings = desk.reg("query", SETTINGS_KEY)[1]
    check("language" in settings.lower(), f"the chosen language among the settings:\n{settings}")
    desk.screenshot("upgrade-running")
    install(desk, setup, version)
    try:
        client.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("the running tunvora.exe did not end for the upgrade")
    check(not desk.wine_processes(CORE), "the core ended with the program")
    check(token_stored(desk), "the token kept over the upgrade")
    kept = desk.reg("query", SETTINGS_KEY)[1]
    check(kept == settings, f"the settings kept over the upgrade:\n{settings}\nnow:\n{kept}")
    client = start_signed_in(desk, 4)
    desk.screenshot("upgraded")
    return client


def signatures(desk, ca, setup):
    """The setup, the uninstaller it wrote, the program and the core it unpacked
    are signed under the test CA."""
    cores = glob.glob(desk.profile("AppData", "Local", "Tunvora", "bin", "sing-box-*.exe"))
    check(len(cores) == 1, f"one unpacked core: {cores}")
    files = [setup, program_dir(desk, "Uninstall.exe"), program_dir(desk, "tunvora.exe"), cores[0]]
    r = subprocess.run(["sh", os.path.join(ROOT, "scripts/release-sign"), "authenticode-verify", ca, *files],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"Authenticode signatures:\n{r.stdout}{r.stderr}")


def uninstall(desk, *args):
    """Uninstall.exe as Windows runs it: it copies itself away and returns at
    once; done when the program folder is gone."""
    r = desk.wine(program_dir(desk, "Uninstall.exe"), "/S", *args)
    check(r.returncode == 0, f"Uninstall.exe /S {' '.join(args)} exited {r.returncode}")
    wait_for("the program folder removed", lambda: not os.path.exists(program_dir(desk)), 120, 0.5)
    wait_for("the Uninstall entry removed", lambda: desk.reg_value(UNINSTALL_KEY, "DisplayName") is None, 30, 0.5)


def nothing_left(desk, user_data_kept):
    """No file of ours in Program Files, either Start menu, the desktop or the
    profile's folders, and no registry key or value of ours but the user's
    settings and token when they are kept."""
    for path in (program_dir(desk), desk.drive_c("ProgramData", *START_MENU, "Tunvora.lnk"),
                 desk.drive_c("users", "Public", "Desktop", "Tunvora.lnk"),
                 desk.profile("AppData", "Roaming", *START_MENU, "Tunvora.lnk"),
                 desk.profile("AppData", "Local", "Tunvora"), desk.profile("AppData", "Roaming", "Tunvora")):
        check(not os.path.exists(path), f"left behind: {path}")
    mentions = desk.registry_mentions("tunvora")
    kept = [m for m in mentions if m.startswith("HKEY_CURRENT_USER\\Software\\app.tunvora.tunvora") or
            (m.startswith("HKEY_CURRENT_USER\\Software\\Wine\\Credential Manager") and "Tunvora:authToken" in m)]
    check(not set(mentions) - set(kept), f"left in the registry: {sorted(set(mentions) - set(kept))}")
    check(bool(kept) == user_data_kept and token_stored(desk) == user_data_kept,
          f"the user's settings and token {'kept' if user_data_kept else 'removed'}: {kept}")


def uninstall_connected(desk, client, setup, version):
    """The uninstaller while the program runs connected in proxy mode: it ends
    the program the orderly way (the user's proxy values come back) and leaves
    nothing but the user's data; run again with /REMOVEUSERDATA, not even that."""
    desk.click("Tunvora", RING)
    wait_for("the system proxy in the registry", lambda: desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x1",
             60, 0.5)
    wait_for("the ring turned green", lambda: green(desk.pixel("Tunvora", RING_STROKE)), 60, 0.3)
    desk.screenshot("uninstall-while-connected")
    uninstall(desk)
    try:
        client.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("the running tunvora.exe did not end for the uninstall")
    check(desk.reg_value(INTERNET_SETTINGS, "ProxyEnable") == "0x0", "no system proxy left after the uninstall")
    check(desk.reg_value(INTERNET_SETTINGS, "ProxyServer") == SAVED_PROXY, "the saved ProxyServer back")
    check(not desk.wine_processes(CORE) and not desk.wine_processes(PROGRAM), "no process of ours left")
    nothing_left(desk, user_data_kept=True)

    install(desk, setup, version)
    uninstall(desk, "/REMOVEUSERDATA")
    nothing_left(desk, user_data_kept=False)


def open_tray_menu(desk):
    """Right-clicks the icon in Wine's system tray until its menu shows; the
    menu's window. A click that lands while the icon's tooltip comes up can be lost."""
    for _ in range(5):
        x, y = desk.origin("Wine System Tray")
        desk.xdotool("mousemove", str(x + 9), str(y + 9), "sleep", "0.3", "click", "3")
        try:
            return wait_for("the tray menu", lambda: next(
                (m for m in desk.windows("Tunvora") if (m[3], m[4]) != MAIN_SIZE and m[2] < 300), None), 5, 0.2)
        except TimeoutError:
            desk.key("Escape")
    raise Failure("the tray icon's menu never opened")


def account_exists(desk, user):
    path = desk._path("demo", "accounts.db")
    if not os.path.exists(path):
        return False
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as db:
        return db.execute("SELECT 1 FROM users WHERE username = ?", (user,)).fetchone() is not None


def older_setup(desk, release, version):
    """A setup of the release's files under an older version, from the packaging's
    own script: the upgrade's starting point."""
    with zipfile.ZipFile(release) as z:
        z.extractall(desk._path("stage"))
    stages = [d for d, _, fs in os.walk(desk._path("stage")) if "tunvora.exe" in fs]
    check(len(stages) == 1, f"the release holds one tunvora.exe: {stages}")
    out = desk._path(f"Tunvora-{version}-setup.exe")
    r = subprocess.run(["makensis", "-V2", f"-DVERSION={version}", f"-DSTAGE={stages[0]}", f"-DOUTFILE={out}",
                        os.path.join(ROOT, "packaging/windows/tunvora.nsi")], capture_output=True, text=True,
                       timeout=300)
    check(r.returncode == 0, f"makensis:\n{r.stdout}{r.stderr}")
    return out


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        return 2
    release, setup, build, shots = sys.argv[1:5]
    ca = sys.argv[5] if len(sys.argv) == 6 else None
    missing = [t for t in ("Xvfb", "v2ray", "wine", "winepath", "xdotool", "import", "makensis") if not shutil.which(t)]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return desktop.SKIP
    version = re.search(r"Tunvora-(.+?)-windows-x86_64-setup\.exe$", setup)
    check(version is not None, f"a setup's name: {setup}")
    desk = WineDesktop(build, shots)
    try:
        old = older_setup(desk, release, OLD)
        desk.start()
        install(desk, old, OLD)
        journey(desk, INSTALLED)
        client = upgrade(desk, os.path.abspath(setup), version[1])
        if ca:
            signatures(desk, ca, setup)
        uninstall_connected(desk, client, os.path.abspath(setup), version[1])
        print("wine journey: passed")
        return 0
    except Exception:
        traceback.print_exc()
        try:
            desk.screenshot("failure")
        except Exception:
            pass
        print("processes: " + "; ".join(desk.wine_processes(".*", names=True)), file=sys.stderr)
        for name, _ in desk.procs:
            if name.startswith("client"):
                print(f"--- {name} ---\n{desk.log(name)[-4000:]}", file=sys.stderr)
        return 1
    finally:
        desk.close()


if __name__ == "__main__":
    sys.exit(main())
