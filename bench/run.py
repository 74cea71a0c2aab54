#!/usr/bin/env python3
"""Benchmark driver for funnels and emberscope; scripts/bench calls it.

Every figure is measured next to a peer in the same run (a parse-only
baseline, jq, cat, curl, the flame-graph script run by hand), so the ratios
stay meaningful on a busy or slow machine. Results go to bench/results/ as
one JSON file per section plus table.md, which is also printed.
"""

import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("BENCH_BUILD_DIR", ROOT / "build")).resolve()
RESULTS = ROOT / "bench" / "results"
DATA = ROOT / "bench" / "data"

FUNNELS = BUILD / "funnels" / "funnels"
EMBERSCOPE = BUILD / "emberscope" / "emberscope"
GEN = BUILD / "bench" / "bench_gen_funnels"
KEPT = BUILD / "bench" / "bench_funnels_kept"
BASELINE = BUILD / "bench" / "bench_parse_baseline"
ROUNDTRIP = BUILD / "bench" / "bench_roundtrip"
SERVER = BUILD / "bench" / "bench_ch_server"
WRITE_FLOOR = BUILD / "bench" / "bench_write_floor"
FLAMEGRAPH = Path("/usr/share/perl5/Devel/NYTProf/flamegraph.pl")
TIME = "/usr/bin/time"

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
DATE_FROM = "2020-01-01 00:00:00"
DATE_TO = "2030-01-01 00:00:00"
MB = 1e6


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def scratch_root():
    # Disk-backed by default: the page cache absorbs the writes, and unlike
    # tmpfs its pages can be reclaimed when the machine runs short of memory.
    base = Path(os.environ.get("BENCH_SCRATCH", DATA))
    base.mkdir(parents=True, exist_ok=True)
    return Path(tempfile.mkdtemp(prefix="scratch-", dir=base))


SCRATCH = None


def scratch():
    global SCRATCH
    if SCRATCH is None:
        SCRATCH = scratch_root()
    return SCRATCH


def run_timed(cmd, stdin=None, stdout=None, env=None, rss=True):
    """Runs cmd once, under /usr/bin/time unless rss is off; returns wall
    seconds, peak RSS (KB), exit status and the end of standard error."""
    rss_file = None
    if rss:
        fd, rss_file = tempfile.mkstemp(prefix="rss-", dir=scratch())
        os.close(fd)
    wrapper = [TIME, "-f", "%M", "-o", rss_file] if rss else []
    fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
    fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.run(wrapper + [str(c) for c in cmd], stdin=fin, stdout=fout, stderr=subprocess.PIPE,
                              env=env)
        wall = time.perf_counter() - start
    finally:
        if stdin:
            fin.close()
        if stdout:
            fout.close()
    peak = None
    if rss_file:
        try:
            fields = Path(rss_file).read_text().split()
            peak = int(fields[-1]) if fields else None
        except (OSError, ValueError):
            pass
        os.unlink(rss_file)
    err = proc.stderr.decode("utf-8", "replace").strip().splitlines()
    return {"wall": wall, "rss_kb": peak, "rc": proc.returncode, "stderr": err[-3:]}


def median_wall(cmd, stdin=None, runs=RUNS, env=None, before=None):
    """Median wall time of several runs; None when any run fails."""
    samples = []
    for _ in range(runs):
        if before:
            before()
        r = run_timed(cmd, stdin=stdin, env=env)
        if r["rc"] != 0:
            return None, r
        samples.append(r)
    walls = sorted(s["wall"] for s in samples)
    return statistics.median(walls), {"walls": walls, "rss_kb": [s["rss_kb"] for s in samples]}


def count_lines(path):
    n = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return n
            n += block.count(b"\n")


def check_filter(cmd, stdin, expect_lines):
    """One run with output kept: the filter must exit 0 with one answer per
    request. Returns an error text or None."""
    out = scratch() / "filter-output"
    r = run_timed(cmd, stdin=stdin, stdout=out)
    got = count_lines(out)
    out.unlink()
    if r["rc"] != 0:
        return f"exit status {r['rc']}: {' '.join(r['stderr'])[:200]}"
    if got != expect_lines:
        return f"{got} answer lines for {expect_lines} requests"
    return None


def row(figure, value, unit, peer, peer_value, ratio, target, met, command, note=""):
    return {"figure": figure, "value": value, "unit": unit, "peer": peer, "peer_value": peer_value,
            "ratio": ratio, "target": target, "met": met, "command": command, "note": note}


def failed_row(figure, peer, target, command, note):
    return row(figure, None, "", peer, None, None, target, False, command, note)


def save(section, rows, raw):
    RESULTS.mkdir(parents=True, exist_ok=True)
    doc = {"section": section, "when": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
           "rows": rows, "raw": raw}
    (RESULTS / f"{section}.json").write_text(json.dumps(doc, indent=2) + "\n")


def need(*paths):
    missing = [str(p) for p in paths if not Path(p).exists()]
    return ", ".join(missing) + " missing" if missing else None


def generate(path, *args):
    with open(path, "wb") as f:
        subprocess.run([str(GEN)] + [str(a) for a in args], stdout=f, check=True)
    return path


def main_file(mode):
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / f"{mode}.jsonl"
    return generate(path, "--mode", mode, "--order", "mixed", "--events", 40, "--bytes", 90_000_000)


# ---------------------------------------------------------------- funnels

