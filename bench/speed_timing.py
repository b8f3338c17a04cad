#!/usr/bin/env python3
"""Timing of the speed stream, measured where it matters: at the gimbal.

Runs the built vizizaru against the simulated gimbal, which records every frame it receives
with CLOCK_MONOTONIC microseconds (ZARVO_SIM=report=PATH), and prints:

  * for `speed --pan 20 --seconds 10`: the number of speed frames, the median, 1st and 99th
    percentile of the intervals between them, the smallest and the largest;
  * for the same command interrupted by SIGINT (sent at a known CLOCK_MONOTONIC time, at a
    different phase of the 20 ms grid in each run): the time from the signal to the first stop
    frame the gimbal received.

Goals: intervals of 20 ms at the median and within 19..21 ms at the 1st and 99th percentile,
none under 15 ms (no bursts), SIGINT to the first stop frame under 5 ms.

    bench/speed_timing.py [--binary build/vizizaru] [--seconds 10] [--interrupts 5] [--check]

With --check the exit status is 1 when a goal is missed. Run it on a quiet machine: other
work on the same cores shows up as late ticks.
"""

import argparse
import json
import os
import random
import selectors
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SPEED_PAN_20 = "c8 00 00 00 00 00 80"
STOP = "00 00 00 00 00 00 00"


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def read_report(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)["frames"]


def percentile(sorted_values, p):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, min(len(sorted_values), round(p / 100 * len(sorted_values) + 0.5)))
    return sorted_values[rank - 1]


def run_speed(binary, seconds, report, interrupt_after=None):
    """Runs one speed command; returns (exit status, SIGINT time in us or None, stderr)."""
    env = dict(os.environ, ZARVO_SIM=f"report={report}")
    cmd = [binary, "--simulate", "speed", "--pan", "20", "--seconds", str(seconds)]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stderr, selectors.EVENT_READ)
    err = b""
    sigint_us = None
    connected_at = None
    deadline = time.monotonic() + seconds + 60
    while proc.poll() is None and time.monotonic() < deadline:
        if connected_at is not None and sigint_us is None and interrupt_after is not None:
            due = connected_at + interrupt_after
            if time.monotonic() >= due:
                sigint_us = monotonic_us()
                proc.send_signal(signal.SIGINT)
                continue
            timeout = max(0.0, due - time.monotonic())
        else:
            timeout = 0.2
        for key, _ in sel.select(timeout):
            chunk = os.read(key.fd, 65536)
            if chunk:
                err += chunk
            else:
                sel.unregister(key.fileobj)
            if connected_at is None and b"connected to" in err:
                connected_at = time.monotonic()
    if proc.poll() is None:
        proc.kill()
        raise SystemExit("speed_timing: vizizaru did not end in time")
    rest_out, rest_err = proc.communicate()
    return proc.returncode, sigint_us, (err + rest_err).decode(errors="replace")


def stream_figures(binary, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        status, _, err = run_speed(binary, seconds, report)
        if status != 0:
            raise SystemExit(f"speed_timing: vizizaru ended with {status}:\n{err}")
        frames = read_report(report)
    speeds = [f["t_us"] for f in frames if f["cmd"] == "04/0c" and f["payload"] == SPEED_PAN_20]
    intervals = sorted((b - a) / 1000 for a, b in zip(speeds, speeds[1:]))
    return len(speeds), intervals


def interrupt_latencies(binary, runs):
    latencies = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(runs):
            report = os.path.join(tmp, f"report{i}.json")
            # A different phase of the 20 ms grid each time.
            after = 1.0 + random.uniform(0, 0.04)
            status, sigint_us, err = run_speed(binary, 30, report, interrupt_after=after)
            if status != 130:
                raise SystemExit(f"speed_timing: an interrupted run ended with {status}:\n{err}")
            stops = [f["t_us"] for f in read_report(report)
                     if f["cmd"] == "04/0c" and f["payload"] == STOP and f["t_us"] >= sigint_us]
            if not stops:
                raise SystemExit("speed_timing: no stop frame reached the gimbal after SIGINT")
            latencies.append((stops[0] - sigint_us) / 1000)
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "vizizaru"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--interrupts", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="exit 1 when a goal is missed")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"speed_timing: no vizizaru at {binary} (build it, or give --binary)")

    count, intervals = stream_figures(binary, args.seconds)
    if len(intervals) < 2:
        raise SystemExit("speed_timing: fewer than three speed frames reached the gimbal")
    median = statistics.median(intervals)
    p1, p99 = percentile(intervals, 1), percentile(intervals, 99)
    smallest, largest = intervals[0], intervals[-1]
    latencies = interrupt_latencies(binary, args.interrupts) if args.interrupts > 0 else []

    goals = [
        ("median interval 20 ms (+-0.5)", abs(median - 20) <= 0.5),
        ("1st and 99th percentile within 19..21 ms", 19 <= p1 and p99 <= 21),
        ("no interval under 15 ms", smallest >= 15),
    ]
    if latencies:
        goals.append(("SIGINT to first stop frame under 5 ms", max(latencies) < 5))

    print(f"speed --pan 20 --seconds {args.seconds:g}: {count} speed frames "
          f"(expected about {args.seconds * 50:.0f})")
    print(f"  interval median {median:.3f} ms  p1 {p1:.3f} ms  p99 {p99:.3f} ms  "
          f"min {smallest:.3f} ms  max {largest:.3f} ms")
    if latencies:
        print(f"SIGINT to first stop frame over {len(latencies)} runs: median "
              f"{statistics.median(latencies):.3f} ms  max {max(latencies):.3f} ms  "
              f"(each: {', '.join(f'{x:.3f}' for x in latencies)})")
    try:
        load = os.getloadavg()[0]
        print(f"load average {load:.2f} on {os.cpu_count()} cores")
    except OSError:
        pass
    for name, ok in goals:
        print(f"  {'ok  ' if ok else 'MISS'} {name}")
    if args.check and not all(ok for _, ok in goals):
        sys.exit(1)


if __name__ == "__main__":
    main()
