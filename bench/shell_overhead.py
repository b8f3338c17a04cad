#!/usr/bin/python3
"""bench/shell_overhead.py: what a command costs beyond its own motion, in one `vizizaru shell`
against one-shot runs: N `move --pan X --seconds 0.1`, on the simulated gimbal, or with --vm
over BlueZ in the virtual machine of the real-stack tests (tests/vm: one boot, the gimbal
served by zarvo-peripheral; the shell runs the 20 moves of tests/vm/data/shell-moves.txt).

    bench/shell_overhead.py [--count N] VIZIZARU
    bench/shell_overhead.py --vm [--count N] VIZIZARU ZARVO-PERIPHERAL

In the shell a command's overhead is the time from one move frame to the next at the gimbal
(stamped by the simulator with CLOCK_MONOTONIC, ZARVO_SIM report=PATH) minus the 0.1 s of the
move: reading the line, parsing, the move request and its acknowledgement, the end report. A
one-shot command's is its whole run, spawn to exit, minus the move: start-up, scanning,
connecting, the first frame, the move, disconnecting. In the virtual machine both are timed at
the gimbal (one move frame to the next), and the one-shot runs' wall times in the guest are
given beside."""

import argparse
import json
import os
import shutil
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


VM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "vm")


def overheads_at_gimbal(report):
    """From one move frame to the next at the gimbal, minus the move, in ms."""
    connects, times = move_times(report)
    return [(b - a) / 1000 - 1000 * MOVE_SECONDS for a, b in zip(times, times[1:])], connects


def measure_vm(viz, peripheral, count=20):
    """{"shell": [ms…], "one_shot": [ms…], "one_shot_wall": [ms…], "connects": n,
    "one_shot_connects": n}, over BlueZ in one boot of the tests' virtual machine."""
    boot = os.path.join(VM, "boot")
    if not os.path.exists(boot):
        raise RuntimeError("the virtual-machine harness is not in this tree (tests/vm/boot)")
    if not shutil.which("qemu-system-x86_64"):
        raise RuntimeError("qemu-system-x86_64 is missing (scripts/setup installs it)")
    with tempfile.TemporaryDirectory(prefix="zarvo-shell-vm-") as tmp:
        cases = os.path.join(tmp, "cases")
        with open(cases, "w") as f:
            f.write("run_case shell-moves input=/opt/zarvo/shell-moves.txt -- --json shell\n"
                    f"run_case one-shot-moves repeat={count} limit={60 + 15 * count} -- "
                    f"--json move --pan @N@ --seconds {MOVE_SECONDS}\n")
        results = os.path.join(tmp, "results")
        done = subprocess.run([boot, "--vizizaru", viz, "--peripheral", peripheral, "--results",
                               results, "--cases", cases], capture_output=True, text=True)
        if done.returncode != 0:
            tail = (done.stdout + done.stderr).strip().splitlines()[-3:]
            raise RuntimeError(f"the virtual machine's boot failed (status {done.returncode}): "
                               + " / ".join(tail))
        got = {}
        for name in ("shell-moves", "one-shot-moves"):
            with open(os.path.join(results, name, "status")) as f:
                status = int(f.read())
            if status != 0:
                raise RuntimeError(f"the case {name} ended with status {status}")
        got["shell"], got["connects"] = overheads_at_gimbal(
            os.path.join(results, "shell-moves", "report.json"))
        got["one_shot"], got["one_shot_connects"] = overheads_at_gimbal(
            os.path.join(results, "one-shot-moves", "report.json"))
        with open(os.path.join(results, "one-shot-moves", "runs")) as f:
            got["one_shot_wall"] = [1000 * (float(t) - MOVE_SECONDS) for t in f.read().split()]
        if len(got["one_shot_wall"]) != count or len(got["one_shot"]) != count - 1:
            raise RuntimeError(f"{len(got['one_shot_wall'])} one-shot runs and "
                               f"{len(got['one_shot']) + 1} move frames for {count}")
        return got


def measure(viz, count=20):
    """{"shell": [ms…], "one_shot": [ms…], "connects": n}."""
    with tempfile.TemporaryDirectory() as tmp:
        shell, connects = in_shell(viz, tmp, count)
        return {"shell": shell, "one_shot": one_shot(viz, count), "connects": connects}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--vm", action="store_true", help="over BlueZ in the virtual machine")
    ap.add_argument("vizizaru")
    ap.add_argument("peripheral", nargs="?", help="zarvo-peripheral (with --vm)")
    args = ap.parse_args()
    if args.vm:
        if not args.peripheral:
            ap.error("--vm needs the path of zarvo-peripheral")
        got = measure_vm(args.vizizaru, args.peripheral, args.count)
    else:
        got = measure(args.vizizaru, args.count)
    for k in ("shell", "one_shot", "one_shot_wall"):
        if k not in got:
            continue
        v = got[k]
        print(f"{k}: median {statistics.median(v):.2f} ms, worst {max(v):.2f} ms "
              f"({len(v)} commands)")
    ratio = statistics.median(got["one_shot"]) / statistics.median(got["shell"])
    print(f"one-shot over shell: {ratio:.1f}x; connections in the shell: {got['connects']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
