"""A private desktop for one end-to-end run: Xvfb, a D-Bus session with an
unlocked gnome-keyring, dconf and the accessibility bus, the demo services and
v2ray, all under a fresh home folder. Everything started here is stopped by
close(), including what the bus activated on its own."""

import ctypes
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test

TOOLS = ["Xvfb", "dbus-daemon", "dbus-send", "gnome-keyring-daemon", "gsettings", "import", "v2ray"]
A11Y_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PR_SET_CHILD_SUBREAPER = 36


class Skip(Exception):
    pass


def run_main(doc, screenshots, body, logs):
    """The frame of an AT-SPI end-to-end script: usage, the skip when desktop
    pieces are missing, the desktop around body(desk), and what a failure
    leaves to read (the tails of the named logs and the last screen)."""
    import importlib.util
    import sys
    import traceback
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    missing = missing_tools()
    if importlib.util.find_spec("pyatspi") is None:
        missing.append("pyatspi")
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    started = time.monotonic()
    desk = Desktop(build, os.path.join(build, *screenshots))
    try:
        desk.start()
        body(desk)
    except Exception:
        traceback.print_exc()
        for name in logs:
            text = desk.log(name)
            if text:
                print(f"---- {name} ----\n{text[-4000:]}")
        try:
            print("last screen:", desk.screenshot("failure"))
        except Exception:
            pass
        return 1
    finally:
        desk.close()
    print(f"passed in {time.monotonic() - started:.1f}s")
    return 0


def missing_tools():
    missing = [t for t in TOOLS if not shutil.which(t)]
    if not os.access(A11Y_LAUNCHER, os.X_OK):
        missing.append(A11Y_LAUNCHER)
    return missing


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(what, check, timeout, interval=0.1):
    """Polls check() until it returns something true; that value is returned."""
    end = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < end:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # a widget may vanish while it is being read
            last_error = e
        time.sleep(interval)
    raise TimeoutError(f"timed out after {timeout}s waiting for {what}" +
                       (f" (last error: {last_error!r})" if last_error else ""))


def instance_port(key):
    """The loopback port the client's single-instance guard derives from its key (FNV-1a)."""
    h = 2166136261
    for c in key.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return 30000 + h % 20000


def free_instance_key():
    for _ in range(100):
        key = secrets.token_hex(16)
        if not port_open(instance_port(key)):
            return key
    raise RuntimeError("no free single-instance port")


