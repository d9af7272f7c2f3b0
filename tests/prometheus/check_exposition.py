#!/usr/bin/env python3
"""promtool check metrics on the exporter's live exposition, read from dongle_sim.

Usage: check_exposition.py PROMTOOL EXPORTER DONGLE_SIM REGISTERS_JSON

promtool parses the text (a syntax error fails it) and lints it. Three register names contain
"_b_", which the linter takes for an abbreviated unit (bytes); the names are part of the
exporter's published interface, so exactly those three findings are accepted and any other one
fails the test.
"""

import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness  # noqa: E402

ACCEPTED_LINT = {
    f"{name} metric names should not contain abbreviated units"
    for name in ("sungrow_inverter_meter_b_phase_power",
                 "sungrow_inverter_phase_b_current",
                 "sungrow_inverter_phase_b_potential")
}
PROMTOOL_LINT_FINDINGS = 3  # promtool's exit status when it parsed the text but lint found problems


def main():
    promtool, exporter, dongle_sim, registers = sys.argv[1:5]
    deadline = time.monotonic() + 30
    with tempfile.TemporaryDirectory(prefix="check-exposition-") as work, harness.Processes(work) as procs:
        sim_port = harness.start_dongle_sim(procs, dongle_sim, registers, deadline)
        port = harness.start_exporter(procs, exporter, sim_port, deadline)
        # The first request scrapes, so this is the exposition with real readings.
        status, body = harness.http_get(f"http://127.0.0.1:{port}/metrics", timeout=20)
        assert status == 200, f"GET /metrics: status {status}"
        text = body.decode("utf-8")
        assert "\nsungrow_inverter_internal_temperature 0.30000000000000004\n" in text, \
            "the exposition lacks the fixture's temperature reading:\n" + text

        check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=20)
        output = (check.stdout + check.stderr).decode()
        findings = [line.strip() for line in output.splitlines() if line.strip()]
        unexpected = [f for f in findings if f not in ACCEPTED_LINT]
        if check.returncode not in (0, PROMTOOL_LINT_FINDINGS) or unexpected:
            sys.stderr.write(f"promtool check metrics: status {check.returncode}\n{output}")
            return 1
        print(f"promtool check metrics: {len(text.splitlines())} lines, accepted findings: {len(findings)}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
