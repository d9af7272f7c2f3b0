"""Starts the dongle simulator, the exporter and Prometheus on loopback for the tests beside it.

Every process started here is killed when the test ends, however it ends: on the way out of the
`Processes` context, on SIGTERM or SIGINT, and, should the test itself be killed, through the
parent-death signal that each child gets from the kernel.
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5.0, headers=None):
    """(status, body bytes); raises OSError when there is no HTTP answer."""
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_until(what, probe, deadline):
    """Calls probe() until it returns something truthy, or fails the test at the deadline."""
    last_error = None
    while time.monotonic() < deadline:
        try:
            got = probe()
            if got:
                return got
        except OSError as e:
            last_error = e
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


class Processes:
    """Owns the processes a test starts; kills them all, newest first, on exit."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []  # (name, Popen, log path)

    def __enter__(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
        return self

    def __exit__(self, exc_type, exc, tb):
        for _name, p, _log in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        if exc_type is not None:
            self.dump_logs()
        return False

    def start(self, name, argv):
        log = os.path.join(self.workdir, name + ".log")
        with open(log, "wb") as out:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 cwd=self.workdir, preexec_fn=_die_with_parent)
        self.procs.append((name, p, log))
        return p

    def check_running(self, p):
        if p.poll() is not None:
            name = next(n for n, q, _ in self.procs if q is p)
            raise AssertionError(f"{name} exited with status {p.returncode}")

    def dump_logs(self):
        for name, _p, log in self.procs:
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            sys.stderr.write(f"----- {name} log -----\n{text[-6000:]}\n")


def start_dongle_sim(procs, binary, registers, deadline):
    """Starts dongle_sim with a register file on a free loopback port; returns the port."""
    port_file = os.path.join(procs.workdir, "dongle_sim.port")
    p = procs.start("dongle_sim", [binary, "-listen", "127.0.0.1:0", "-port-file", port_file,
                                   "-registers", os.path.abspath(registers)])

    def port():
        procs.check_running(p)
        if os.path.exists(port_file):
            with open(port_file) as f:
                text = f.read()
            # The line is complete once its newline is there.
            return int(text) if text.endswith("\n") else None
        return None

    return wait_until("dongle_sim to listen", port, deadline)


def start_exporter(procs, binary, dongle_port, deadline, extra_args=()):
    """Starts the exporter against the simulator and waits for its status page; returns its port."""
    port = free_port()
    p = procs.start("inverter_exporter", [binary, "-http-addr", f"127.0.0.1:{port}",
                                          "-inverter-addrs", f"127.0.0.1:{dongle_port}", *extra_args])

    def serving():
        procs.check_running(p)
        status, _ = http_get(f"http://127.0.0.1:{port}/", timeout=2)
        return status == 200

    wait_until("the exporter's status page", serving, deadline)
    return port
