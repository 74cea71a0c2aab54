#!/usr/bin/env python3
"""funnels as the real ClickHouse engine's executable_pool function against
the engine's own windowFunnel, on the same events and the same ordered
three-step funnel, measured in one run.

    bench/engine_udf.py [--funnels BIN] [--events N] [--runs R]

bench/run.py runs it as the section funnels-engine; alone it prints the
figures as JSON. The engine is scripts/chdb-http over libchdb.so (installed
by scripts/setup), with the pool function as the funnels package defines it.

Both queries group the events per user and count users per reached step.
windowFunnel returns one number per user, the steps reached in order within
the window from a step-1 event. The pool function returns, per user and
breakdown value, the reached step minus one, the times between the steps and
the ids of the events of every step: the engine writes every user's events
as a JSON line to the program and parses the answer back. Asked only for the
steps reached, the same program is declared to return its answer as text
(funnel_steps_reached), of which the query reads the first number; and the
events grouped and sorted as the pool function gets them, without the
function, give the engine's part of either.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHDB_HTTP = ROOT / "scripts" / "chdb-http"
ENGINE_VERSION = "26.5.3"


def default_library():
    """Where scripts/setup installs the engine (as scripts/chdb-http looks for it)."""
    cache = os.environ.get("CHDB_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "clickhouse-tools")
    return os.path.join(cache, "chdb-" + ENGINE_VERSION, "node_modules", "@chdb",
                        "lib-linux-x64-gnu", "libchdb.so")

# The definitions the funnels package installs, and beside them the same
# steps function asked only for the steps reached (its answer kept as text).
PACKAGE_XML = ROOT / "funnels" / "clickhouse" / "funnels_function.xml"


def function_xml():
    text = PACKAGE_XML.read_text()
    steps = re.search(r"  <function>\n    <type>executable_pool</type>\n    <name>funnel_steps</name>.*?</function>\n",
                      text, re.S).group(0)
    reached = re.sub(r"<return_type>.*?</return_type>", "<return_type>String</return_type>",
                     steps.replace("<name>funnel_steps</name>", "<name>funnel_steps_reached</name>"))
    return text.replace("</functions>", reached + "</functions>")


USERS = 50_000
WINDOW_MS = 3_600_000

# A user's events as the pool function takes them, in time order. Times in
# milliseconds for both functions: windowFunnel takes an unsigned number.
EVENTS = """arraySort(e -> e.1, groupArray((toFloat64(toUnixTimestamp64Milli(ts)), uuid, '',
      CAST(multiIf(event = 'visit', [1], event = 'view', [2], event = 'buy', [3], []), 'Array(Int8)'))))"""

UDF_QUERY = f"""
SELECT r.1 + 1 AS steps, count() AS users FROM (
  SELECT arrayJoin(funnel_steps(toUInt8(3), toUInt64({WINDOW_MS}), 'first_touch', 'ordered', [''],
    {EVENTS})) AS r
  FROM events GROUP BY user_id)
GROUP BY steps ORDER BY steps FORMAT JSONCompact
"""

# The answer as text (a JSON array read into a String), of which only the
# first number, the reached step minus one, is read.
REACHED_QUERY = f"""
SELECT r + 1 AS steps, count() AS users FROM (
  SELECT JSONExtractInt(funnel_steps_reached(toUInt8(3), toUInt64({WINDOW_MS}), 'first_touch', 'ordered', [''],
    {EVENTS}), 1, 1) AS r
  FROM events GROUP BY user_id)
GROUP BY steps ORDER BY steps FORMAT JSONCompact
"""

# What the engine does for the pool function before calling it.
ARRAYS_QUERY = f"""
SELECT count() AS users FROM (SELECT length({EVENTS}) AS n FROM events GROUP BY user_id) FORMAT JSONCompact
"""

WINDOW_FUNNEL_QUERY = f"""
SELECT level AS steps, count() AS users FROM (
  SELECT windowFunnel({WINDOW_MS})(toUInt64(toUnixTimestamp64Milli(ts)),
    event = 'visit', event = 'view', event = 'buy') AS level
  FROM events GROUP BY user_id)
