#!/usr/bin/python3
"""The Windows program's journey under Wine: tunvora.exe from the release ZIP on
a private Xvfb, against the demo services and v2ray. Wine has no accessibility
bus, so the window is driven with xdotool at its own coordinates and keys, and
checked by what the program does outside (the account store, the credential
store, the registry, pages through its listener, its processes); a screenshot
is saved at each step for a person to look at.

usage: wine_journey.py RELEASE_ZIP LINUX_BUILD_DIR SCREENSHOT_DIR
Exits 77 when a tool it needs is missing."""

import os
import re
import secrets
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

# Where the controls are, in the window's own pixels (a fixed size).
MAIN_SIZE = (300, 600)
LANGUAGE_BUTTON = {"rtl": (272, 27), "ltr": (28, 27)}
ENGLISH_ENTRY = {"rtl": (203, 117)}  # in the language menu opened from the Persian screen
CREATE_ACCOUNT = (149, 574)
SIGN_UP = (150, 451)
RING = (150, 262)
RING_STROKE = (150, 174)  # green once connected (the stroke spans about 164 to 184)
SELECTOR = (20, 100)  # the subscription list's face, left of its text


class WineDesktop(desktop.Desktop):
    """Xvfb, the demo services and v2ray, and a fresh 64-bit Wine prefix."""

    def start(self):
        self._start_x()
        self._start_demo()
        self._start_v2ray()
        self._write_settings()
        self.env.update({"WINEPREFIX": self._path("prefix"), "WINEARCH": "win64", "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="})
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


def blue(rgb):
    return rgb is not None and rgb[2] > 180 and rgb[2] > rgb[0] + 60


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
    wait_for("the signup screen", lambda: blue(desk.pixel(win, (30, SIGN_UP[1]))), 20, 0.3)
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


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    release, build, shots = sys.argv[1:]
    missing = [t for t in ("Xvfb", "v2ray", "wine", "winepath", "xdotool", "import") if not shutil.which(t)]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return desktop.SKIP
    desk = WineDesktop(build, shots)
    try:
        with zipfile.ZipFile(release) as z:
            z.extractall(desk._path("app"))
        exes = [os.path.join(d, f) for d, _, fs in os.walk(desk._path("app")) for f in fs if f == "tunvora.exe"]
        check(len(exes) == 1, f"the release holds one tunvora.exe: {exes}")
        desk.start()
        journey(desk, exes[0])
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
