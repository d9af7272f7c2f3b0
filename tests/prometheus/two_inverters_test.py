#!/usr/bin/env python3
"""The example scrape configuration with two exporters, as the README sets them up.

Usage: two_inverters_test.py PROMETHEUS EXPORTER DONGLE_SIM REGISTERS_JSON EXAMPLES_DIR

Two exporters (standing in for inverter_exporter@roof and @garage) read one dongle_sim; a real
Prometheus loads examples/prometheus.yml with only the two ports and the intervals changed. Each
exporter's series must carry its own inverter label and its host:port as the instance, and the
rules must give one result per inverter.
"""

import os
import re
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402
from prometheus_server_test import PromAPI  # noqa: E402


def main():
    prometheus, exporter, dongle_sim, registers, examples = sys.argv[1:6]
    deadline = time.monotonic() + 50
    with tempfile.TemporaryDirectory(prefix="two-inverters-") as work, harness.Processes(work) as procs:
        sim_port = harness.start_dongle_sim(procs, dongle_sim, registers, deadline)
        ports = {name: harness.start_exporter(procs, exporter, sim_port, deadline) for name in ("roof", "garage")}

        with open(os.path.join(examples, "prometheus.yml")) as f:
            config = f.read()
        for name, example_port in (("roof", 9455), ("garage", 9456)):
            assert f"{name}@127.0.0.1:{example_port}" in config, f"no {name} target in the example"
            config = config.replace(f"{name}@127.0.0.1:{example_port}", f"{name}@127.0.0.1:{ports[name]}")
        config = re.sub(r"(scrape_interval|scrape_timeout|evaluation_interval): \d+s", r"\1: 1s", config)
        # The rule files are named relative to the configuration file.
        os.symlink(os.path.join(os.path.abspath(examples), "rules"), os.path.join(work, "rules"))
        config_file = os.path.join(work, "prometheus.yml")
        with open(config_file, "w") as f:
            f.write(config)

        prom_port = harness.free_port()
        prom = procs.start("prometheus", [
            prometheus, f"--config.file={config_file}", f"--storage.tsdb.path={os.path.join(work, 'data')}",
            f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"])
        api = PromAPI(prom_port)

        def ready():
            procs.check_running(prom)
            return harness.http_get(api.base + "/-/ready", timeout=2)[0] == 200

        harness.wait_until("Prometheus to be ready", ready, deadline)
        for name, port in ports.items():
            selector = f'{{job="inverter",inverter="{name}",instance="127.0.0.1:{port}"}}'
            harness.wait_until(f"up{selector} == 1", lambda s=selector: api.one("up" + s) == "1", deadline)
            harness.wait_until(f"the {name} exporter's readings",
                               lambda s=selector: api.one("sungrow_inverter_internal_temperature" + s), deadline)
        # A recorded series per inverter, told apart by the label.
        per_inverter = harness.wait_until(
            "a recorded series per inverter",
            lambda: (lambda r: r if len(r) == 2 else None)(api.query("sungrow:grid_import_power:watts")), deadline)
        labels = sorted(dict(k)["inverter"] for k in per_inverter)
        assert labels == ["garage", "roof"], f"recorded series labelled {labels}"
        print(f"two inverters: both scraped and labelled, ports {ports}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
