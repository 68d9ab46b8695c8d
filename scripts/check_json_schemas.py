#!/usr/bin/python3
"""Checks real JSON outputs of the programs against the schemas in docs/schema:
    check_json_schemas.py BIN_DIR
Runs ulx_cpc against simulated boards (ulx_board_sim): info --json and --events (also over ASH
and HDLC-lite), ports --json, probe --json on boards without CPC,
probe --json on a board, a silent board, a file that is no serial device and a missing device,
update --json that ends well and one that does not, a modem radio test until interrupted, and
an update of two boards at once with its summary. Every output must be valid JSON and valid
against its schema, and each kind of event must have come up at least once."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = os.path.join(HERE, "..", "docs", "schema")


def load(name):
    with open(os.path.join(SCHEMAS, name + ".schema.json"), encoding="utf-8") as f:
        return json.load(f)


class Checker:
    def __init__(self):
        schemas = {name: load(name) for name in ["info", "ports", "probe", "event", "summary"]}
        store = {s["$id"]: s for s in schemas.values()}
        self.validators = {}
        for name, schema in schemas.items():
            jsonschema.Draft202012Validator.check_schema(schema)
            resolver = jsonschema.RefResolver.from_schema(schema, store=store)
            self.validators[name] = jsonschema.Draft202012Validator(schema, resolver=resolver)
        self.faults = []
        self.checked = 0
        self.events_seen = set()
        self.lock = threading.Lock()

    def value(self, what, schema, text):
        try:
            data = json.loads(text)
        except json.JSONDecodeError as e:
            self.fault(f"{what}: not JSON ({e}): {text[:200]!r}")
            return None
        errors = sorted(self.validators[schema].iter_errors(data), key=lambda e: list(e.path))
        with self.lock:
            self.checked += 1
        for error in errors[:5]:
            path = "/".join(str(p) for p in error.absolute_path)
            self.fault(f"{what}: {schema} schema, at /{path}: {error.message}")
        return data

    def lines(self, what, text):
        events = []
        for line in text.splitlines():
            kind = "summary" if '"event":"summary"' in line else "event"
            data = self.value(what, kind, line)
            if isinstance(data, dict):
                with self.lock:
                    self.events_seen.add(data.get("event"))
                events.append(data)
        if not events:
            self.fault(f"{what}: no event lines")
        return events

    def fault(self, text):
        with self.lock:
            self.faults.append(text)


class Simulator:
    def __init__(self, bin_dir, *options):
        self.process = subprocess.Popen([os.path.join(bin_dir, "ulx_board_sim"), *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "PTY":
            self.stop()
            raise RuntimeError("the simulator did not start")
        self.device = line[1]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir = sys.argv[1]
    # Ended from outside: the simulators go with it (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tool = os.path.join(bin_dir, "ulx_cpc")
    check = Checker()
    sims = []
    work = tempfile.TemporaryDirectory(prefix="ulx-schema-")

    def sim(*options):
        s = Simulator(bin_dir, *options)
        sims.append(s)
        return s.device

    def run(*words, status=None, timeout=120):
        done = subprocess.run([tool, *words], capture_output=True, text=True, timeout=timeout)
        if status is not None and done.returncode != status:
            check.fault(f"ulx_cpc {' '.join(words)}: status {done.returncode}: {done.stderr}")
        return done.stdout

    image = os.path.join(work.name, "app.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(3000))

    def radio():
        device = sim("--security", "off", "--set", "sapi.rate_ms=50")
        p = subprocess.Popen([tool, "radiotest", "-d", device, "-m", "MODEM", "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out, deadline = [], time.monotonic() + 30
        for line in p.stdout:
            out.append(line)
            if '"rx_ok":3' in line or time.monotonic() > deadline:
                break
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=30)
        check.lines("radiotest --json", "".join(out) + rest)

    try:
        board = sim()
        jobs = [
            lambda: check.value("info --json", "info", run("info", "-d", board, "--json",
                                                           status=0)),
            lambda: check.value("ports --json", "ports", run("ports", "--json", status=0)),
            # Boards without CPC: the report names the link; probe finds them.
            lambda: check.value("info --json --link ash", "info", run(
                "info", "-d", sim("--link-protocol", "ash"), "--link", "ash", "--json", status=0)),
            lambda: check.value("info --json --link hdlc", "info", run(
                "info", "-d", sim("--link-protocol", "hdlc"), "--link", "hdlc", "--json",
                status=0)),
            lambda: check.value("probe --json, boards without CPC", "probe", run(
                "probe", "-d", sim("--link-protocol", "ash"), "-d", sim("--link-protocol", "hdlc"),
                "--json", status=0)),
            lambda: check.value("probe --json", "probe", run(
                "probe", "-d", sim(), "-d", sim("--silent"), "-d", "/dev/null", "-d",
                os.path.join(work.name, "no-such-port"), "--json")),
            lambda: check.lines("update --json", run("update", "-d", sim("--security", "off"),
                                                     image, "--json", status=0)),
            lambda: check.lines("update --json, not updated", run(
                "update", "-d", sim("--security", "off", "--set", "install.result=same"),
                image, "--json", status=255)),
            lambda: check.lines("two boards, --json", run(
                "update", "-d", sim("--security", "off"), "-d", sim("--security", "off"), image,
                "--json", status=0)),
            radio,
        ]
        # The info events after the others: the board is the first job's.
        threads = [threading.Thread(target=job) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check.lines("info --events", run("info", "-d", board, "--events", status=0))
    finally:
        for s in sims:
            s.stop()
        work.cleanup()

    expected = {"step", "progress", "binding_key", "version", "report", "radio", "result",
                "summary"}
    for kind in sorted(expected - check.events_seen):
        check.fault(f"no {kind} event came up")
    for fault in check.faults:
        print("schema: " + fault, file=sys.stderr)
    if check.faults:
        return 1
    print(f"schema: {check.checked} outputs valid against docs/schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
