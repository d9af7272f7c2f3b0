#!/usr/bin/env python3
"""Load and bad input against the exporter, on loopback, bounded in count and time.

1. 64 concurrent clients for 20 s (wrk), dongle_sim answering each read after 20 ms: no failed
   request; the dongle sees at most one scrape per 3 s window; resident memory grows by less than
   4 MiB; descriptors and threads return to their baseline.
2. Bad HTTP input (junk bytes, a 300 KB header, a 100 KB request line, a negative Content-Length)
   and 20 half-open requests held open: the status page still answers within 2 s, cached
   expositions keep flowing, and the process keeps running; resident memory ends within 6 MiB.

With --tls MAKE_TEST_CERTS the exporter serves TLS with basic auth (a web configuration file,
certificates made by that script), every request above goes through TLS with the password, and
the bad input grows by what only a TLS port sees: plain HTTP, junk where a handshake belongs,
and 20 handshakes left stalled.

Usage: load_test.py EXPORTER DONGLE_SIM [--seconds N] [--tls MAKE_TEST_CERTS]
"""
import base64
import argparse
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

FAILURES = []
PASSED = [0]

# Set in TLS mode: the client context (trusting the test CA) and the Authorization header.
TLS = {"context": None, "auth": None}
USER, PASSWORD = "prometheus", "load-test-password"
# bcrypt (cost 10) of PASSWORD: test-only.
PASSWORD_HASH = "$2b$10$DMPR8XJGp7wUDjs0UbQETOBmyv8S0lrHGcfN1WOILxbBwi.eOA7qe"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if ok:
        PASSED[0] += 1
    else:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.02)
    return False


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
    return rss, len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def get(port, path="/metrics", timeout=10):
    if TLS["context"]:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=TLS["context"])
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path, headers={"Authorization": TLS["auth"]} if TLS["auth"] else {})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def connect(port, timeout=5, tls=True):
    """A connection to the exporter, through TLS in TLS mode unless tls is False."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if TLS["context"] and tls:
        s = TLS["context"].wrap_socket(s, server_hostname="127.0.0.1")
    return s


def raw(port, data, timeout=5, tls=True):
    """Sends raw bytes and returns what came back before the server closed or the time-out."""
    with connect(port, timeout, tls) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        out = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
        except OSError:
            pass
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exporter")
    ap.add_argument("dongle_sim")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--tls", metavar="MAKE_TEST_CERTS")
    args = ap.parse_args()
    work = tempfile.TemporaryDirectory()
    extra = []
    scheme = "http"
    if args.tls:
        certs = os.path.join(work.name, "certs")
        subprocess.run([args.tls, certs], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        config = os.path.join(work.name, "web.yml")
        with open(config, "w") as f:
            f.write("tls_server_config:\n  cert_file: certs/server.crt\n  key_file: certs/server.key\n"
                    f"basic_auth_users:\n  {USER}: '{PASSWORD_HASH}'\n")
        TLS["context"] = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
        TLS["auth"] = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        extra = ["-web.config.file", config]
        scheme = "https"

    sim_port, http_port = free_port(), free_port()
    sim_log = tempfile.TemporaryFile()
    procs = []
    try:
        sim = subprocess.Popen([args.dongle_sim, "-listen", f"127.0.0.1:{sim_port}", "-fault", "delay=20:all"],
                               stderr=sim_log)
        procs.append(sim)
        if not wait_port(sim_port):
            sys.exit("dongle_sim did not start")
        exp = subprocess.Popen([args.exporter, "-http-addr", f"127.0.0.1:{http_port}",
                                "-inverter-addrs", f"127.0.0.1:{sim_port}", *extra], stderr=subprocess.PIPE)
        procs.append(exp)
        if not wait_port(http_port):
            sys.exit("the exporter did not start")

        status, _ = get(http_port)
        check(status == 200, "first scrape")
        time.sleep(0.5)
        rss0, fds0, threads0 = usage(exp.pid)
        print(f"     baseline: rss={rss0 / 1048576:.2f} MiB fds={fds0} threads={threads0}")

        # 1. Load.
        sim_log.seek(0)
        conns_before = sim_log.read().count(b"accepted from")
        t0 = time.monotonic()
        auth = ["-H", "Authorization: " + TLS["auth"]] if TLS["auth"] else []
        wrk = subprocess.run(["wrk", "-t4", "-c64", f"-d{args.seconds}s", "--timeout", "10s", *auth,
                              f"{scheme}://127.0.0.1:{http_port}/metrics"], capture_output=True, text=True,
                             timeout=args.seconds + 30)
        elapsed = time.monotonic() - t0
        print("     " + wrk.stdout.replace("\n", "\n     "))
        m = re.search(r"(\d+) requests in", wrk.stdout)
        requests = int(m.group(1)) if m else 0
        check(requests > 0, f"wrk made {requests} requests")
        check("Socket errors" not in wrk.stdout, "no socket errors (connect, read, write, timeout)")
        check("Non-2xx" not in wrk.stdout, "no non-2xx responses")
        sim_log.seek(0)
        scrapes = sim_log.read().count(b"accepted from") - conns_before
        windows = int(elapsed // 3) + 1
        check(1 <= scrapes <= windows, f"{scrapes} scrapes in {elapsed:.1f} s: at most one per 3 s window ({windows})")

        rss1, _, _ = usage(exp.pid)
        # Over TLS each of the 64 busy connections also holds its OpenSSL session and record
        # buffers (about 45 KB), spread over the threads' malloc arenas.
        bound = 8 if args.tls else 4
        check(rss1 - rss0 < bound * 1048576,
              f"resident memory grew {(rss1 - rss0) / 1048576:.2f} MiB (< {bound} MiB)")
        end = time.monotonic() + 10  # keep-alive connections close after 5 s idle
        while True:
            _, fds1, threads1 = usage(exp.pid)
            if (fds1 <= fds0 and threads1 <= threads0) or time.monotonic() > end:
                break
            time.sleep(0.1)
        check(fds1 <= fds0, f"descriptors back to baseline ({fds1} <= {fds0})")
        check(threads1 <= threads0, f"threads back to baseline ({threads1} <= {threads0})")

        # 2. Bad input.
        out = raw(http_port, os.urandom(4096) + b"\r\n\r\n")
        check(exp.poll() is None, f"junk bytes: answered {out[:12]!r}, still running")
        out = raw(http_port, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 300_000 + b"\r\n\r\n")
        check(exp.poll() is None, f"300 KB header: answered {out[:12]!r}, still running")
        out = raw(http_port, b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        check(exp.poll() is None and out.startswith(b"HTTP/1.1 4"), f"100 KB request line: answered {out[:12]!r}")
        out = raw(http_port, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\nhello")
        check(exp.poll() is None and out.startswith(b"HTTP/1.1 "), f"negative Content-Length: answered {out[:12]!r}")

        rss_before, _, _ = usage(exp.pid)
        with connect(http_port) as s:
            try:
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n")
                for _ in range(160):  # 10 MiB of body
                    s.sendall(b"z" * 65536)
            except OSError:
                pass
        time.sleep(0.2)
        rss_after, _, _ = usage(exp.pid)
        check(exp.poll() is None and rss_after - rss_before < 4 * 1048576,
              f"a 1 GB body announced, 10 MiB sent: resident memory grew {(rss_after - rss_before) / 1048576:.2f} MiB")

        if args.tls:
            out = raw(http_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", tls=False)
            check(exp.poll() is None and out.startswith(b"HTTP/1.0 400 "), f"plain HTTP to the TLS port: answered {out[:12]!r}")
            out = raw(http_port, b"\x00" + os.urandom(4096), tls=False)  # not a letter: not taken for HTTP
            check(exp.poll() is None and out == b"", f"junk where a handshake belongs: closed, answered {out[:12]!r}")
            out = raw(http_port, b"\x16\x03\x01\xff\xff" + os.urandom(3000), tls=False)
            check(exp.poll() is None, f"a handshake record of junk: answered {out[:12]!r}, still running")

        half_open = []
        for _ in range(20):
            s = connect(http_port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # never finished
            half_open.append(s)
        if args.tls:
            for i in range(20):
                s = socket.create_connection(("127.0.0.1", http_port), timeout=5)
                if i % 2:
                    s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # a ClientHello cut short
                half_open.append(s)
        time.sleep(0.2)
        t = time.monotonic()
        status, body = get(http_port, "/", timeout=2)
        took = time.monotonic() - t
        check(status == 200 and body.startswith(b"current time: ") and took < 2,
              f"status page with {len(half_open)} half-open requests and handshakes: {status} in {took * 1000:.1f} ms")
        good = 0
        for _ in range(50):
            status, body = get(http_port, timeout=5)
            good += status == 200 and b"sungrow_scraper_scrapes_total" in body
        check(good == 50, f"expositions while they are held: {good}/50")
        if args.tls:
            # The stalled handshakes are closed at the 5 s bound.
            s = half_open[-1]
            t = time.monotonic()
            try:
                got = s.recv(100)
            except OSError:
                got = b""
            took = time.monotonic() - t
            check(got == b"" and took < 6, f"a stalled handshake closed after {took:.1f} s more")
            c = http.client.HTTPSConnection("127.0.0.1", http_port, timeout=5, context=TLS["context"])
            c.request("GET", "/")
            r = c.getresponse()
            check(r.status == 401 and r.getheader("WWW-Authenticate") == "Basic",
                  f"no password: {r.status} {r.getheader('WWW-Authenticate')}")
            c.close()
        for s in half_open:
            s.close()
        check(exp.poll() is None, "the exporter keeps running")
        rss_end, _, _ = usage(exp.pid)
        # TLS loads libssl and libcrypto (about 6 MiB resident of their own, README).
        end_bound = 14 if args.tls else 6
        check(rss_end <= end_bound * 1048576,
              f"resident memory after load and bad input: {rss_end / 1048576:.2f} MiB (<= {end_bound} MiB)")
        exp.send_signal(15)
        _, err = exp.communicate(timeout=5)
        check(b"Scrape error" not in err, "no scrape errors logged")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=5)

    print(f"load: {PASSED[0]} passed, {len(FAILURES)} failed")
    if FAILURES:
        print("FAILED: " + "; ".join(FAILURES))
        sys.exit(1)


if __name__ == "__main__":
    main()
