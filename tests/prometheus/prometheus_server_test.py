#!/usr/bin/env python3
"""A real Prometheus server scraping the exporter, which reads dongle_sim, all on loopback.

Usage: prometheus_server_test.py PROMETHEUS EXPORTER DONGLE_SIM REGISTERS_JSON EXAMPLES_DIR

Checks through Prometheus's HTTP API that the target is up, that register gauges arrive with
the exact doubles the exporter computed, that the example recording and alerting rules load and
evaluate without errors (with the values the fixture implies), that a healthy exporter trips no
alert, and that every query of the example Grafana dashboard returns data. Ends within about a
minute and kills what it started.
"""

import glob
import json
import os
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402

# The fixture's readings (tests/prometheus/fixtures/registers.json) as Prometheus returns them:
# the API writes the shortest text that parses back to the same double.
EXACT_SAMPLES = {
    "sungrow_inverter_internal_temperature": "0.30000000000000004",  # raw 3 x 0.1
    "sungrow_inverter_daily_export_energy": "1.2000000000000002",    # raw 12 x 0.1
    "sungrow_inverter_meter_power": "1500",
    "sungrow_inverter_pv1_potential": "345.6",
    "sungrow_inverter_frequency_2": "50",                            # raw 5000 x 0.01
}
IMPORT_TARIFFS = (0.36198, 0.16855)  # peak, off-peak; which one applies depends on the clock

# Recorded series whose value follows from the fixture alone (import 1500 W, house use 2000 W,
# AC output 800 W, export today 1.2 kWh of a 3 kWh yield).
EXACT_RECORDED = {
    "sungrow:grid_import_power:watts": 1500.0,
    "sungrow:grid_export_power:watts": 0.0,
    "sungrow:grid_export_credit:dollars_per_hour": 0.0,
    "sungrow:self_consumption_power:watts": 500.0,
    "sungrow:self_consumption:ratio": 500.0 / 800.0,
    "sungrow:grid_export_credit:dollars_today": 1.2000000000000002 * 0.10869,
    "sungrow:self_consumption:ratio_today": 1 - 1.2000000000000002 / 3,
}

# Grafana's built-in variables, as Grafana would fill them in for this test's short history.
DASHBOARD_VARIABLES = {"$__rate_interval": "1m", "$instance": ".+"}


class PromAPI:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path, **params):
        url = self.base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        status, body = harness.http_get(url, timeout=10)
        doc = json.loads(body)
        if status != 200 or doc.get("status") != "success":
            raise AssertionError(f"GET {url}: status {status}: {doc.get('error', body[:300])}")
        return doc["data"]

    def query(self, expr):
        """The instant vector of expr now, as {frozenset(labels): value text}."""
        data = self.get("/api/v1/query", query=expr)
        assert data["resultType"] == "vector", f"{expr}: result type {data['resultType']}"
        return {frozenset(s["metric"].items()): s["value"][1] for s in data["result"]}

    def one(self, expr):
        """The single value of expr now, or None while there is none."""
        result = self.query(expr)
        assert len(result) <= 1, f"{expr}: {len(result)} series, want one"
        return next(iter(result.values()), None)


def write_config(work, exporter_port, examples):
    rules = sorted(glob.glob(os.path.join(examples, "rules", "*.rules.yml")))
    assert rules, f"no rule files in {examples}/rules"
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        # No alertmanager, no remote write: nothing leaves loopback.
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n")
        f.write("rule_files:\n" + "".join(f"  - {json.dumps(r)}\n" for r in rules))
        f.write("scrape_configs:\n  - job_name: inverter\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{exporter_port}']\n")
    return config


def dashboard_queries(examples):
    with open(os.path.join(examples, "grafana-dashboard.json")) as f:
        dash = json.load(f)
    for panel in dash["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"]
            for name, value in DASHBOARD_VARIABLES.items():
                expr = expr.replace(name, value)
            assert "$" not in expr, f"panel {panel['title']!r}: unknown variable in {target['expr']}"
            yield panel["title"], expr