class Desktop:
    def __init__(self, build, screenshots):
        self.build = build
        self.screenshots = screenshots
        self.procs = []  # (name, Popen), stopped in reverse order
        self.dir = tempfile.mkdtemp(prefix="tunvora-e2e-")
        self.shot = 0
        os.makedirs(screenshots, exist_ok=True)
        for old in os.listdir(screenshots):
            if old.startswith("e2e-") and old.endswith(".png"):
                os.remove(os.path.join(screenshots, old))
        # Whatever the bus or the client leave behind is re-parented to us, so close() finds it.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.env = self._environment()

    # ---- set-up ----

    def _path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _environment(self):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
                             "XDG_SESSION_TYPE", "SESSION_MANAGER", "AT_SPI_BUS_ADDRESS", "TUNVORA_SETTINGS")}
        dirs = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache",
                "XDG_STATE_HOME": "state", "XDG_RUNTIME_DIR": "run", "TMPDIR": "tmp"}
        for var, sub in dirs.items():
            os.makedirs(self._path(sub), mode=0o700)
            env[var] = self._path(sub)
        # A sing-box on PATH would win over the core the client carries.
        env["PATH"] = os.pathsep.join(d for d in env.get("PATH", "/usr/bin:/bin").split(os.pathsep)
                                      if d and not os.path.exists(os.path.join(d, "sing-box")))
        env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                    "GSETTINGS_BACKEND": "dconf", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "0"})
        return env

    def _start(self, name, args, **kw):
        log = open(self._path(name + ".log"), "wb")
        p = subprocess.Popen(args, env=self.env, stdout=kw.pop("stdout", log), stderr=log,
                             stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append((name, p))
        return p

    def log(self, name):
        try:
            with open(self._path(name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def _bus_has(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           env=self.env, capture_output=True, text=True)
        return "boolean true" in r.stdout

    def start(self):
        self._start_x()
        self._start_bus()
        self._start_keyring()
        self._start_a11y()
        self._start_demo()
        self._start_v2ray()
        self._write_settings()
        os.environ.update({k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})

    def _start_x(self):
        r, w = os.pipe()
        self._start("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,))
        os.close(w)
        # The number and its newline come in two writes: read both before closing the pipe.
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n") and select.select([r], [], [], max(0, end - time.monotonic()))[0]:
            chunk = os.read(r, 32)
            if not chunk:
                break
            number += chunk
        os.close(r)
        number = number.decode().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display: " + self.log("xvfb"))
        self.env["DISPLAY"] = ":" + number

    def _start_bus(self):
        # The standard session bus, so that dconf is activated on demand in this environment.
        p = self._start("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                        stdout=subprocess.PIPE)
        address = p.stdout.readline().decode().strip()
        if not address.startswith("unix:"):
            raise RuntimeError("dbus-daemon gave no address: " + self.log("dbus"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_keyring(self):
        # Started unlocked before anyone asks: an activated one would want a prompt.
        p = self._start("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                        stdin=subprocess.PIPE)
        p.stdin.write(b"e2e-password")
        p.stdin.close()
        wait_for("the keyring on the bus", lambda: self._bus_has("org.freedesktop.secrets"), 20, 0.05)

    def _start_a11y(self):
        self._start("a11y", [A11Y_LAUNCHER, "--launch-immediately"])
        wait_for("the accessibility bus", lambda: self._bus_has("org.a11y.Bus"), 20, 0.05)

    def _start_demo(self, args=()):
        demo = os.path.join(self.build, "tools", "demo", "tunvora-demo")
        self.demo_runs = getattr(self, "demo_runs", 0) + 1
        folder = self._path("demo" if self.demo_runs == 1 else f"demo-{self.demo_runs}")
        p = self._start("demo", [demo, "--dir", folder, *args], stdout=subprocess.PIPE)
        self.demo = p
        self.demo_lines = []
        while True:
            line = p.stdout.readline().decode()
            if not line:
                raise RuntimeError("tunvora-demo ended: " + "".join(self.demo_lines) + self.log("demo"))
            self.demo_lines.append(line)
            if "its authority" in line:
                # The release feed's authority, trusted by the clients started here.
                self.env["SSL_CERT_FILE"] = line.split()[3]
            if "settings file" in line:
                self.demo_settings = line.split()[-1]
                break
        p.stdout.close()

    def restart_demo(self, args):
        """The demo again with other options (a new folder: new accounts, a new release key)."""
        self.stop(self.demo)
        self.procs = [(n, p) for n, p in self.procs if p is not self.demo]
        self._start_demo(args)
        self._write_settings()

    def _start_v2ray(self):
        # The demo's server with an access log, which shows what really went through it.
        with open(self._path("demo", "v2ray.json")) as f:
            config = json.load(f)
        config["log"] = {"access": self._path("v2ray-access.log"), "loglevel": "warning"}
        with open(self._path("v2ray.json"), "w") as f:
            json.dump(config, f)
        self._start("v2ray", ["v2ray", "-config", self._path("v2ray.json")])
        line = next(l for l in self.demo_lines if "v2ray config" in l)
        for port in map(int, re.findall(r"(\d+)[,)]", line)):
            wait_for(f"v2ray on port {port}", lambda: port_open(port), 20)

    def _write_settings(self):
        # The demo's file plus what keeps this run apart: its own instance key, no Discord.
        with open(self.demo_settings) as f:
            text = f.read()
        self.settings = self._path("tunvora.ini")
        with open(self.settings, "w") as f:
            f.write(text + f"[app]\ninstance_key = {free_instance_key()}\n[discord]\nclient_id = 0\n")
        self.env["TUNVORA_SETTINGS"] = self.settings

    # ---- the client ----

    def start_client(self, run, exe=None):
        exe = exe or os.path.join(self.build, "src", "tunvora")
        return self._start(f"client-{run}", [exe])

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    # ---- what the test looks at ----

    def gsettings(self, schema, key):
        r = subprocess.run(["gsettings", "get", schema, key], env=self.env, capture_output=True, text=True,
                           timeout=10)
        return r.stdout.strip()

    def screenshot(self, name):
        """The screen once it has settled: a fade under way changes every pixel of the
        window from one frame to the next, a blinking caret only a few."""
        self.shot += 1
        path = os.path.join(self.screenshots, f"e2e-{self.shot:02d}-{name}.png")
        previous = path + ".previous.png"
        grab = lambda to: subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root", to],
                                         env=self.env, check=True, timeout=20, capture_output=True)
        grab(path)
        for _ in range(20):
            os.replace(path, previous)
            grab(path)
            diff = subprocess.run(["compare", "-metric", "AE", path, previous, "null:"], capture_output=True,
                                  text=True, timeout=20)
            try:
                if float(diff.stderr.split()[0]) < 500:
                    break
            except (ValueError, IndexError):
                break
        if os.path.exists(previous):
            os.remove(previous)
        return path

    def v2ray_access(self):
        try:
            with open(self._path("v2ray-access.log")) as f:
                return f.read()
        except OSError:
            return ""

    # ---- tear-down ----

    def _descendants(self):
        me = os.getpid()
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
        found, frontier = set(), {me}
        while frontier:
            frontier = {pid for pid, ppid in parents.items() if ppid in frontier and pid not in found}
            found |= frontier
        return found

    def close(self):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        end = time.monotonic() + 5
        for _, p in reversed(self.procs):
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # What the bus activated and what outlived its parent.
        for _ in range(50):
            rest = self._descendants()
            if not rest:
                break
            for pid in rest:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for pid in rest:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
            time.sleep(0.05)
        shutil.rmtree(self.dir, ignore_errors=True)
