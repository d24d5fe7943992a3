#!/usr/bin/python3
"""The user's whole journey, end to end: the real client against the demo
services, v2ray and its own core, driven from outside through AT-SPI by the
roles and names a screen reader would use.

usage: journey.py BUILD_DIR
Exits 77 when the desktop pieces it needs are missing."""

import http.server
import os
import re
import secrets
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402

# What the screens say, as the user reads it (the client's catalogue).
TEXT = {
    "fa": {"language": "زبان"},
    "ar": {"language": "اللغة"},
    "zh": {"language": "语言"},
    "ru": {"language": "Язык"},
    "en": {
        "language": "Language", "create": "Create account", "username": "Username", "password": "Password",
        "repeat": "Repeat password", "signup": "Sign up", "connect": "Connect", "disconnect": "Disconnect",
        "connected": "Status: Connected", "inactive": "Status: Disconnected", "menu": "Menu", "logout": "Sign out",
        "traffic": "Remaining traffic", "time": "Remaining time", "download": "Download", "days": r"\d+ days",
    },
    "de": {
        "language": "Sprache", "username": "Benutzername", "password": "Passwort", "login": "Anmelden",
        "connect": "Verbinden", "disconnect": "Trennen", "connected": "Status: Verbunden",
        "inactive": "Status: Nicht verbunden", "logout": "Abmelden", "unauthorized": "Benutzername oder Passwort ungültig",
        "traffic": "Verbleibendes Volumen", "time": "Verbleibende Zeit", "download": "Download", "days": r"\d+ Tage",
    },
}
SUBSCRIPTIONS = ["VLESS TCP", "VLESS WS", "VMess WS"]
KEY_TAB, KEY_RETURN, KEY_SPACE = 0xFF09, 0xFF0D, 0x20
PAGE = b"tunvora-e2e " + secrets.token_hex(8).encode() + b"\n" + os.urandom(384 * 1024)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Client:
    """One run of the client and the accessible tree it shows."""

    def __init__(self, desk, run, exe=None, proc=None):
        """The client started here (from exe, or the build's), or one that runs already (proc)."""
        import pyatspi
        self.at = pyatspi
        self.desk = desk
        self.run = run
        self.proc = proc or desk.start_client(run, exe)
        self.app = wait_for("the client on the accessibility bus", self._find_app, 30, 0.2)

    def _find_app(self):
        check(self.proc.poll() is None, f"the client ended early: {self.proc.returncode}")
        root = self.at.Registry.getDesktop(0)
        for i in range(root.childCount):
            a = root.getChildAtIndex(i)
            if a is not None and a.get_process_id() == self.proc.pid and a.childCount > 0:
                return a
        return None

    def showing(self, role=None, name=None, description=None):
        """Every showing node of the role whose name (a text or a compiled pattern) matches."""
        check(self.proc.poll() is None, f"the client ended: {self.proc.returncode}")
        found = []

        def matches(text, want):
            if want is None:
                return True
            return bool(want.fullmatch(text)) if isinstance(want, re.Pattern) else text == want

        def walk(node):
            for i in range(node.childCount):
                c = node.getChildAtIndex(i)
                if c is None or not c.getState().contains(self.at.STATE_SHOWING):
                    continue
                if (role is None or c.getRole() in (role if isinstance(role, tuple) else (role,))) and matches(c.name, name) and \
                        matches(c.description, description):
                    found.append(c)
                walk(c)

        walk(self.app)
        return found

    def wait(self, what, timeout=20, **kw):
        return wait_for(what, lambda: (self.showing(**kw) or [None])[0], timeout)

    def button(self, name, timeout=20):
        return self.wait(f'the button "{name}"', timeout, role=self.at.ROLE_PUSH_BUTTON, name=name)

    def press(self, name, timeout=20):
        self.button(name, timeout).queryAction().doAction(0)

    def type(self, name, text, role):
        entry = self.wait(f'the entry "{name}"', role=role, name=name)
        entry.queryEditableText().setTextContents(text)
        wait_for(f'"{name}" to take the text', lambda: entry.queryText().getText(0, -1) == text
                 or role == self.at.ROLE_PASSWORD_TEXT, 5)

    def choose_language(self, current, code):
        # The menu names each language in its own words.
        own = {"fa": "فارسی", "ar": "العربية", "en": "English", "de": "Deutsch", "ru": "Русский", "zh": "中文"}[code]
        # A popup menu is no child of the application: like a screen reader, follow the event that shows it.
        from gi.repository import GLib
        menus = []

        def shown(event):
            if event.detail1 and event.source.getRole() == self.at.ROLE_POPUP_MENU:
                menus.append(event.source)

        def item():
            while GLib.MainContext.default().iteration(False):
                pass
            for menu in menus:
                for i in range(menu.childCount):
                    if menu.getChildAtIndex(i).name == own:
                        return menu.getChildAtIndex(i)
            return None

        self.at.Registry.registerEventListener(shown, "object:state-changed:showing")
        try:
            self.press(TEXT[current]["language"])
            entry = wait_for(f"the menu item {own}", item, 10, 0.05)
            menu = entry.parent
            entry.queryAction().doAction(0)
        finally:
            self.at.Registry.deregisterEventListener(shown, "object:state-changed:showing")

        def closed():
            try:
                return not menu.getState().contains(self.at.STATE_SHOWING)
            except Exception:
                return True  # gone with the popup

        wait_for("the language menu to close", closed, 10)
        self.button(TEXT[code]["language"])

    def badge(self, title):
        """The text of a dashboard badge (its name is the title, its description the value)."""
        node = self.wait(f'the badge "{title}"', role=self.at.ROLE_LABEL, name=title)
        return node.description

    def subscriptions(self):
        # Its only combo box; on Linux Qt names a combo box by its current text.
        combo = self.wait("the subscription selector", role=self.at.ROLE_COMBO_BOX)
        items = combo.getChildAtIndex(0)
        return [items.getChildAtIndex(i).name for i in range(items.childCount)]

    def status(self, key, lang, timeout=30):
        return self.wait(f'the status "{TEXT[lang][key]}"', timeout, role=self.at.ROLE_LABEL, name=TEXT[lang][key])

    def total(self, lang, at_least, timeout=20):
        """The download total of the traffic panel, once it shows at least so many bytes."""
        def shown():
            for n in self.showing(role=self.at.ROLE_LABEL, description=TEXT[lang]["download"]):
                if parse_bytes(n.name) >= at_least:
                    return n.name
            return None
        return wait_for(f"a download total of at least {at_least} bytes", shown, timeout)

    def unnamed_focusable(self):
        """Every showing node a keyboard can reach that has no role or no name, as "role at path"."""
        bad = []

        def walk(node, path):
            for i in range(node.childCount):
                c = node.getChildAtIndex(i)
                if c is None:
                    continue
                state = c.getState()
                if not state.contains(self.at.STATE_SHOWING):
                    continue
                here = f"{path}/{i}"
                if state.contains(self.at.STATE_FOCUSABLE) and (
                        not (c.name or "").strip() or c.getRole() in (self.at.ROLE_UNKNOWN, self.at.ROLE_INVALID)):
                    bad.append(f"{c.getRoleName()} at {here}")
                walk(c, here)

        walk(self.app, "")
        return bad

    def focused(self):
        """The node that has the keyboard focus, or None."""
        found = self.showing()
        for n in found:
            if n.getState().contains(self.at.STATE_FOCUSED):
                return n
        return None

    def key(self, keysym):
        self.at.Registry.generateKeyboardEvent(keysym, None, self.at.KEY_SYM)

    def keys(self, text):
        self.at.Registry.generateKeyboardEvent(0, text, self.at.KEY_STRING)

    def tab_to(self, name, limit=40):
        """Tabs until the node called name has the focus."""
        for _ in range(limit):
            n = self.focused()
            if n is not None and n.name == name:
                return n
            self.key(KEY_TAB)
            time.sleep(0.15)
        raise Failure(f'Tab never reached "{name}"; the focus is on {self.focused() and self.focused().name!r}')

    def stop(self):
        return self.desk.stop(self.proc)


