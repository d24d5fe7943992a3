#!/usr/bin/python3
"""The self-update as a user meets it: the demo's HTTPS feed offers a signed
release, the real client (a copy "installed" in a folder of its own) shows
"Update available" naming the version, and Install is pressed through AT-SPI.
A tampered signature is refused as not genuine, with the client still running
and its program unchanged; the program just built is swapped in, runs and says
"Updated to"; a release that cannot start is rolled back, and the old program
says so.

usage: update.py BUILD_DIR
Exits 77 when the desktop pieces it needs are missing."""

import filecmp
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import wait_for  # noqa: E402
from journey import Client, check  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OFFERED = "Update available"
FAILED = re.compile(r"Update failed\b.*", re.S)
NOT_GENUINE = re.compile(r"Update failed\b.*not a genuine Tunvora release.*", re.S)


def next_version():
    """A release newer than the build: its next minor version."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        major, minor = re.search(r"^project\(.* VERSION (\d+)\.(\d+)\.", f.read(), re.M).groups()
    return f"v{major}.{int(minor) + 1}.0"


class Process:
    """A program this test did not start (the swap script did), seen through /proc."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            state = "X"
        if state in ("Z", "X"):
            self.returncode = -1
        return self.returncode

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout=None):
        wait_for(f"process {self.pid} to end", lambda: self.poll() is not None, timeout or 30)
        return self.returncode

    def kill(self):
        self.send_signal(9)


def running_from(path):
    """The processes whose program is the file at path."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class Installed:
    """A copy of the build's client in a folder the user owns, as an unpacked release is."""

    def __init__(self, desk, name):
        self.dir = os.path.join(desk.dir, name)
        os.makedirs(self.dir)
        self.program = os.path.join(self.dir, "tunvora")
        shutil.copy2(os.path.join(desk.build, "src", "tunvora"), self.program)
        self.original = os.path.join(desk.dir, name + "-original")
        shutil.copy2(self.program, self.original)

    def unchanged(self):
        return filecmp.cmp(self.program, self.original, shallow=False)

    def leftovers(self):
        return sorted(set(os.listdir(self.dir)) - {"tunvora"})


def offer(desk, asset_body_from, signature, name):
    """The demo again, offering the next version with the given asset and signature."""
    asset = os.path.join(desk.dir, name, "tunvora-linux-amd64")
    os.makedirs(os.path.dirname(asset))
    if isinstance(asset_body_from, bytes):
        with open(asset, "wb") as f:
            f.write(asset_body_from)
        os.chmod(asset, 0o755)
    else:
        shutil.copy2(asset_body_from, asset)
    desk.restart_demo(["--offer-release", next_version(), "--release-asset", asset,
                       "--release-signature", signature])


def accept_offer(client):
    # The check waits 5 s after the start before it asks the feed.
    client.wait(f'the dialog "{OFFERED}"', 40, name=OFFERED)
    client.wait("the offer naming the version", 10, name=re.compile(f"Install version {re.escape(next_version())} now\\?.*", re.S))
    client.desk.screenshot("update-offered")
    client.press("Install")


def refused(desk, signature, run):
    """A signature the client must not accept: "Update failed" as not genuine, nothing changed."""
    app = Installed(desk, f"app-{signature}")
    offer(desk, os.path.join(desk.build, "src", "tunvora"), signature, f"release-{signature}")
    client = Client(desk, run, exe=app.program)
    accept_offer(client)
    client.wait('"Update failed"', 60, name=FAILED)
    client.wait("the refusal's reason", 5, name=NOT_GENUINE)
    desk.screenshot(f"update-refused-{signature}")
    check(client.proc.poll() is None, "the client still runs")
    check(app.unchanged(), "the installed program is unchanged")
    check(app.leftovers() == [], f"nothing beside the program: {app.leftovers()}")
    client.stop()


def installed(desk, run):
    """The program just built, signed: the client ends and the new program runs in its place."""
    app = Installed(desk, "app-good")
    offer(desk, os.path.join(desk.build, "src", "tunvora"), "good", "release-good")
    client = Client(desk, run, exe=app.program)
    old_pid = client.proc.pid
    accept_offer(client)
    wait_for("the client to end for the update", lambda: client.proc.poll() is not None, 60)
    check(client.proc.returncode == 0, f"the client ended cleanly: {client.proc.returncode}")
    pids = wait_for("the new program", lambda: [p for p in running_from(app.program) if p != old_pid], 20)
    new = Client(desk, run + 1, proc=Process(pids[0]))  # its window is on the accessibility bus
    # Confirmed: the script lets go of the old program and removes itself.
    wait_for("the swap to finish", lambda: app.leftovers() == [], 30)
    check(filecmp.cmp(app.program, os.path.join(desk.build, "src", "tunvora"), shallow=False),
          "the new program is the one offered")
    new.wait("the quiet word of the update", 30, name=f"Updated to {next_version()}")
    check(not new.showing(name=re.compile(".*could not start.*", re.S)), "no rollback was reported")
    desk.screenshot("update-installed")
    desk.stop(new.proc)


def rolled_back(desk, run):
    """A signed release that ends at once: the old program is put back, started, and says so."""
    app = Installed(desk, "app-broken")
    offer(desk, b"#!/bin/sh\nexit 1\n", "good", "release-broken")
    client = Client(desk, run, exe=app.program)
    old_pid = client.proc.pid
    accept_offer(client)
    wait_for("the client to end for the update", lambda: client.proc.poll() is not None, 60)
    pids = wait_for("the old program back", lambda: [p for p in running_from(app.program) if p != old_pid], 30)
    back = Client(desk, run + 1, proc=Process(pids[0]))
    back.wait("the rollback notice", 30,
              name=re.compile(f".*update to {re.escape(next_version())} could not start.*restored.*", re.S))
    desk.screenshot("update-rolled-back")
    check(app.unchanged(), "the old program is back, whole")
    wait_for("the swap to finish", lambda: app.leftovers() == [], 30)
    desk.stop(back.proc)


def main():
    def body(desk):
        # English, as the checks read it.
        with open(os.path.join(desk.env["XDG_CONFIG_HOME"], "app.tunvora.tunvora.conf"), "w") as f:
            f.write("[General]\nui.language=en\n")
        run = 1
        for signature in ("other-key", "missing", "truncated"):
            refused(desk, signature, run)
            run += 1
        rolled_back(desk, run)
        installed(desk, run + 2)
    return desktop.run_main(__doc__, ["screenshots", "update"], body,
                            ["demo", "a11y", "xvfb"] + [f"client-{n}" for n in range(1, 8)])


if __name__ == "__main__":
    sys.exit(main())