def main():
    prometheus, exporter, dongle_sim, registers, examples = sys.argv[1:6]
    start = time.monotonic()
    deadline = start + 50
    with tempfile.TemporaryDirectory(prefix="prometheus-test-") as work, harness.Processes(work) as procs:
        sim_port = harness.start_dongle_sim(procs, dongle_sim, registers, deadline)
        exporter_port = harness.start_exporter(procs, exporter, sim_port, deadline,
                                               ["-scrape-interval", "1s"])
        prom_port = harness.free_port()
        prom = procs.start("prometheus", [
            prometheus,
            f"--config.file={write_config(work, exporter_port, examples)}",
            f"--storage.tsdb.path={os.path.join(work, 'data')}",
            f"--web.listen-address=127.0.0.1:{prom_port}",
            f"--web.external-url=http://127.0.0.1:{prom_port}/",
            "--log.level=warn",
        ])
        api = PromAPI(prom_port)

        def ready():
            procs.check_running(prom)
            return harness.http_get(api.base + "/-/ready", timeout=2)[0] == 200

        harness.wait_until("Prometheus to be ready", ready, deadline)

        # The target is scraped and up.
        harness.wait_until("up == 1", lambda: api.one('up{job="inverter"}') == "1", deadline)

        for name, want in EXACT_SAMPLES.items():
            got = harness.wait_until(name, lambda n=name: api.one(n), deadline)
            assert got == want, f"{name}: Prometheus has {got}, want exactly {want}"

        # Every rule loaded and evaluated without an error.
        def rules_evaluated():
            groups = api.get("/api/v1/rules")["groups"]
            rules = [r for g in groups for r in g["rules"]]
            # A rule's health is "unknown" until its first evaluation.
            return rules if rules and all(r["health"] != "unknown" for r in rules) else None

        rules = harness.wait_until("every rule to be evaluated", rules_evaluated, deadline)
        bad = [(r["name"], r["health"], r.get("lastError", "")) for r in rules if r["health"] != "ok"]
        assert not bad, f"rules that failed: {bad}"
        recorded = {r["name"] for r in rules if r["type"] == "recording"}
        alerts = {r["name"] for r in rules if r["type"] == "alerting"}
        assert len(recorded) >= 10 and len(alerts) >= 4, f"rules loaded: {sorted(recorded | alerts)}"

        for name, want in EXACT_RECORDED.items():
            got = harness.wait_until(name, lambda n=name: api.one(n), deadline)
            assert float(got) == want, f"{name}: {got}, want {want!r}"

        # The import price follows the clock, so the cost is the import times one of the two.
        cost = float(harness.wait_until(
            "the import cost", lambda: api.one("sungrow:grid_import_cost:dollars_per_hour"), deadline))
        assert cost in [1500 / 1000 * t for t in IMPORT_TARIFFS], f"import cost {cost} $/h"

        # The rest of the recorded series exist, one per exporter.
        for name in sorted(recorded - set(EXACT_RECORDED)):
            harness.wait_until(name, lambda n=name: api.one(n), deadline)

        # A healthy exporter producing power trips no alert, not even as pending. An evaluation
        # before the first scrape arrived sees no `up` and may leave "exporter down" pending
        # until the next one, so wait for an evaluation after it (bounded), then look again.
        try:
            harness.wait_until("no alert active on a healthy exporter", lambda: not api.query("ALERTS"),
                               min(deadline, time.monotonic() + 10))
        except AssertionError:
            pass
        active = api.query("ALERTS")
        assert not active, f"alerts active on a healthy exporter: {[dict(k) for k in active]}"

        # Every dashboard query is valid PromQL with data behind it.
        for title, expr in dashboard_queries(examples):
            harness.wait_until(f"dashboard panel {title!r}: {expr}", lambda e=expr: api.query(e), deadline)

        procs.check_running(prom)
        print(f"prometheus server test: passed in {time.monotonic() - start:.1f} s")
        return 0


if __name__ == "__main__":
    sys.exit(main())
