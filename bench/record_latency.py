#!/usr/bin/env python3
"""Time from a key press in `vizizaru record` to the move frame at the gimbal.

Runs the built vizizaru's teach mode on a pseudo-terminal against the simulated gimbal, which
records every frame it receives with CLOCK_MONOTONIC microseconds (ZARVO_SIM=report=PATH).
Each press of the right arrow is written to the terminal at a known CLOCK_MONOTONIC time; its
latency is the time to the first absolute move (04/14) whose pan target includes that press.

  * single presses, far enough apart that none waits for the previous move frame;
  * a held key: presses at a typical key-repeat rate (30 a second), where a press may wait for
    the 50 ms spacing of move frames (coalescing).

Goal: under 60 ms for every press, coalescing included.

    bench/record_latency.py [--binary build/vizizaru] [--presses 30] [--check]

With --check the exit status is 1 when the goal is missed. Run it on a quiet machine.
"""

import argparse
import fcntl
import json
import os
import pty
import random
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RIGHT = b"\x1b[C"
GOAL_MS = 60.0


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def read_until(fd, text, limit_s=30.0):
    seen = b""
    deadline = time.monotonic() + limit_s
    while text not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit(f"record_latency: gave up waiting for {text!r}; saw {seen[-400:]!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                break
    return seen


def drain(fd):
    while select.select([fd], [], [], 0)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


def pan_targets(report_path):
    with open(report_path) as f:
        report = json.load(f)
    moves = []
    for frame in report["frames"]:
        if frame["cmd"] != "04/14":
            continue
        b = bytes.fromhex(frame["payload"].replace(" ", ""))
        pan = struct.unpack("<h", b[0:2])[0]  # tenths of a degree
        moves.append((frame["t_us"], pan))
    return moves


def latencies(presses, moves):
    """presses: (t_us, pan target in tenths after it); the first move at or past each."""
    out = []
    for t, pan in presses:
        later = [m_t for m_t, m_pan in moves if m_t >= t and m_pan >= pan]
        if later:
            out.append((min(later) - t) / 1000.0)
        else:
            out.append(float("inf"))
    return out


def run(binary, presses, held):
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "report.json")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        env = dict(os.environ, ZARVO_SIM=f"report={report}")
        proc = subprocess.Popen(
            [binary, "--simulate", "record", os.path.join(tmp, "p.json")],
            stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        read_until(master, b"attitude  pan 0  tilt 0  roll 0")
        sent = []
        pan = 0
        for i in range(presses):
            if held:
                time.sleep(1 / 30)
            else:
                time.sleep(random.uniform(0.15, 0.3))
            drain(master)
            pan += 10  # the step is 1 degree
            t = monotonic_us()
            os.write(master, RIGHT)
            sent.append((t, pan))
        time.sleep(0.3)
        os.write(master, b"q")
        deadline = time.monotonic() + 30
        while proc.poll() is None and time.monotonic() < deadline:
            drain(master)
            time.sleep(0.02)
        if proc.poll() is None:
            proc.kill()
            raise SystemExit("record_latency: vizizaru did not quit")
        os.close(master)
        return latencies(sent, pan_targets(report))


def summary(name, values):
    values = sorted(values)
    p90 = values[int(0.9 * (len(values) - 1))]
    print(f"{name:<16} presses {len(values):>3}  median {statistics.median(values):6.1f} ms"
          f"  p90 {p90:6.1f} ms  max {values[-1]:6.1f} ms")
    return values[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "vizizaru"))
    parser.add_argument("--presses", type=int, default=30)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    worst = max(summary("single presses", run(args.binary, args.presses, held=False)),
                summary("held key", run(args.binary, args.presses, held=True)))
    print(f"goal: every press under {GOAL_MS:.0f} ms: {'met' if worst < GOAL_MS else 'missed'}")
    if args.check and worst >= GOAL_MS:
        sys.exit(1)


if __name__ == "__main__":
    main()