def bench_funnels_throughput():
    cmd_text = "scripts/bench funnels-throughput"
    rows, raw = [], {}
    for mode in ("steps", "trends"):
        path = main_file(mode)
        size = path.stat().st_size
        lines = count_lines(path)
        raw[mode] = {"file": str(path), "bytes": size, "lines": lines}
        log(f"{mode}: {size / MB:.0f} MB, {lines} requests")

        base_t, base_raw = (None, {"error": need(BASELINE)}) if need(BASELINE) else median_wall([BASELINE], stdin=path)
        jq_t, jq_raw = median_wall(["jq", "-c", "."], stdin=path, runs=max(1, RUNS - 1))
        raw[mode].update(baseline=base_raw, jq=jq_raw)

        problem = need(FUNNELS) or check_filter([FUNNELS, mode], path, lines)
        fun_t = None
        if not problem:
            fun_t, fun_raw = median_wall([FUNNELS, mode], stdin=path)
            raw[mode]["funnels"] = fun_raw
            if fun_t is None:
                problem = f"exit status {fun_raw['rc']}"
        fun_mbs = size / fun_t / MB if fun_t else None
        base_mbs = size / base_t / MB if base_t else None
        jq_mbs = size / jq_t / MB if jq_t else None
        raw[mode].update(funnels_mbs=fun_mbs, baseline_mbs=base_mbs, jq_mbs=jq_mbs)

        figure = f"funnels {mode} throughput (MB/s)"
        for peer, peer_mbs, target, limit in (("parse-only baseline (simdjson DOM)", base_mbs, ">= 0.33x", 1 / 3),
                                              ("jq -c .", jq_mbs, ">= 10x", 10.0)):
            if problem or peer_mbs is None:
                rows.append(row(figure, fun_mbs, "MB/s", peer, peer_mbs, None, target, False, cmd_text,
                                problem or "peer missing"))
                continue
            ratio = fun_mbs / peer_mbs
            rows.append(row(figure, fun_mbs, "MB/s", peer, peer_mbs, ratio, target, ratio >= limit, cmd_text))
    save("funnels-throughput", rows, raw)
    return rows


# Each workload of the grid changes one thing of the generator's default
# request (40 events, 3 breakdown values, mixed orders and attributions,
# times with three decimals: 13 digits); the last is a shape of its own, as
# a database sends it.
GRID_BYTES = 60_000_000
GRID = (
    ("generator's default, 13-digit times", []),
    ("1 event per user", ["--events", 1]),
    ("10 events per user", ["--events", 10]),
    ("100 events per user", ["--events", 100]),
    ("10,000 events per user", ["--events", 10_000]),
    ("1 breakdown value", ["--values", 1]),
    ("4 breakdown values", ["--values", 4]),
    ("1,000 breakdown values", ["--values", 1000]),
    ("ordered", ["--order", "ordered"]),
    ("strict", ["--order", "strict"]),
    ("unordered", ["--order", "unordered"]),
    ("integer times", ["--timestamps", "integer"]),
    ("17-digit times", ["--timestamps", "d17"]),
    ("20,000 users, first_touch, 3-4 values, shortest times (16-17 digits)",
     ["--lines", 20_000, "--attribution", "first_touch", "--values", "3-4", "--timestamps", "shortest"]),
)


def bench_funnels_grid():
    """The whole filter against the parse-only pass on the same file, the two
    taking turns, for every workload of the grid in both modes."""
    cmd_text = "scripts/bench funnels-grid"
    rows, raw = [], {"load_before": os.getloadavg()}
    problem = need(FUNNELS, BASELINE)
    for mode in ("steps", "trends"):
        for label, args in GRID:
            figure = f"funnels {mode} against the parse-only pass: {label} (MB/s)"
            peer = "parse-only baseline (simdjson DOM), same file, in turn"
            if problem:
                rows.append(failed_row(figure, peer, ">= 1.0x", cmd_text, problem))
                continue
            size_args = [] if "--lines" in args else ["--bytes", GRID_BYTES]
            path = generate(scratch() / "grid.jsonl", "--mode", mode, *size_args, *args)
            size, lines = path.stat().st_size, count_lines(path)
            trouble = check_filter([FUNNELS, mode], path, lines) or check_filter([BASELINE], path, 1)
            walls = {"baseline": [], "funnels": []}
            for _ in range(RUNS if not trouble else 0):
                for name, cmd in (("baseline", [BASELINE]), ("funnels", [FUNNELS, mode])):
                    r = run_timed(cmd, stdin=path, rss=False)
                    if r["rc"] != 0:
                        trouble = f"{name}: exit status {r['rc']}"
                    walls[name].append(r["wall"])
            path.unlink()
            raw[f"{mode}/{label}"] = {"generator": [str(a) for a in size_args + args], "bytes": size,
                                      "lines": lines, "walls": walls}
            if trouble:
                rows.append(failed_row(figure, peer, ">= 1.0x", cmd_text, trouble))
                continue
            base_t, fun_t = (statistics.median(walls[n]) for n in ("baseline", "funnels"))
            ratio = base_t / fun_t
            rows.append(row(figure, size / fun_t / MB, "MB/s", peer, size / base_t / MB, ratio, ">= 1.0x",
                            ratio >= 1.0, cmd_text,
                            f"bench_gen_funnels --mode {mode} {' '.join(str(a) for a in size_args + args)}: "
                            f"{size / MB:.0f} MB, {lines} requests; medians of {RUNS} runs each; load average "
                            f"{os.getloadavg()[0]:.1f} after them"))
    raw["load_after"] = os.getloadavg()
    save("funnels-grid", rows, raw)
    return rows


SCALE_SIZES = (10, 100, 1000, 10000)


def bench_funnels_scaling():
    cmd_text = "scripts/bench funnels-scaling"
    rows, raw = [], {}
    for mode in ("steps", "trends"):
        for order in ("ordered", "strict", "unordered"):
            key = f"{mode}/{order}"
            figure = f"funnels {mode} {order}: per-event cost, 10 to 10,000 events"
            problem = need(FUNNELS)
            series = {}
            if not problem:
                # Size the files so that one run takes about a second.
                probe = generate(scratch() / "probe.jsonl", "--mode", mode, "--order", order,
                                 "--events", 100, "--total-events", 300_000)
                r = run_timed([FUNNELS, mode], stdin=probe)
                probe.unlink()
                if r["rc"] != 0:
                    problem = f"exit status {r['rc']}: {' '.join(r['stderr'])[:200]}"
                else:
                    rate = 300_000 / max(r["wall"], 1e-3)
                    total = int(min(max(rate * 1.0, 50_000), 5_000_000)) // 10_000 * 10_000 or 10_000
                    raw[key] = {"total_events": total}
            files = {}
            for events in SCALE_SIZES if not problem else ():
                path = generate(scratch() / f"scale-{mode}-{order}-{events}.jsonl", "--mode", mode, "--order", order,
                                "--events", events, "--total-events", raw[key]["total_events"])
                files[events] = (path, count_lines(path))
                problem = check_filter([FUNNELS, mode], path, files[events][1])
                if problem:
                    break
            # Sizes take turns, so a change in the machine's load hits all.
            walls = {events: [] for events in files}
            for _ in range(RUNS if not problem else 0):
                for events, (path, lines) in files.items():
                    r = run_timed([FUNNELS, mode], stdin=path)
                    if r["rc"] != 0:
                        problem = f"exit status {r['rc']}"
                    walls[events].append(r["wall"])
            for path, _ in files.values():
                path.unlink()
            if not problem:
                for events, (path, lines) in files.items():
                    series[events] = statistics.median(walls[events]) / (lines * events) * 1e9
            if problem:
                rows.append(failed_row(figure, "best size", "max/min <= 2", cmd_text, problem))
                continue
            raw[key]["ns_per_event"] = series
            ratio = max(series.values()) / min(series.values())
            costs = ", ".join(f"{n}: {series[n]:.0f}" for n in SCALE_SIZES)
            rows.append(row(figure, max(series.values()), "ns/event (worst)", "best size",
                            min(series.values()), ratio, "max/min <= 2", ratio <= 2.0, cmd_text,
                            f"ns/event by events per request: {costs}"))
    rows.append(many_values_row(raw))
    save("funnels-scaling", rows, raw)
    return rows


