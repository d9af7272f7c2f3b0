#!/usr/bin/env python3
"""Smoke test of a built package: its binaries, unpacked from the .deb, run as they would on
the target (under qemu-user when cross-built) against the native dongle_sim on loopback.

Usage: smoke_test.py PACKAGE_BUILD NATIVE_BUILD

PACKAGE_BUILD is the build folder that made the package (build-ARCH), NATIVE_BUILD a native
build with dongle_sim, inverter_exporter and modbus_cli. The package's exporter and the native
one scrape the same registers: every sungrow_* line of the two expositions must be the same, as
must modbus_cli's reading, so that a fault in decoding on the target (byte order, word size)
shows. The package's control fields, its binaries' machine and lintian (where installed) are
checked too.
"""

import os
import base64
import re
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "prometheus"))
import harness  # noqa: E402

# Debian architecture: ELF e_machine, the emulator (none natively). The emulated programs load
# the multiarch C library (libc6:ARCH), as they would on the target.
ARCHES = {
    "amd64": (0x3E, None),
    "arm64": (0xB7, ["qemu-aarch64"]),
    "armhf": (0x28, ["qemu-arm"]),
}
REGISTERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "prometheus", "fixtures",
                         "registers.json")
# Lines that differ between two exporters, or from one second to the next.
VOLATILE = re.compile(r"^sungrow_scraper_scrape_(start|end|duration) ")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{name} not in {build}/CMakeCache.txt")


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    assert head[:4] == b"\x7fELF", f"{path} is not an ELF file"
    return int.from_bytes(head[18:20], "little")


def check_package(deb, arch):
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"],
                            check=True, capture_output=True, text=True).stdout
    print(fields, end="")
    assert f"Architecture: {arch}\n" in fields, f"{deb}: not Architecture {arch}"
    depends = re.search(r"^Depends: (.*)$", fields, re.M)
    assert depends, f"{deb}: no Depends"
    # Read off the binaries by dpkg-shlibdeps: the C and C++ run-time and our libraries.
    # libssl3 and libcrypt1 are loaded at run time (TLS, basic auth), so named by the package.
    for lib in ("libc6", "libstdc++6", "libfmt9", "libprometheus-cpp-core1.0", "libyaml-cpp0.7", "libdate-tz3",
                "zlib1g", "libssl3", "libcrypt1"):
        assert re.search(rf"(^|, ){re.escape(lib)}( \(|,|$)", depends.group(1)), f"{deb}: Depends lacks {lib}"
    lintian = shutil.which("lintian")
    if lintian:
        out = subprocess.run([lintian, "--fail-on", "error", deb], capture_output=True, text=True)
        print(out.stdout, end="")
        assert out.returncode == 0, f"lintian found errors in {deb}:\n{out.stdout}{out.stderr}"


def check_install_purge(deb, work):
    """Installs the package into an empty root with dpkg, upgrades, removes and purges it.

    The maintainer scripts run on this machine (chrootless, with $DPKG_ROOT set) and find a
    fake systemctl that writes down what it is asked, so nothing touches this machine's systemd.
    """
    root = os.path.join(work, "dpkg-root")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "run/systemd/system", "bin"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    calls = os.path.join(work, "systemctl.calls")
    fake = os.path.join(root, "bin", "systemctl")
    with open(fake, "w") as f:
        f.write(f'#!/bin/sh\necho "$*" >> {calls}\n')
    os.chmod(fake, 0o755)
    env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"])

    def dpkg(*args):
        out = subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                              "--force-architecture", "--log=/dev/null", *args],
                             capture_output=True, text=True, env=env)
        assert out.returncode == 0, f"dpkg {' '.join(args)}: {out.stdout}{out.stderr}"
        with open(calls, "a+") as f:
            f.seek(0)
            done = f.read()
            f.truncate(0)
        return done.splitlines()

    def exists(path):
        return os.path.lexists(os.path.join(root, path.lstrip("/")))

    installed = ["/usr/bin/inverter_exporter", "/usr/bin/modbus_cli", "/etc/default/inverter_exporter",
                 "/lib/systemd/system/inverter_exporter.service", "/lib/systemd/system/inverter_exporter@.service",
                 "/usr/share/man/man1/inverter_exporter.1.gz"]
    calls_made = dpkg("-i", deb)
    assert all(exists(p) for p in installed), f"missing after install: {[p for p in installed if not exists(p)]}"
    assert calls_made == ["daemon-reload"], f"install asked systemctl for {calls_made}: it enables nothing"
    # What an administrator writes for two instances, and an edit of the package's file.
    written = {"/etc/default/inverter_exporter-roof": 'ARGS="-http-addr :9455"\n',
               "/etc/default/inverter_exporter-garage": 'ARGS="-http-addr :9456"\n',
               "/etc/inverter_exporter/roof.key-mask": "00" * 16 + "\n"}
    for path, text in written.items():
        os.makedirs(os.path.dirname(os.path.join(root, path.lstrip("/"))), exist_ok=True)
        with open(os.path.join(root, path.lstrip("/")), "w") as f:
            f.write(text)
    with open(os.path.join(root, "etc/default/inverter_exporter"), "a") as f:
        f.write('ARGS="-inverter-addrs 127.0.0.1:1502"\n')

    calls_made = dpkg("-i", deb)  # an upgrade, to the same version
    assert calls_made[0] == "daemon-reload" and all("enable" not in c for c in calls_made), calls_made
    assert any(c.startswith("try-restart") for c in calls_made), f"an upgrade restarts nothing: {calls_made}"
    with open(os.path.join(root, "etc/default/inverter_exporter")) as f:
        assert "127.0.0.1:1502" in f.read(), "the upgrade overwrote the edited environment file"

    dpkg("-r", "inverter-exporter")
    assert not exists("/usr/bin/inverter_exporter") and exists("/etc/default/inverter_exporter")
    dpkg("-P", "inverter-exporter")
    assert not exists("/etc/default/inverter_exporter"), "purge left the package's environment file"
    left = [p for p in written if not exists(p)]
    assert not left, f"purge removed files the administrator wrote: {left}"


