#!/usr/bin/env python3
"""The exporter behind the example web config (TLS, a client certificate, a password), reached
by real clients: curl, and a real Prometheus server with the example scrape job.

Usage: web_config_test.py PROMETHEUS EXPORTER DONGLE_SIM REGISTERS_JSON EXAMPLES_DIR MAKE_TEST_CERTS

Certificates are made afresh (MAKE_TEST_CERTS). examples/web/web-config.yml is used as it
stands, beside them; examples/web/prometheus-scrape.yml with its paths and target pointed here.
Checks: mistakes in the file end the exporter at start-up with one line naming the file and the
problem; curl with the CA, the client certificate and the password gets the exposition; a wrong
password and no password get 401 with "WWW-Authenticate: Basic"; no client certificate, one
from another CA, and a client that trusts another CA fail the handshake; Prometheus scrapes the
target (up is 1), and its jobs with a wrong password or without a client certificate are down
with the reason it reports. Ends within about a minute and kills what it started.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402

PASSWORD = "example-password"  # the one the example's hash is of


def curl(port, path="/metrics", ca="ca.crt", cert="client", user="prometheus", password=PASSWORD, certs="."):
    """(curl's exit status, HTTP status, headers, body) for one request."""
    argv = ["curl", "-sS", "--max-time", "10", "-D", "-", "--cacert", os.path.join(certs, ca)]
    if cert:
        argv += ["--cert", os.path.join(certs, cert + ".crt"), "--key", os.path.join(certs, cert + ".key")]
    if user:
        argv += ["-u", f"{user}:{password}"]
    r = subprocess.run(argv + [f"https://127.0.0.1:{port}{path}"], capture_output=True, timeout=20)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1.1 (\d+)", head)
    return r.returncode, int(m.group(1)) if m else None, head.decode("latin-1"), body, r.stderr.decode()


def main():
    prometheus, exporter, dongle_sim, registers, examples, make_certs = sys.argv[1:7]
    start = time.monotonic()
    deadline = start + 50
    with tempfile.TemporaryDirectory(prefix="web-config-test-") as work, harness.Processes(work) as procs:
        certs = os.path.join(work, "certs")
        subprocess.run([make_certs, certs], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copy(os.path.join(examples, "web", "web-config.yml"), certs)
        with open(os.path.join(certs, "password"), "w") as f:
            f.write(PASSWORD + "\n")

        sim_port = harness.start_dongle_sim(procs, dongle_sim, registers, deadline)

        # A file that cannot be honoured ends the exporter at start-up: status 1, one line
        # naming the file and the problem.
        bad = {
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server2.key\n":
                "key_file {d}/server2.key does not match cert_file {d}/server.crt",
            "tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n":
                "cert_file {d}/missing.crt: no such file or directory",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: Sometimes\n":
                'tls_server_config: unknown client_auth_type "Sometimes" (line 4)',
            "basic_auth_users:\n  prometheus: example-password\n":
                'basic_auth_users: the hash of user "prometheus" is not a bcrypt hash (line 2)',
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  ciphers: [x]\n":
                'tls_server_config: unknown key "ciphers" (line 4)',
        }
        for text, want in bad.items():
            path = os.path.join(certs, "bad.yml")
            with open(path, "w") as f:
                f.write(text)
            r = subprocess.run([exporter, "-http-addr", f"127.0.0.1:{harness.free_port()}",
                                "-inverter-addrs", f"127.0.0.1:{sim_port}", "-web.config.file", path],
                               capture_output=True, text=True, timeout=10)
            line = f"web config file {path}: " + want.format(d=certs)
            assert r.returncode == 1 and r.stderr.rstrip().endswith(line) and r.stderr.count("\n") == 1, \
                f"{text!r}: status {r.returncode}, {r.stderr!r}, want {line!r}"
            assert "example-password" not in r.stderr
        port = harness.free_port()
        exp = procs.start("inverter_exporter", [
            exporter, "-http-addr", f"127.0.0.1:{port}", "-inverter-addrs", f"127.0.0.1:{sim_port}",
            "-web.config.file", os.path.join(certs, "web-config.yml")])

        def serving():
            procs.check_running(exp)
            rc, status, _, _, _ = curl(port, "/", certs=certs)
            return rc == 0 and status == 200

        harness.wait_until("the exporter over TLS", serving, deadline)

        # curl, as a user would run it.
        rc, status, head, body, err = curl(port, certs=certs)
        assert rc == 0 and status == 200 and b"sungrow_inverter_meter_power 1500\n" in body, (rc, status, err)
        assert "X-Frame-Options: deny" in head and "Strict-Transport-Security: max-age=31536000" in head, head
        for what, kw in [("a wrong password", {"password": "wrong"}), ("no password", {"user": None}),
                         ("an unknown user", {"user": "nobody"})]:
            for path in ("/metrics", "/"):
                rc, status, head, body, err = curl(port, path, certs=certs, **kw)
                assert rc == 0 and status == 401, f"{what} on {path}: curl {rc}, status {status}, {err}"
                assert "WWW-Authenticate: Basic\r\n" in head, f"{what}: {head}"
                assert PASSWORD.encode() not in body
        # Refused in the handshake: curl fails with a TLS error, no HTTP status.
        for what, kw in [("no client certificate", {"cert": None}),
                         ("a client certificate from another CA", {"cert": "other-client"}),
                         ("a client that trusts another CA", {"ca": "other-ca.crt"})]:
            rc, status, _, _, err = curl(port, certs=certs, **kw)
            assert rc != 0 and status is None, f"{what}: curl {rc}, status {status}"
            print(f"refused, {what}: curl exit {rc}: {err.strip()}")
        rc, _, _, _, err = curl(port, certs=certs, ca="other-ca.crt")
        assert rc == 60, f"wrong CA: curl exit {rc} ({err.strip()}), want 60 (peer certificate cannot be authenticated)"

        # Prometheus with the example scrape job, and two that must be refused.
        with open(os.path.join(examples, "web", "prometheus-scrape.yml")) as f:
            job = f.read()
        job = job.replace("/etc/prometheus/inverter/", certs + "/").replace("inverter-exporter:9455", f"127.0.0.1:{port}")
        job = job.replace("scrape_interval: 30s", "scrape_interval: 1s").replace("scrape_timeout: 25s", "scrape_timeout: 1s")
        wrong = os.path.join(certs, "wrong-password")
        with open(wrong, "w") as f:
            f.write("wrong\n")
        jobs = job.split("scrape_configs:\n", 1)[1]
        refused = (jobs.replace("job_name: inverter", "job_name: wrong_password")
                   .replace(os.path.join(certs, "password"), wrong)
                   + re.sub(r"\n\s+cert_file: .*\n\s+key_file: .*", "", jobs.replace("job_name: inverter", "job_name: no_client_cert")))
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            # No alertmanager, no remote write: nothing leaves loopback.
            f.write("global:\n  evaluation_interval: 1s\nscrape_configs:\n" + jobs + refused)
        prom_port = harness.free_port()
        prom = procs.start("prometheus", [
            prometheus, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(work, 'data')}",
            f"--web.listen-address=127.0.0.1:{prom_port}", f"--web.external-url=http://127.0.0.1:{prom_port}/",
            "--log.level=warn"])
        base = f"http://127.0.0.1:{prom_port}"

        def targets():
            procs.check_running(prom)
            import json
            status, body = harness.http_get(base + "/api/v1/targets", timeout=2)
            if status != 200:
                return None
            got = {t["labels"]["job"]: t for t in json.loads(body)["data"]["activeTargets"]}
            return got if len(got) == 3 and all(t["health"] != "unknown" for t in got.values()) else None

        def up():
            t = targets()
            return t if t and t["inverter"]["health"] == "up" else None

        got = harness.wait_until("the example job to be up", up, deadline)
        status, body = harness.http_get(base + "/api/v1/query?" + urllib.parse.urlencode(
            {"query": 'sungrow_inverter_meter_power{job="inverter"}'}), timeout=5)
        assert status == 200 and b'"1500"' in body, body[:300]
        assert got["wrong_password"]["health"] == "down" and "401" in got["wrong_password"]["lastError"], got["wrong_password"]
        assert got["no_client_cert"]["health"] == "down", got["no_client_cert"]
        for job_name in ("wrong_password", "no_client_cert"):
            print(f"refused, Prometheus job {job_name}: {got[job_name]['lastError']}")

        with open(os.path.join(work, "inverter_exporter.log"), "rb") as f:
            log = f.read()
        assert PASSWORD.encode() not in log and b"wrong" not in log, log[-500:]
        procs.check_running(exp)
        print(f"web config test: passed in {time.monotonic() - start:.1f} s")
        return 0


if __name__ == "__main__":
    sys.exit(main())