def parse_bytes(text):
    """The panel's byte format back to a number (rounded down to what it shows); German
    writes a decimal comma."""
    m = re.fullmatch(r"([\d.,]+) (B|KB|MB|GB)", text)
    return float(m[1].replace(",", ".")) * 1024 ** ["B", "KB", "MB", "GB"].index(m[2]) if m else -1


class PageServer:
    """The web page fetched through the tunnel."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/page"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fetch_through(proxy_port, url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{proxy_port}"}))
    with opener.open(url, timeout=15) as r:
        return r.read()


def desktop_proxy(desk):
    """The system proxy as the desktop reports it: mode, HTTP host and port."""
    return (desk.gsettings("org.gnome.system.proxy", "mode"),
            desk.gsettings("org.gnome.system.proxy.http", "host"),
            desk.gsettings("org.gnome.system.proxy.http", "port"))


def restart_into_session(desk, client, number, lang, user):
    """Stops the client and starts it again; the kept token must open the account's dashboard."""
    client.stop()
    client = Client(desk, number)
    wait_for("the subscriptions", lambda: client.subscriptions() == SUBSCRIPTIONS, 30)
    check(client.badge(TEXT[lang]["username"]) == user, "the kept session names the account")
    return client


def journey(desk, page):
    import pyatspi as at
    user, password = "e2e" + secrets.token_hex(4), "Secret" + secrets.token_hex(4)

    # First start: the login screen, in Persian until the user picks English.
    client = Client(desk, 1)
    client.button(TEXT["fa"]["language"])
    desk.screenshot("login")
    client.choose_language("fa", "en")

    # Sign up: the dashboard opens with the new name and the account's subscriptions.
    client.press(TEXT["en"]["create"])
    # The screens switch at the darkest frame of the fade; until then the login entries show.
    client.wait("the signup screen", role=at.ROLE_PASSWORD_TEXT, name=TEXT["en"]["repeat"])
    client.type(TEXT["en"]["username"], user, at.ROLE_TEXT)
    client.type(TEXT["en"]["password"], password, at.ROLE_PASSWORD_TEXT)
    client.type(TEXT["en"]["repeat"], password, at.ROLE_PASSWORD_TEXT)
    desk.screenshot("signup")
    client.press(TEXT["en"]["signup"])
    client.button(TEXT["en"]["connect"], timeout=30)
    check(client.badge(TEXT["en"]["username"]) == user, "the dashboard names the new account")
    wait_for("the new account's subscriptions", lambda: client.subscriptions() == SUBSCRIPTIONS, 30)
    desk.screenshot("signed-up")

    # Next start: the token kept by the signup opens the dashboard, subscriptions and badges filled.
    client = restart_into_session(desk, client, 2, "en", user)
    # Whichever server the latency test found fastest is selected: the unlimited one too.
    wait_for("the badges", lambda: re.fullmatch(r"\d+\.\d\d GiB|Unlimited", client.badge(TEXT["en"]["traffic"])) and
             re.fullmatch(TEXT["en"]["days"] + "|Unlimited", client.badge(TEXT["en"]["time"])), 10)
    desk.screenshot("subscriptions")

    # In every language, everything a keyboard reaches has a role and a name in that language.
    current = "en"
    for lang in ("fa", "ar", "zh", "ru", "de", "en"):
        client.choose_language(current, lang)
        current = lang
        client.press(TEXT[lang]["language"])  # the menu too, while it is open
        time.sleep(0.5)
        client.key(0xFF1B)  # Escape closes it
        unnamed = client.unnamed_focusable()
        check(not unnamed, f"in {lang}, focusable nodes without a name: {unnamed}")
        desk.screenshot(f"a11y-{lang}")

    # Connect in proxy mode: the desktop proxy points at the HTTP listener and a page comes through v2ray.
    check(desktop_proxy(desk)[0] in ("'none'", ""), "no system proxy before connecting")
    client.press(TEXT["en"]["connect"])
    client.status("connected", "en")
    client.button(TEXT["en"]["disconnect"])
    _, host, port = wait_for("the system proxy", lambda: (lambda p: p if p[0] == "'manual'" else None)(
        desktop_proxy(desk)), 15)
    check(host == "'127.0.0.1'", f"the system proxy host is the loopback listener: {host}")
    check(fetch_through(int(port), page.url) == PAGE, "the page comes through the tunnel whole")
    wait_for("v2ray to carry the page", lambda: page.url.split("/")[2] in desk.v2ray_access(), 10)
    client.press(TEXT["en"]["menu"])
    client.total("en", len(PAGE) * 0.99)
    desk.screenshot("connected")

    # A language switch while connected rebuilds the screens and keeps the tunnel.
    client.choose_language("en", "de")
    client.status("connected", "de")
    client.button(TEXT["de"]["disconnect"])
    check(fetch_through(int(port), page.url) == PAGE, "the tunnel still carries pages after the switch")
    client.total("de", 2 * len(PAGE) * 0.99)
    desk.screenshot("connected-de")

    # Disconnect: the desktop proxy is put back and the listener is gone.
    client.press(TEXT["de"]["disconnect"])
    client.status("inactive", "de")
    client.button(TEXT["de"]["connect"])
    wait_for("the system proxy to be put back", lambda: desktop_proxy(desk)[0] == "'none'", 15)
    wait_for("the listener to close", lambda: not desktop.port_open(int(port)), 10)
    desk.screenshot("disconnected")

    # Log out, get the password wrong once, then sign in again.
    client.press(TEXT["de"]["logout"])
    client.type(TEXT["de"]["username"], user, at.ROLE_TEXT)
    client.type(TEXT["de"]["password"], password + "x", at.ROLE_PASSWORD_TEXT)
    client.press(TEXT["de"]["login"])
    client.wait("the refusal", role=at.ROLE_LABEL, name="status", description=TEXT["de"]["unauthorized"])
    desk.screenshot("wrong-password")
    client.type(TEXT["de"]["password"], password, at.ROLE_PASSWORD_TEXT)
    client.press(TEXT["de"]["login"])
    client.button(TEXT["de"]["connect"], timeout=30)
    wait_for("the subscriptions", lambda: client.subscriptions() == SUBSCRIPTIONS, 20)
    check(client.badge(TEXT["de"]["username"]) == user, "the dashboard names the account again")
    desk.screenshot("signed-in")

    # Quit (there is no accessible quit yet) and start again: the token was kept.
    client = restart_into_session(desk, client, 3, "de", user)
    check(not client.showing(role=at.ROLE_PUSH_BUTTON, name=TEXT["de"]["login"]), "no login screen")
    desk.screenshot("restarted")

    # By keyboard alone: connect and disconnect on the round button, log out, sign in.
    # The status line announces its change to the screen reader.
    from gi.repository import GLib
    announced = []

    def renamed(event):
        announced.append(event.source.name if event.source else "")

    at.Registry.registerEventListener(renamed, "object:property-change:accessible-name")
    ring = client.tab_to(TEXT["de"]["connect"])
    client.key(KEY_SPACE)
    client.status("connected", "de")

    def heard():
        while GLib.MainContext.default().iteration(False):
            pass
        return TEXT["de"]["connected"] in announced or None

    wait_for("the connected status to be announced", heard, 10, 0.05)
    at.Registry.deregisterEventListener(renamed, "object:property-change:accessible-name")
    client.tab_to(TEXT["de"]["disconnect"])
    client.key(KEY_SPACE)
    client.status("inactive", "de")
    client.tab_to(TEXT["de"]["logout"])
    client.key(KEY_RETURN)
    client.wait("the login screen", role=at.ROLE_PUSH_BUTTON, name=TEXT["de"]["login"])
    wait_for("the user name entry to take the focus",
             lambda: (client.focused() is not None and client.focused().name == TEXT["de"]["username"]) or None, 10)
    client.keys(user)
    client.key(KEY_TAB)
    client.keys(password)
    client.key(KEY_RETURN)
    client.button(TEXT["de"]["connect"], timeout=30)
    wait_for("the subscriptions", lambda: client.subscriptions() == SUBSCRIPTIONS, 20)
    del ring
    desk.screenshot("keyboard")
    client.stop()


def main():
    def body(desk):
        page = PageServer()
        try:
            journey(desk, page)
        finally:
            page.close()
    return desktop.run_main(__doc__, ["screenshots"], body,
                            ("client-1", "client-2", "client-3", "demo", "v2ray", "keyring", "a11y", "xvfb"))


if __name__ == "__main__":
    sys.exit(main())