def bcrypt_web_config(work):
    """A web config with one basic-auth user (smoke, password pw); the header that logs in."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        hashed = crypt.crypt("pw", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    assert hashed.startswith("$2"), f"no bcrypt from this Python's crypt: {hashed!r}"
    path = os.path.join(work, "web-config.yml")
    with open(path, "w") as f:
        f.write(f"basic_auth_users:\n  smoke: '{hashed}'\n")
    return path, {"Authorization": "Basic " + base64.b64encode(b"smoke:pw").decode()}


def exposition(procs, argv, dongle_port, deadline, headers=None):
    port = harness.free_port()
    p = procs.start(f"exporter-{len(procs.procs)}",
                    [*argv, "-http-addr", f"127.0.0.1:{port}", "-inverter-addrs", f"127.0.0.1:{dongle_port}"])

    def up():
        procs.check_running(p)
        return harness.http_get(f"http://127.0.0.1:{port}/", timeout=2, headers=headers)[0] == 200

    harness.wait_until("the exporter to serve", up, deadline)
    if headers:
        status, _ = harness.http_get(f"http://127.0.0.1:{port}/metrics", timeout=60)
        assert status == 401, f"GET /metrics without the password: status {status}, want 401"
    status, body = harness.http_get(f"http://127.0.0.1:{port}/metrics", timeout=60, headers=headers)
    assert status == 200, f"GET /metrics: status {status}"
    return [line for line in body.decode().splitlines()
            if re.match(r"^(# (HELP|TYPE) )?sungrow_", line) and not VOLATILE.match(line)]


def main():
    package_build, native_build = map(os.path.abspath, sys.argv[1:3])
    arch = cache_value(package_build, "INVERTER_PACKAGE_ARCH")
    version = cache_value(package_build, "CMAKE_PROJECT_VERSION")
    machine, emulator = ARCHES[arch]
    deb = os.path.join(package_build, f"inverter-exporter_{version}_{arch}.deb")
    check_package(deb, arch)

    deadline = time.monotonic() + 120
    with tempfile.TemporaryDirectory(prefix="smoke-") as work, harness.Processes(work) as procs:
        if os.geteuid() == 0:
            check_install_purge(deb, work)
        else:
            print("not root: the install and purge check is left out")
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        packaged = {name: os.path.join(root, "usr", "bin", name) for name in ("inverter_exporter", "modbus_cli")}
        for path in packaged.values():
            assert elf_machine(path) == machine, f"{path}: ELF machine {elf_machine(path):#x}, want {machine:#x}"
        run = emulator or []
        shown = subprocess.run([*run, packaged["inverter_exporter"], "-version"], capture_output=True, text=True,
                               timeout=60)
        assert shown.returncode == 0 and shown.stdout.startswith(f"inverter_exporter {version} "), \
            f"-version of the packaged exporter: {shown.stdout!r}{shown.stderr!r}, want version {version}"

        sim_port = harness.start_dongle_sim(procs, os.path.join(native_build, "dongle_sim"), REGISTERS, deadline)
        # The packaged parser modules (under /usr/lib/inverter_exporter) and the libraries they
        # load at run time: a tariff file with time zones, and a web config with basic auth.
        tariff = os.path.join(root, "usr", "share", "doc", "inverter-exporter", "examples", "tariff-three-band.yml")
        web_config, login = bcrypt_web_config(work)
        want = exposition(procs, [os.path.join(native_build, "inverter_exporter"), "-tariff-file", tariff],
                          sim_port, deadline)
        got = exposition(procs, [*run, packaged["inverter_exporter"], "-tariff-file", tariff,
                                 "-web.config.file", web_config], sim_port, deadline, login)
        assert len(want) > 100, f"the native exposition has only {len(want)} sungrow lines"
        if got != want:
            diff = [f"- {w}\n+ {g}" for w, g in zip(want, got) if w != g][:20]
            raise AssertionError(f"{arch} exposition differs from the native one "
                                 f"({len(got)} vs {len(want)} lines):\n" + "\n".join(diff))
        assert "sungrow_scraper_scrapes_total 1" in got, "no successful scrape counted"

        read = ["-dongle", f"127.0.0.1:{sim_port}", "read-input-registers", "5000", "24"]
        native_read = subprocess.run([os.path.join(native_build, "modbus_cli"), *read],
                                     capture_output=True, text=True, timeout=60)
        packaged_read = subprocess.run([*run, packaged["modbus_cli"], *read], capture_output=True, text=True,
                                       timeout=60)
        assert native_read.returncode == 0 and packaged_read.returncode == 0, \
            f"modbus_cli: {native_read.stderr}{packaged_read.stderr}"
        assert packaged_read.stdout == native_read.stdout, \
            f"modbus_cli on {arch}: {packaged_read.stdout!r}, native: {native_read.stdout!r}"

        print(f"smoke {arch}: {len(got)} sungrow lines and modbus_cli's reading equal the native ones")
    return 0


if __name__ == "__main__":
    sys.exit(main())