MANY_VALUES = 160_000


def many_values_row(raw):
    """The unordered trend funnel on requests with 160,000 distinct breakdown
    values and one event ("all_events", so every value is computed), beside
    the ordered trend funnel on the same requests."""
    cmd_text = "scripts/bench funnels-scaling"
    figure = f"funnels trends unordered, {MANY_VALUES:,} values and one event, 10 requests (s)"
    peer = "trends ordered, same requests"
    problem = need(FUNNELS)
    files = {}
    for order in ("unordered", "ordered") if not problem else ():
        path = generate(scratch() / f"many-values-{order}.jsonl", "--mode", "trends", "--order", order,
                        "--events", 1, "--lines", 10, "--values", MANY_VALUES, "--attribution", "all_events")
        files[order] = path
        problem = problem or check_filter([FUNNELS, "trends"], path, 10)
    walls = {order: [] for order in files}
    for _ in range(RUNS if not problem else 0):
        for order, path in files.items():
            walls[order].append(run_timed([FUNNELS, "trends"], stdin=path)["wall"])
    for path in files.values():
        path.unlink()
    if problem:
        return failed_row(figure, peer, "<= 2x", cmd_text, problem)
    unordered, ordered = (statistics.median(walls[o]) for o in ("unordered", "ordered"))
    raw["many-values"] = {"walls": walls, "values": MANY_VALUES}
    ratio = unordered / ordered
    return row(figure, unordered, "s", peer, ordered, ratio, "<= 2x", ratio <= 2.0, cmd_text)


def peak_rss_of_pipeline(gen_args, cmd):
    """Peak memory of cmd fed straight from the generator."""
    fd, rss_file = tempfile.mkstemp(prefix="rss-", dir=scratch())
    os.close(fd)
    gen = subprocess.Popen([str(GEN)] + [str(a) for a in gen_args], stdout=subprocess.PIPE)
    proc = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + [str(c) for c in cmd],
                          stdin=gen.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    gen.stdout.close()
    gen.wait()
    text = Path(rss_file).read_text().split()
    os.unlink(rss_file)
    if proc.returncode != 0:
        return None, f"exit status {proc.returncode}: {proc.stderr.decode('utf-8', 'replace')[:200]}"
    return int(text[-1]), None


def bench_funnels_memory():
    cmd_text = "scripts/bench funnels-memory"
    rows, raw = [], {}
    for mode in ("steps", "trends"):
        figure = f"funnels {mode} peak memory, 100,000 lines (KB)"
        problem = need(FUNNELS)
        peaks = {}
        for lines in (1000, 100_000):
            if problem:
                break
            peak, problem = peak_rss_of_pipeline(["--mode", mode, "--order", "mixed", "--events", 40, "--lines", lines],
                                                 [FUNNELS, mode])
            peaks[lines] = peak
        raw[mode] = {"peak_kb": peaks}
        if problem:
            rows.append(failed_row(figure, "1,000 lines", "within 10%", cmd_text, problem))
            continue
        ratio = peaks[100_000] / peaks[1000]
        rows.append(row(figure, peaks[100_000], "KB", "1,000 lines", peaks[1000], ratio, "within 10%",
                        0.9 <= ratio <= 1.1, cmd_text))
    for mode in ("steps", "trends"):
        rows.append(large_line_row(mode, raw))
    save("funnels-memory", rows, raw)
    return rows


LARGE_EVENTS = 900_000


def proc_status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


