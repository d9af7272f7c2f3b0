#!/usr/bin/python3
"""Real Modbus clients against the exporter's gateway, with dongle_sim behind it, on loopback.

For dongle_sim in framed and in pass-through mode: pymodbus (Debian's python3-pymodbus) reads
every kind of data and writes holding registers and coils; mbpoll reads and writes as a user
would type it; four pymodbus clients read concurrently while /metrics is scraped, and every
answer is right; junk and half requests on the gateway port harm neither the gateway nor
/metrics. The simulator never sees two connections open at once.

Usage: clients_test.py EXPORTER DONGLE_SIM MBPOLL
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from pymodbus.client import ModbusTcpClient

FAILURES = []
FRAMED_KEY = "00000000000000000000000000000001"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, pattern, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.02)
    return None


def get(port, path="/metrics"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode()
    finally:
        c.close()


def client(port):
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    assert c.connect(), "pymodbus could not connect"
    return c


def pymodbus_reads_and_writes(port):
    c = client(port)
    try:
        r = c.read_input_registers(5000, 3, slave=1)
        check(not r.isError() and r.registers == [50, 7, 123], f"pymodbus input registers: {r}")
        r = c.read_holding_registers(40, 3, slave=2)
        check(not r.isError() and r.registers == [40, 41, 42], f"pymodbus holding registers: {r}")
        r = c.read_discrete_inputs(0, 7, slave=1)
        check(not r.isError() and r.bits[:7] == [True, False, False, True, False, False, True],
              f"pymodbus discrete inputs: {r}")
        r = c.write_coils(8, [True, False, True], slave=1)
        check(not r.isError(), f"pymodbus write coils: {r}")
        r = c.read_coils(8, 3, slave=1)
        check(not r.isError() and r.bits[:3] == [True, False, True], f"pymodbus coils: {r}")
        r = c.write_registers(500, [11, 12], slave=1)
        check(not r.isError(), f"pymodbus write registers: {r}")
        r = c.read_holding_registers(500, 2, slave=1)
        check(not r.isError() and r.registers == [11, 12], f"pymodbus written registers: {r}")
        r = c.read_holding_registers(65535, 2, slave=1)
        check(r.isError() and getattr(r, "exception_code", None) == 2,
              f"pymodbus gets the inverter's exception 2: {r}")
    finally:
        c.close()


def mbpoll(binary, port, *args):
    cmd = [binary, "-m", "tcp", "-a", "1", "-p", str(port), *args]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout + p.stderr


def mbpoll_as_a_user(binary, port):
    # Input registers 5001-5003 (mbpoll counts references from 1), once.
    rc, out = mbpoll(binary, port, "-t", "3", "-r", "5001", "-c", "3", "-1", "127.0.0.1")
    check(rc == 0 and re.search(r"\[5001\]:\s+50\n\[5002\]:\s+7\n\[5003\]:\s+123", out) is not None,
          "mbpoll reads input registers" + ("" if rc == 0 else ": " + out))
    rc, out = mbpoll(binary, port, "-t", "4", "-r", "1001", "127.0.0.1", "4321")
    check(rc == 0, "mbpoll writes a holding register" + ("" if rc == 0 else ": " + out))
    rc, out = mbpoll(binary, port, "-t", "4", "-r", "1001", "-c", "2", "-1", "127.0.0.1")
    check(rc == 0 and re.search(r"\[1001\]:\s+4321\n\[1002\]:\s+1001", out) is not None,
          "mbpoll reads the register written" + ("" if rc == 0 else ": " + out))


def concurrent_with_scrapes(gw_port, http_port, seconds=7):
    wrong = []
    stop = time.monotonic() + seconds

    def reader(unit):
        c = client(gw_port)
        n = 0
        try:
            while time.monotonic() < stop:
                r = c.read_input_registers(5000, 3, slave=unit)
                if r.isError() or r.registers != [50, 7, 123]:
                    wrong.append(str(r))
                n += 1
                time.sleep(0.01)
        finally:
            c.close()
        if n == 0:
            wrong.append(f"client {unit} read nothing")

    def scraper():
        while time.monotonic() < stop:
            status, body = get(http_port)
            if status != 200 or "sungrow_inverter_nominal_power 5" not in body:
                wrong.append(f"/metrics: {status}")
            time.sleep(0.5)

    threads = [threading.Thread(target=reader, args=(u,)) for u in (1, 2, 3, 4)]
    threads.append(threading.Thread(target=scraper))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not wrong, f"concurrent clients and scrapes: every answer right ({wrong[:3]})")


def junk_harms_nothing(gw_port, http_port):
    held = []
    for data in (os.urandom(300), b"\x00\x01\x00\x00\x00\x06\x01", b"\x00\x01\x00\x07\x00\x06\x01\x03\x00\x00\x00\x01",
                 b"GET /metrics HTTP/1.1\r\n\r\n", b"\xff" * 9000):
        s = socket.create_connection(("127.0.0.1", gw_port), timeout=5)
        try:
            s.sendall(data)
        except OSError:
            pass
        held.append(s)
    status, _ = get(http_port)
    check(status == 200, "/metrics answers with junk on the gateway port")
    c = client(gw_port)
    r = c.read_input_registers(5000, 1, slave=1)
    c.close()
    check(not r.isError() and r.registers == [50], f"the gateway still answers: {r}")
    for s in held:
        s.close()


def run(exporter, sim, mbpoll_bin, key, tmp):
    regs = os.path.join(tmp, "registers.json")
    with open(regs, "w") as f:
        f.write('{"5001": 50, "5002": 7, "5003": 123}')
    sim_log = os.path.join(tmp, f"sim-{key}.log")
    exp_log = os.path.join(tmp, f"exporter-{key}.log")
    sim_p = subprocess.Popen([sim, "-listen", "127.0.0.1:0", "-key", key, "-registers", regs],
                             stderr=open(sim_log, "w"))
    exp_p = None
    try:
        m = wait_for(sim_log, r"listening on (127\.0\.0\.1:\d+)")
        check(m is not None, f"dongle_sim ({key}) listens")
        if not m:
            return
        http_port, gw_port = free_port(), free_port()
        exp_p = subprocess.Popen([exporter, "-http-addr", f"127.0.0.1:{http_port}", "-inverter-addrs", m.group(1),
                                  "-modbus-gateway", f"127.0.0.1:{gw_port}", "-modbus-gateway-writes"],
                                 stderr=open(exp_log, "w"))
        ok = wait_for(exp_log, r"Modbus gateway listening on 127\.0\.0\.1:%d" % gw_port) is not None
        ok = ok and wait_for(exp_log, r"Listening on") is not None
        check(ok, f"the exporter serves the gateway ({key})")
        if not ok:
            print(open(exp_log).read())
            return
        pymodbus_reads_and_writes(gw_port)
        mbpoll_as_a_user(mbpoll_bin, gw_port)
        concurrent_with_scrapes(gw_port, http_port)
        junk_harms_nothing(gw_port, http_port)
        status, body = get(http_port)
        check(re.search(r'sungrow_gateway_requests_total\{function="4",outcome="ok"\} \d+', body) is not None,
              "the gateway's requests are counted")
        check(exp_p.poll() is None, "the exporter is still running")
    finally:
        if exp_p:
            exp_p.terminate()
            exp_p.wait(10)
        sim_p.send_signal(signal.SIGTERM)
        sim_p.wait(10)
    text = open(sim_log).read()
    check("most connections open at once: 1" in text and "(open: 2)" not in text,
          f"never two dongle connections at once ({key}): " +
          (re.search(r"most connections open at once: \d+", text) or [""])[0])


def main():
    exporter, sim, mbpoll_bin = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        for key in (FRAMED_KEY, "zero"):
            run(exporter, sim, mbpoll_bin, key, tmp)
    if FAILURES:
        print(f"{len(FAILURES)} failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
