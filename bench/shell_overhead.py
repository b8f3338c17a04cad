#!/usr/bin/python3
"""bench/shell_overhead.py: what a command costs beyond its own motion, in one `vizizaru shell`
against one-shot runs: N `move --pan X --seconds 0.1`, on the simulated gimbal.

    bench/shell_overhead.py [--count N] VIZIZARU

In the shell a command's overhead is the time from one move frame to the next at the gimbal
(stamped by the simulator with CLOCK_MONOTONIC, ZARVO_SIM report=PATH) minus the 0.1 s of the
move: reading the line, parsing, the move request and its acknowledgement, the end report. A
one-shot command's is its whole run, spawn to exit, minus the move: start-up, scanning,
connecting, the first frame, the move, disconnecting."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MOVE_SECONDS = 0.1


def pans(count):
    return [10 * ((i % 5) - 2) for i in range(count)]


def move_times(report):
    with open(report) as f:
        doc = json.load(f)
    return doc["connects"], [f["t_us"] for f in doc["frames"] if f["cmd"] == "04/14"]


def in_shell(viz, tmp, count):
    """Per-command overheads in ms (count - 1 of them) and the number of connections."""
    report = os.path.join(tmp, "shell.json")
    script = "".join(f"move --pan {p} --seconds {MOVE_SECONDS}\n" for p in pans(count))
    done = subprocess.run([viz, "--simulate", "shell"], input=script, capture_output=True,
                          text=True, env={**os.environ, "ZARVO_SIM": f"report={report}"},
                          timeout=60 + count)
    if done.returncode != 0:
        raise RuntimeError(f"the shell ended with status {done.returncode}: {done.stderr}")
    connects, times = move_times(report)
    if len(times) != count:
        raise RuntimeError(f"{len(times)} move frames for {count} moves")
    return [(b - a) / 1000 - 1000 * MOVE_SECONDS for a, b in zip(times, times[1:])], connects


def one_shot(viz, count):
    overheads = []
    for p in pans(count):
        start = time.perf_counter()
        done = subprocess.run([viz, "--simulate", "move", "--pan", str(p), "--seconds",
                               str(MOVE_SECONDS)], capture_output=True, text=True, timeout=60)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError(f"move ended with status {done.returncode}: {done.stderr}")
        overheads.append(1000 * (took - MOVE_SECONDS))
    return overheads


def measure(viz, count=20):
    """{"shell": [ms…], "one_shot": [ms…], "connects": n}."""
    with tempfile.TemporaryDirectory() as tmp:
        shell, connects = in_shell(viz, tmp, count)
        return {"shell": shell, "one_shot": one_shot(viz, count), "connects": connects}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("vizizaru")
    args = ap.parse_args()
    got = measure(args.vizizaru, args.count)
    for k in ("shell", "one_shot"):
        v = got[k]
        print(f"{k}: median {statistics.median(v):.2f} ms, worst {max(v):.2f} ms "
              f"({len(v)} commands)")
    ratio = statistics.median(got["one_shot"]) / statistics.median(got["shell"])
    print(f"one-shot over shell: {ratio:.1f}x; connections in the shell: {got['connects']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