GROUP BY steps ORDER BY steps FORMAT JSONCompact
"""


class Engine:
    def __init__(self, workdir, funnels):
        self.dir = Path(workdir)
        scripts = self.dir / "scripts"
        scripts.mkdir(parents=True)
        target = scripts / "funnels"
        target.write_bytes(Path(funnels).read_bytes())
        target.chmod(0o755)
        (self.dir / "funnels_function.xml").write_text(function_xml())
        (self.dir / "config.xml").write_text(
            "<clickhouse>\n"
            f"  <user_scripts_path>{scripts}</user_scripts_path>\n"
            f"  <user_defined_executable_functions_config>{self.dir}/*_function.xml"
            "</user_defined_executable_functions_config>\n</clickhouse>\n")
        port_file = self.dir / "port"
        self.log = open(self.dir / "engine.log", "wb")
        # The engine reads pending standard input as insert data and handles
        # SIGTERM itself.
        self.proc = subprocess.Popen(
            [str(CHDB_HTTP), "--port-file", str(port_file), "--",
             f"--path={self.dir / 'data'}", f"--config-file={self.dir / 'config.xml'}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, TZ="UTC"))
        deadline = time.monotonic() + 60
        while not port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the engine did not start: " + (self.dir / "engine.log").read_text())
            time.sleep(0.02)
        self.url = f"http://127.0.0.1:{int(port_file.read_text())}/"

    def query(self, sql):
        req = urllib.request.Request(self.url, data=sql.encode(), method="POST")
        try:
            with urllib.request.urlopen(req, timeout=600) as resp:
                return resp.read().decode()
        except urllib.error.HTTPError as e:
            raise RuntimeError(e.read().decode(errors="replace")[:2000]) from None

    def close(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()


def load_events(engine, events):
    engine.query("CREATE TABLE events (user_id UInt32, ts DateTime64(3, 'UTC'), uuid UUID, event String) "
                 "ENGINE = MergeTree ORDER BY (user_id, ts)")
    # A fixed pseudo-random day of events per user; one in ten events is
    # none of the steps.
    engine.query(f"""
INSERT INTO events SELECT
  number % {USERS},
  fromUnixTimestamp64Milli(toInt64(1700000000000 + cityHash64(number, 1) % 86400000), 'UTC'),
  reinterpretAsUUID(reverse(unhex(lower(hex(cityHash64(number, 2))) || lower(hex(cityHash64(number, 3)))))),
  ['visit', 'view', 'view', 'buy', 'visit', 'view', 'buy', 'buy', 'view', 'other'][1 + cityHash64(number, 4) % 10]
FROM numbers({events})""")
    return int(engine.query("SELECT count() FROM events"))


def timed(engine, sql):
    start = time.perf_counter()
    out = engine.query(sql)
    return time.perf_counter() - start, json.loads(out)["data"]


def measure(funnels, events=1_000_000, runs=3, scratch=None):
    """Median wall time of each query over `runs` runs taking turns, after
    one untimed run of each (it starts the pool's processes)."""
    work = tempfile.mkdtemp(prefix="engine-udf-", dir=scratch)
    engine = Engine(work, funnels)
    try:
        loaded = load_events(engine, events)
        _, udf_counts = timed(engine, UDF_QUERY)
        _, reached_counts = timed(engine, REACHED_QUERY)
        _, wf_counts = timed(engine, WINDOW_FUNNEL_QUERY)
        timed(engine, ARRAYS_QUERY)
        if reached_counts != udf_counts:
            raise RuntimeError(f"the steps reached differ between the two pool functions: {reached_counts} vs {udf_counts}")
        udf_times, reached_times, wf_times, arrays_times = [], [], [], []
        for _ in range(runs):
            t, counts = timed(engine, UDF_QUERY)
            if counts != udf_counts:
                raise RuntimeError(f"the pool function's counts changed between runs: {counts} vs {udf_counts}")
            udf_times.append(t)
            t, counts = timed(engine, REACHED_QUERY)
            if counts != udf_counts:
                raise RuntimeError(f"the steps reached changed between runs: {counts} vs {udf_counts}")
            reached_times.append(t)
            t, _ = timed(engine, WINDOW_FUNNEL_QUERY)
            wf_times.append(t)
            t, _ = timed(engine, ARRAYS_QUERY)
            arrays_times.append(t)
        # windowFunnel reports users without any step as level 0; the pool
        # function answers -1 for them (steps 0 here).
        return {
            "events": loaded,
            "users": USERS,
            "udf_seconds": statistics.median(udf_times),
            "reached_seconds": statistics.median(reached_times),
            "window_funnel_seconds": statistics.median(wf_times),
            "arrays_seconds": statistics.median(arrays_times),
            "udf_runs": sorted(udf_times),
            "reached_runs": sorted(reached_times),
            "window_funnel_runs": sorted(wf_times),
            "arrays_runs": sorted(arrays_times),
            "udf_users_by_steps": {str(k): int(v) for k, v in udf_counts},
            "window_funnel_users_by_steps": {str(k): int(v) for k, v in wf_counts},
            "pool_processes": int(subprocess.run(["pgrep", "-c", "-P", str(engine.proc.pid)],
                                                 capture_output=True, text=True).stdout.strip() or 0),
        }
    finally:
        engine.close()
        subprocess.run(["rm", "-rf", work])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--funnels", default=str(ROOT / "build" / "funnels" / "funnels"))
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    print(json.dumps(measure(a.funnels, a.events, a.runs), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