class PoolProcess:
    """The program as a server's pool drives it: one request line written,
    its answer line read, and so on, its memory readable in between."""

    def __init__(self, prog, mode):
        self.proc = subprocess.Popen([str(prog), mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def ask(self, line):
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def kb(self, key):
        return proc_status_kb(self.proc.pid, key)

    def finish(self):
        """Closes its input; the exit status."""
        self.proc.stdin.close()
        self.proc.stdout.read()
        return self.proc.wait()


def large_line_row(mode, raw):
    """One process as a server's pool keeps it: 1,000 one-event lines, one
    line of 900,000 events, then 1,000 one-event lines again, each answered
    before the next is sent. Resident memory after the last line against
    that after the first 1,000; the peak in the note."""
    cmd_text = "scripts/bench funnels-memory"
    figure = f"funnels {mode} resident memory 1,000 lines after one {LARGE_EVENTS:,}-event line (KB)"
    peer = "after 1,000 small lines, before it"
    problem = need(FUNNELS, GEN)
    if problem:
        return failed_row(figure, peer, "within 5 MB", cmd_text, problem)
    small = generate(scratch() / "small.jsonl", "--mode", mode, "--order", "mixed", "--events", 1, "--lines", 1000)
    large = generate(scratch() / "large.jsonl", "--mode", mode, "--order", "mixed", "--events", LARGE_EVENTS,
                     "--lines", 1)
    small_lines = small.read_bytes().splitlines(keepends=True)
    large_line = large.read_bytes()
    small.unlink()
    large.unlink()
    proc = PoolProcess(FUNNELS, mode)
    answered = sum(1 for line in small_lines if proc.ask(line))
    before = proc.kb("VmRSS")
    answered += bool(proc.ask(large_line))
    with_large = proc.kb("VmRSS")
    answered += sum(1 for line in small_lines if proc.ask(line))
    after = proc.kb("VmRSS")
    peak = proc.kb("VmHWM")
    rc = proc.finish()
    raw[f"{mode}/large-line"] = {"before_kb": before, "after_large_kb": with_large, "settled_kb": after,
                                 "peak_kb": peak, "large_line_bytes": len(large_line)}
    if rc != 0 or answered != 2 * len(small_lines) + 1:
        return failed_row(figure, peer, "within 5 MB", cmd_text, f"exit status {rc}, {answered} answers")
    return row(figure, after, "KB", peer, before, after / before, "within 5 MB", after - before <= 5 * 1024, cmd_text,
               f"a {len(large_line) / MB:.0f} MB line; peak {peak} KB, {with_large} KB right after it")


# ------------------------------------------------ funnels: memory given back

EVENT_BYTES = 113  # about what the generator writes per event of a steps request


def sized_requests(path, sizes):
    """Steps requests of about the given sizes in bytes, one generator run each."""
    with open(path, "wb") as out:
        for i, size in enumerate(sizes):
            events = max(1, round(size / EVENT_BYTES))
            subprocess.run([str(GEN), "--mode", "steps", "--order", "mixed", "--events", str(events), "--lines", "1",
                            "--seed", str(i + 1)], stdout=out, check=True)
    return path


def piped_run(cmd, path):
    """cmd fed through a pipe by cat, a producer that keeps ahead of it:
    wall seconds, peak RSS (KB), exit status and the number of answers."""
    fd, rss_file = tempfile.mkstemp(prefix="rss-", dir=scratch())
    os.close(fd)
    start = time.perf_counter()
    cat = subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE)
    proc = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + [str(c) for c in cmd], stdin=cat.stdout,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cat.stdout.close()
    cat.wait()
    wall = time.perf_counter() - start
    text = Path(rss_file).read_text().split()
    os.unlink(rss_file)
    return {"wall": wall, "rss_kb": int(text[-1]) if text else None, "rc": proc.returncode,
            "answers": proc.stdout.count(b"\n")}


def stream_row(figure, path, lines, raw, key):
    """A stream through funnels and through the build that keeps every
    buffer, in turns: the give-back must not slow it down."""
    cmd_text = "scripts/bench funnels-giveback"
    peer = "the same stream, buffers kept (bench_funnels_kept)"
    problem = need(FUNNELS, KEPT)
    runs = {"funnels": [], "kept": []}
    for _ in range(max(RUNS, 5) if not problem else 0):
        for name, prog in (("funnels", FUNNELS), ("kept", KEPT)):
            r = piped_run([prog, "steps"], path)
            if r["rc"] != 0 or r["answers"] != lines:
                problem = f"{name}: exit status {r['rc']}, {r['answers']} answers for {lines} lines"
                break
            runs[name].append(r)
        if problem:
            break
    if problem:
        return failed_row(figure, peer, "<= 1.05x", cmd_text, problem)
    fun, kept = (statistics.median(r["wall"] for r in runs[n]) * 1000 for n in ("funnels", "kept"))
    fun_peak, kept_peak = (max(r["rss_kb"] for r in runs[n]) for n in ("funnels", "kept"))
    raw[key] = {"walls_ms": {n: [r["wall"] * 1000 for r in runs[n]] for n in runs},
                "peak_kb": {"funnels": fun_peak, "kept": kept_peak}, "bytes": path.stat().st_size}
    return row(figure, fun, "ms", peer, kept, fun / kept, "<= 1.05x", fun / kept <= 1.05, cmd_text,
               f"{path.stat().st_size / MB:.0f} MB through a pipe from cat; peak {fun_peak} KB against {kept_peak} KB "
               f"kept; median of {len(runs['funnels'])} alternating runs")


IDLE_LINE_BYTES = 92_000_000


def idle_row(raw):
    """One process as an idle pool keeps it: 100 one-event lines, one line of
    90 MB, then no input for a second. Resident memory then, against that of
    the build that keeps every buffer."""
    cmd_text = "scripts/bench funnels-giveback"
    figure = "funnels steps resident memory a second after a 90 MB line, then idle (KB)"
    peer = "buffers kept (bench_funnels_kept)"
    problem = need(FUNNELS, KEPT, GEN)
    if problem:
        return failed_row(figure, peer, "within 5 MB of before it", cmd_text, problem)
    small = generate(scratch() / "idle-small.jsonl", "--mode", "steps", "--order", "mixed", "--events", 1,
                     "--lines", 100).read_bytes().splitlines(keepends=True)
    large = sized_requests(scratch() / "idle-large.jsonl", [IDLE_LINE_BYTES]).read_bytes()
    figures = {}
    for name, prog in (("funnels", FUNNELS), ("kept", KEPT)):
        proc = PoolProcess(prog, "steps")
        answered = sum(1 for line in small if proc.ask(line))
        before = proc.kb("VmRSS")
        answered += bool(proc.ask(large))
        time.sleep(1.0)
        idle = proc.kb("VmRSS")
        peak = proc.kb("VmHWM")
        rc = proc.finish()
        if rc != 0 or answered != len(small) + 1:
            return failed_row(figure, peer, "within 5 MB of before it", cmd_text,
                              f"{name}: exit status {rc}, {answered} answers")
        figures[name] = {"before_kb": before, "idle_kb": idle, "peak_kb": peak}
    raw["idle"] = dict(figures, line_bytes=len(large))
    fun, kept = figures["funnels"], figures["kept"]
    return row(figure, fun["idle_kb"], "KB", peer, kept["idle_kb"], fun["idle_kb"] / kept["idle_kb"],
               "within 5 MB of before it", fun["idle_kb"] - fun["before_kb"] <= 5 * 1024, cmd_text,
               f"a {len(large) / MB:.0f} MB line; {fun['before_kb']} KB before it, peak {fun['peak_kb']} KB")


def bench_funnels_giveback():
    rows, raw = [], {}
    rng = random.Random(25)
    # Log-uniform sizes from 1 KB to 10 MB: most lines small, a few large.
    heavy = [math.exp(rng.uniform(math.log(1e3), math.log(1e7))) for _ in range(600)]
    path = sized_requests(scratch() / "heavy-tailed.jsonl", heavy)
    rows.append(stream_row("funnels steps, 600 lines of log-uniform size 1 KB to 10 MB (ms)", path, len(heavy), raw,
                           "heavy-tailed"))
    path.unlink()
    bursts = [8.5e6, 0.5e6, 0.5e6, 0.5e6, 0.5e6] * 60
    path = sized_requests(scratch() / "bursts.jsonl", bursts)
    rows.append(stream_row("funnels steps, one 8.5 MB line then four of 0.5 MB, 60 times (ms)", path, len(bursts), raw,
                           "bursts"))
    path.unlink()
    rows.append(idle_row(raw))
    save("funnels-giveback", rows, raw)
    return rows


def bench_funnels_roundtrip():
    cmd_text = "scripts/bench funnels-roundtrip"
    request = generate(scratch() / "request.jsonl", "--mode", "steps", "--order", "mixed", "--events", 40,
                       "--lines", 1)
    # Client and program share one CPU: a round trip between two CPUs mostly
    # measures how fast an idle CPU wakes up, which here varies from 7 to 80 us.
    cpu = max(os.sched_getaffinity(0))
    results = {"cpu": cpu, "cat": [], "funnels": []}
    problem = need(ROUNDTRIP, FUNNELS)
    # The two programs take turns, so a change in the machine's load hits both.
    for _ in range(max(RUNS, 5)):
        for name, prog in (("cat", ["cat"]), ("funnels", [FUNNELS, "steps"])):
            if problem:
                break
            proc = subprocess.run(["taskset", "-c", str(cpu), str(ROUNDTRIP), "--requests", "10000",
                                   "--input", str(request), "--"] + [str(p) for p in prog],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if proc.returncode != 0:
                problem = f"{name}: {proc.stderr.decode('utf-8', 'replace').strip()[:200]}"
                break
            results[name].append(json.loads(proc.stdout))
    figure = "funnels steps round trip, median of 10,000 (us)"
    if problem:
        rows = [failed_row(figure, "cat", "<= 2x", cmd_text, problem)]
    else:
        fun = statistics.median(r["median_us"] for r in results["funnels"])
        cat = statistics.median(r["median_us"] for r in results["cat"])
        ratio = fun / cat
        rows = [row(figure, fun, "us", "cat", cat, ratio, "<= 2x", ratio <= 2.0, cmd_text,
                    f"request of {results['cat'][0]['request_bytes']} bytes with 40 events; client and program "
                    f"pinned to CPU {cpu}; funnels adds {fun - cat:.1f} us to cat's round trip; median of "
                    f"{len(results['cat'])} alternating runs of 10,000 round trips each")]
    save("funnels-roundtrip", rows, results)
    return rows


def bench_funnels_engine():
    import engine_udf
    figure = "funnels as the engine's executable_pool function, 1,000,000 events (s)"
    peer = "windowFunnel, same ordered funnel and events"
    command = "scripts/bench funnels-engine"
    lib = os.environ.get("CHDB_LIB") or engine_udf.default_library()
    missing = need(FUNNELS, lib)
    if missing:
        rows = [failed_row(figure, peer, "<= 1.5x", command, missing)]
        save("funnels-engine", rows, {})
        return rows
    r = engine_udf.measure(FUNNELS, events=1_000_000, runs=max(RUNS, 3), scratch=scratch())
    same = r["udf_users_by_steps"] == r["window_funnel_users_by_steps"]
    note = (f"{r['events']} events of {r['users']} users; users by steps reached: "
            f"{r['udf_users_by_steps']} (pool function), "
            f"{'the same from windowFunnel' if same else str(r['window_funnel_users_by_steps']) + ' (windowFunnel)'}; "
            f"{r['pool_processes']} pool processes; median of {len(r['udf_runs'])} runs taking turns after one "
            f"untimed run each; grouping and sorting the events into the arrays the function takes, without it, "
            f"takes {r['arrays_seconds']:.3f} s")
    reached_figure = ("funnels as the engine's executable_pool function asked only for the steps reached "
                      "(answer read as text, its first number taken), 1,000,000 events (s)")
    wf = r["window_funnel_seconds"]
    rows = [row(figure, r["udf_seconds"], "s", peer, wf, r["udf_seconds"] / wf, "<= 1.5x",
                r["udf_seconds"] / wf <= 1.5, command, note),
            row(reached_figure, r["reached_seconds"], "s", peer, wf, r["reached_seconds"] / wf, "<= 1.5x",
                r["reached_seconds"] / wf <= 1.5, command, "same events, runs and counts as the row above")]
    save("funnels-engine", rows, r)
    return rows


# ---------------------------------------------------------------- emberscope

class Server:
    """The in-memory result server, started for one data set."""

    def __init__(self, rows, hosts=3, queries=20, depth="3-9", shape=()):
        self.dump = Path(tempfile.mkdtemp(prefix="dump-", dir=scratch()))
        self.log = open(RESULTS / f"server-{rows}.log", "wb")
        self.proc = subprocess.Popen([str(SERVER), "--rows", str(rows), "--hosts", str(hosts),
                                      "--queries", str(queries), "--depth", depth, "--dump-dir", str(self.dump)]
                                     + list(shape),
                                     stdout=subprocess.PIPE, stderr=self.log)
        info = self.proc.stdout.readline().decode().split()
        port = self.proc.stdout.readline().decode().split()
        if len(info) != 6 or len(port) != 2:
            self.close()
            raise RuntimeError("benchmark server did not start")
        self.rows, self.with_query, self.bytes = int(info[1]), int(info[3]), int(info[5])
        self.port = int(port[1])
        self.url = f"http://127.0.0.1:{self.port}/"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("EMBR_")}


def emberscope_cmd(server, outdir, fmt, *extra):
    return [EMBERSCOPE, "--dsn", server.url, "-o", str(outdir), "--date-from", DATE_FROM, "--date-to", DATE_TO,
            "--format", fmt] + list(extra)


def stack_files(outdir):
    return sorted(p for p in Path(outdir).rglob("*") if p.is_file() and p.suffix in (".txt", ".json"))


def check_emberscope(server, fmt, *extra):
    """One run with its output kept: exit 0, and every row written once to its
    global file and once more to its query's file. Returns the output folder
    (kept) and an error text or None."""
    outdir = scratch() / f"ember-{fmt}-{server.rows}"
    shutil.rmtree(outdir, ignore_errors=True)
    logfile = RESULTS / f"emberscope-{fmt}-{server.rows}.log"
    with open(logfile, "wb") as err:
        proc = subprocess.run([str(c) for c in emberscope_cmd(server, outdir, fmt, *extra)],
                              stdout=subprocess.DEVNULL, stderr=err, env=clean_env())
    if proc.returncode != 0:
        tail = logfile.read_text(errors="replace").strip().splitlines()[-1:] or [""]
        return outdir, f"exit status {proc.returncode}: {tail[0][:200]}"
    files = stack_files(outdir)
    lines = sum(count_lines(p) for p in files if p.suffix == ".txt")
    expect = server.rows + server.with_query
    if lines != expect:
        return outdir, f"{lines} stack lines written for {expect} expected"
    return outdir, None


def curl_cmd(server):
    sql = server.dump / "trace_log.sql"
    params = server.dump / "trace_log.params"
    query = params.read_text() if params.exists() else "default_format=TabSeparatedWithNamesAndTypes"
    return ["curl", "-s", "-o", "/dev/null", "-X", "GET", "--data-binary", f"@{sql}", f"{server.url}?{query}"]


# The streamed result of the download benchmark: 3 hosts and 8 queries (108
# stack files), stacks of 2 to 3 frames (about 246 bytes a row), rows of all
# files interleaved.
DOWNLOAD_SHAPE = {"hosts": 3, "queries": 8, "depth": "1-2"}


def bench_emberscope_download():
    cmd_text = "scripts/bench emberscope-download"
    rows, raw = [], {}
    RESULTS.mkdir(parents=True, exist_ok=True)
    problem = need(EMBERSCOPE, SERVER, WRITE_FLOOR)
    figure_floor = "emberscope --format raw, 1,000,000 interleaved rows into 108 files (s)"
    peer_floor = "floor: curl download + bench_write_floor (same bytes, same files)"
    figure_time = "emberscope --format raw, 1,000,000 rows (s)"
    peer_time = "curl -s -o /dev/null (same statement)"
    figure_mem = "emberscope peak memory, 1,000,000 rows (KB)"
    figure_flat = "emberscope peak memory, 1,000,000 vs 100,000 rows (KB)"
    failed = ((figure_floor, peer_floor, "<= 1.25x"), (figure_time, peer_time, "<= 1.5x"),
              (figure_mem, "-", "<= 20 MB"), (figure_flat, "100,000 rows", "within 10%"))
    if problem:
        rows = [failed_row(f, p, t, cmd_text, problem) for f, p, t in failed]
        save("emberscope-download", rows, raw)
        return rows

    raw["load_average_at_start"] = os.getloadavg()
    peaks = {}
    # The smaller run still passes the writer's whole buffer several times.
    for nrows in (100_000, 1_000_000):
        server = Server(nrows, **DOWNLOAD_SHAPE)
        try:
            log(f"emberscope against {nrows} rows ({server.bytes / MB:.0f} MB)")
            outdir, problem = check_emberscope(server, "raw")
            raw[nrows] = {"result_bytes": server.bytes, "check": problem}
            if problem:
                break
            sizes = [p.stat().st_size for p in stack_files(outdir)]
            remove = lambda: shutil.rmtree(outdir, ignore_errors=True)
            if nrows < 1_000_000:
                t, detail = median_wall(emberscope_cmd(server, outdir, "raw"), env=clean_env(), before=remove)
                remove()
                if t is None:
                    problem = f"exit status {detail['rc']}"
                    break
                peaks[nrows] = max(detail["rss_kb"])
                raw[nrows]["emberscope"] = detail
                continue
            if not (server.dump / "trace_log.sql").exists():
                problem = "no sampling statement reached the server"
                break
            floor_dir = Path(outdir).parent / "write-floor"
            floor_cmd = [WRITE_FLOOR, floor_dir] + sizes
            # The three take turns, so that a change in the machine's load
            # hits all of them.
            walls = {"emberscope": [], "curl": [], "write": []}
            rss = []
            for _ in range(RUNS):
                remove()
                r = run_timed(emberscope_cmd(server, outdir, "raw"), env=clean_env())
                if r["rc"] != 0:
                    problem = f"exit status {r['rc']}: {' '.join(r['stderr'])[:200]}"
                    break
                walls["emberscope"].append(r["wall"])
                rss.append(r["rss_kb"])
                remove()
                r = run_timed(curl_cmd(server), rss=False)
                if r["rc"] != 0:
                    problem = "curl failed"
                    break
                walls["curl"].append(r["wall"])
                shutil.rmtree(floor_dir, ignore_errors=True)
                floor_dir.mkdir()
                r = run_timed(floor_cmd, rss=False)
                shutil.rmtree(floor_dir, ignore_errors=True)
                if r["rc"] != 0:
                    problem = f"bench_write_floor failed: {' '.join(r['stderr'])[:200]}"
                    break
                walls["write"].append(r["wall"])
            if problem:
                break
            peaks[nrows] = max(rss)
            t, ct, wt = (statistics.median(walls[k]) for k in ("emberscope", "curl", "write"))
            raw[nrows].update(walls=walls, rss_kb=rss, files=len(sizes), written_bytes=sum(sizes),
                              curl_command=[str(c) for c in curl_cmd(server)],
                              floor_command=[str(c) for c in floor_cmd[:2]] + [f"<{len(sizes)} sizes>"])
            floor = ct + wt
            ratio = t / floor
            load = raw["load_average_at_start"][0]
            shape = (f"{server.bytes / MB:.0f} MB result, {len(sizes)} files, {sum(sizes) / MB:.0f} MB written; "
                     f"median of {RUNS} runs taking turns, load average {load:.1f} at the start")
            rows.append(row(figure_floor, t, "s", peer_floor, floor, ratio, "<= 1.25x", ratio <= 1.25, cmd_text,
                            f"{shape}: curl {ct:.3f} s ({server.bytes / ct / MB:.0f} MB/s), writing the files' "
                            f"bytes alone (64 KiB writes, the files in turn, same file system) {wt:.3f} s"))
            ratio = t / ct
            rows.append(row(figure_time, t, "s", peer_time, ct, ratio, "<= 1.5x", ratio <= 1.5, cmd_text,
                            f"{shape}; the floor alone is {floor / ct:.2f}x curl"))
        finally:
            server.close()
    if problem:
        done = {r["figure"] for r in rows}
        rows += [failed_row(f, p, t, cmd_text, problem) for f, p, t in failed if f not in done]
    else:
        big, small = peaks[1_000_000], peaks[100_000]
        rows.append(row(figure_mem, big, "KB", "-", None, None, "<= 20 MB", big <= 20_000, cmd_text))
        ratio = big / small
        rows.append(row(figure_flat, big, "KB", "100,000 rows", small, ratio, "within 10%", 0.9 <= ratio <= 1.1,
                        cmd_text))
    save("emberscope-download", rows, raw)
    return rows


def script_args(host, query_id, trace_type):
    title = f"hostName {host} queryId {query_id} ({trace_type}) from {DATE_FROM} to {DATE_TO}"
    count = "bytes" if "Memory" in trace_type else "samples"
    return ["--title", title, "--width", "1200", "--height", "16", "--countname", count, "--nametype", trace_type]


def bench_emberscope_render():
    cmd_text = "scripts/bench emberscope-render"
    figure = "emberscope --format svg with flamegraph.pl, 4,000 rows (s)"
    peer = "flamegraph.pl run by hand on the same stack files"
    RESULTS.mkdir(parents=True, exist_ok=True)
    problem = need(EMBERSCOPE, SERVER, FLAMEGRAPH)
    raw = {}
    if problem:
        rows = [failed_row(figure, peer, "<= 1.1x", cmd_text, problem)]
        save("emberscope-render", rows, raw)
        return rows
    server = Server(4000, hosts=1, queries=3)
    try:
        # One script at a time, as by hand: what emberscope adds to each
        # rendering (emberscope-parallel renders several at once).
        extra = ["--flamegraph-script", str(FLAMEGRAPH), "--jobs", "1"]
        outdir, problem = check_emberscope(server, "svg", *extra)
        stacks = [p for p in stack_files(outdir) if p.suffix == ".txt"]
        if not problem:
            svgs = [p for p in stacks if p.with_suffix(".svg").is_file() and p.with_suffix(".svg").stat().st_size > 0]
            if len(svgs) != len(stacks) or not stacks:
                problem = f"{len(svgs)} SVG files for {len(stacks)} stack files"
        if not problem:
            # The stack files of the checked run are the input of the runs by hand.
            hand = scratch() / "by-hand"
            shutil.rmtree(hand, ignore_errors=True)
            shutil.copytree(outdir, hand)
            jobs = []
            for p in sorted(hand.rglob("*.txt")):
                query_id, trace_type = p.name[:-len(".txt")].rsplit(".", 1)
                jobs.append((p, script_args(p.parent.name, query_id, trace_type)))
            # The two sides take turns, so a change in the machine's load hits both.
            sums, walls = [], []
            remove = lambda: shutil.rmtree(outdir, ignore_errors=True)
            for _ in range(max(RUNS, 5)):
                remove()
                r = run_timed(emberscope_cmd(server, outdir, "svg", *extra), env=clean_env(), rss=False)
                if r["rc"] != 0:
                    problem = f"exit status {r['rc']}"
                    break
                walls.append(r["wall"])
                total = 0.0
                for path, args in jobs:
                    # Started directly, as emberscope starts it.
                    r = run_timed([FLAMEGRAPH] + args, stdin=path, stdout=path.with_suffix(".svg"), rss=False)
                    if r["rc"] != 0:
                        problem = f"flamegraph.pl failed on {path.name}"
                    total += r["wall"]
                sums.append(total)
            remove()
            raw = {"stack_files": len(jobs), "script_sums": sums, "emberscope_walls": walls}
    finally:
        server.close()
    if problem:
        rows = [failed_row(figure, peer, "<= 1.1x", cmd_text, problem)]
    else:
        s = statistics.median(sums)
        t = statistics.median(walls)
        ratio = t / s
        rows = [row(figure, t, "s", peer, s, ratio, "<= 1.1x", ratio <= 1.1, cmd_text,
                    f"{len(jobs)} stack files")]
    save("emberscope-render", rows, raw)
    return rows


# 200 stack files, stacks 8 to 40 frames deep, as (hosts, queries, server
# options). "busy hour": two replicas, 24 queries of very different weight
# (rank ** -1.2) and the background, most samples CPU, so that the files
# range from a few KB to the two global CPU files of about 24 MB, which
# bound what any number of jobs can gain. "even": five replicas, 9 queries
# and trace types of equal weight, so that no file keeps the others waiting
# and the files allow as many jobs as there are CPUs.
PARALLEL_ROWS = 32_000
PARALLEL_SHAPES = {
    "busy hour": (2, 24, ["--type-shares", "0.2,0.7,0.05,0.05", "--query-skew", "1.2"]),
    "even": (5, 9, ["--type-shares", "1,1,1,1"]),
}


def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def parallel_rows(shape, job_counts, cores, raw):
    """One data shape: the same svg run with --jobs 1 and each of
    job_counts, taking turns, beside the run without rendering (--format
    xml) on the same data; the rendering stage is the difference. What the
    files allow is measured by hand: each file rendered alone, one after
    another; no number of jobs renders faster than the largest file alone."""
    cmd_text = "scripts/bench emberscope-parallel"
    figure = lambda jobs: f"emberscope rendering stage, 200 stack files ({shape}), --jobs {jobs} (s)"
    peer = "the same run with --jobs 1"
    problem = need(EMBERSCOPE, SERVER, FLAMEGRAPH)
    raw = raw.setdefault(shape, {"load_start": load_average()})
    server = None
    try:
        if not problem:
            hosts, queries, options = PARALLEL_SHAPES[shape]
            server = Server(PARALLEL_ROWS, hosts=hosts, queries=queries, depth="8-40", shape=options)
            extra = ["--flamegraph-script", str(FLAMEGRAPH)]
            outdir, problem = check_emberscope(server, "svg", *extra, "--jobs", str(cores))
        if not problem:
            stacks = [p for p in stack_files(outdir) if p.suffix == ".txt"]
            svgs = [p for p in stacks if p.with_suffix(".svg").is_file() and p.with_suffix(".svg").stat().st_size > 0]
            if len(stacks) != 200 or len(svgs) != len(stacks):
                problem = f"{len(svgs)} SVG files for {len(stacks)} stack files (200 expected)"
        if not problem:
            # Each file alone, by hand, with the arguments emberscope gives it.
            hand = scratch() / "parallel-by-hand.svg"
            alone = {}
            for path in stacks:
                query_id, trace_type = path.name[:-len(".txt")].rsplit(".", 1)
                r = run_timed([FLAMEGRAPH] + script_args(path.parent.name, query_id, trace_type), stdin=path,
                              stdout=hand, rss=False)
                if r["rc"] != 0:
                    problem = f"flamegraph.pl failed on {path.name}"
                    break
                alone[str(path.relative_to(outdir))] = {"bytes": path.stat().st_size, "seconds": r["wall"]}
            hand.unlink(missing_ok=True)
            raw["alone"] = alone
        if not problem:
            walls = {jobs: [] for jobs in [1] + job_counts}
            walls["xml"] = []
            remove = lambda: shutil.rmtree(outdir, ignore_errors=True)
            for _ in range(RUNS):
                for jobs in walls:
                    remove()
                    cmd = (emberscope_cmd(server, outdir, "xml") if jobs == "xml" else
                           emberscope_cmd(server, outdir, "svg", *extra, "--jobs", str(jobs)))
                    r = run_timed(cmd, env=clean_env(), rss=False)
                    if r["rc"] != 0:
                        problem = f"--jobs {jobs}: exit status {r['rc']}: {' '.join(r['stderr'])[:200]}"
                        break
                    walls[jobs].append(r["wall"])
                if problem:
                    break
            remove()
            raw["walls"] = {str(k): v for k, v in walls.items()}
    finally:
        if server:
            server.close()
    raw["load_end"] = load_average()
    if problem:
        return [failed_row(figure(jobs), peer, "-", cmd_text, problem) for jobs in reversed(job_counts)]

    run_wall = {jobs: statistics.median(w) for jobs, w in walls.items()}
    stage = {jobs: run_wall[jobs] - run_wall["xml"] for jobs in [1] + job_counts}
    total = sum(f["seconds"] for f in alone.values())
    largest_name, largest = max(alone.items(), key=lambda item: item[1]["seconds"])
    total_mb = sum(f["bytes"] for f in alone.values()) / MB
    rows = []
    for jobs in reversed(job_counts):
        # The shortest stage possible with this many jobs: the largest file
        # alone, or all files spread evenly, whichever takes longer.
        allowed = total / max(largest["seconds"], total / jobs)
        bound = "the largest file" if largest["seconds"] > total / jobs else f"{jobs} jobs"
        goal = 0.8 * allowed
        speedup = stage[1] / stage[jobs]
        note = (f"ratio: speed-up of the rendering stage (run with svg less the run without rendering, "
                f"{run_wall['xml']:.2f} s), --jobs 1 over --jobs {jobs}; target 0.8x what the files allow with "
                f"{jobs} jobs, {allowed:.2f}x, bound by {bound}: the largest file ({largest_name}, "
                f"{largest['bytes'] / MB:.1f} MB) takes {largest['seconds']:.2f} s alone and all {len(alone)} files "
                f"({total_mb:.0f} MB) {total:.1f} s one after another by hand; whole run {run_wall[jobs]:.2f} s "
                f"(fastest {min(walls[jobs]):.2f} s) against {run_wall[1]:.2f} s; {cores} CPUs, load average "
                f"{raw['load_start']} at the start and {raw['load_end']} at the end; median of {RUNS} runs, the "
                f"job counts taking turns")
        rows.append(row(figure(jobs), stage[jobs], "s", peer, stage[1], speedup, f">= {goal:.2f}x",
                        speedup >= goal, cmd_text, note))
    return rows


def bench_emberscope_parallel():
    cores = len(os.sched_getaffinity(0))
    RESULTS.mkdir(parents=True, exist_ok=True)
    raw = {"cores": cores}
    rows = parallel_rows("busy hour", sorted({4, 8, cores} - {1}), cores, raw)
    rows += parallel_rows("even", [cores] if cores > 1 else [], cores, raw)
    save("emberscope-parallel", rows, raw)
    return rows


# ---------------------------------------------------------------- table

SECTIONS = {
    "funnels-throughput": bench_funnels_throughput,
    "funnels-grid": bench_funnels_grid,
    "funnels-scaling": bench_funnels_scaling,
    "funnels-memory": bench_funnels_memory,
    "funnels-giveback": bench_funnels_giveback,
    "funnels-roundtrip": bench_funnels_roundtrip,
    "funnels-engine": bench_funnels_engine,
    "emberscope-download": bench_emberscope_download,
    "emberscope-render": bench_emberscope_render,
    "emberscope-parallel": bench_emberscope_parallel,
}
GROUPS = {
    "all": list(SECTIONS),
    "funnels": [s for s in SECTIONS if s.startswith("funnels")],
    "emberscope": [s for s in SECTIONS if s.startswith("emberscope")],
}


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"
    return str(v)


def table():
    lines = ["| Figure | Value | Peer | Peer value | Ratio | Target | Met | Command |",
             "|---|---|---|---|---|---|---|---|"]
    notes = []
    for section in SECTIONS:
        path = RESULTS / f"{section}.json"
        if not path.exists():
            continue
        doc = json.loads(path.read_text())
        for r in doc["rows"]:
            met = "-" if r["met"] is None else "yes" if r["met"] else "**no**"
            lines.append(f"| {r['figure']} | {fmt(r['value'])} | {r['peer']} | {fmt(r['peer_value'])} | "
                         f"{fmt(r['ratio'])} | {r['target']} | {met} | `{r['command']}` |")
            if r["note"]:
                notes.append(f"- {r['figure']}: {r['note']}")
    text = "\n".join(lines) + "\n"
    if notes:
        text += "\n" + "\n".join(notes) + "\n"
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "table.md").write_text(text)
    return text


def main(argv):
    names = argv or ["all"]
    todo = []
    for name in names:
        if name in GROUPS:
            todo += GROUPS[name]
        elif name in SECTIONS:
            todo.append(name)
        elif name != "table":
            print(f"usage: scripts/bench [{'|'.join(list(GROUPS) + list(SECTIONS) + ['table'])}]...", file=sys.stderr)
            return 2
    try:
        for section in dict.fromkeys(todo):
            log(f"== {section}")
            start = time.perf_counter()
            SECTIONS[section]()
            log(f"   {section} took {time.perf_counter() - start:.0f} s")
    finally:
        if SCRATCH is not None:
            shutil.rmtree(SCRATCH, ignore_errors=True)
    print(table(), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
