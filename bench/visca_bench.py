#!/usr/bin/python3
"""bench/visca_bench.py: `vizizaru serve --visca` on the simulated gimbal, driven by a PTZ
controller written here (framed VISCA over UDP, loopback), timed where it matters: at the gimbal
for a drive (the simulator's report, CLOCK_MONOTONIC as time.monotonic_ns reads it), at the
controller for an inquiry's answer.

    bench/visca_bench.py [--binary build-release/vizizaru] [--only WHAT] [--quick]

WHAT is one of: drive, inquiry, flood. bench/report calls the same functions for its rows;
alone, this prints their figures."""

import argparse
import os
import random
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_bench as sb  # noqa: E402
import zarvo_bench as zb  # noqa: E402

Failed = sb.Failed
percentile = sb.percentile

DRIVE = bytes.fromhex("81 01 06 01 10 10 02 03 FF")  # right at speed 10h
STOP = bytes.fromhex("81 01 06 01 00 00 03 03 FF")
POSITION = bytes.fromhex("81 09 06 12 FF")


class Controller:
    """A framed VISCA controller on its own UDP port."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.seq = 0

    def packet(self, message):
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        kind = 0x0110 if message[1] == 0x09 else 0x0100
        return (kind.to_bytes(2, "big") + len(message).to_bytes(2, "big") +
                self.seq.to_bytes(4, "big") + message)

    def send(self, message):
        """Sends one message; the time it left (CLOCK_MONOTONIC µs)."""
        data = self.packet(message)
        at = sb.now_us()
        self.sock.sendto(data, ("127.0.0.1", self.port))
        return at

    def answers(self, count, timeout=5):
        """The next `count` answers as (arrival µs, payload)."""
        got = []
        self.sock.settimeout(timeout)
        for _ in range(count):
            data, _ = self.sock.recvfrom(4096)
            got.append((sb.now_us(), data[8:]))
        return got

    def close(self):
        self.sock.close()


class Server(sb.Server):
    """`serve` with framed VISCA on a free port of loopback."""

    def __init__(self, viz, tmp, args=()):
        super().__init__(viz, tmp, args=["--visca", "0", *args])
        import json
        first = json.loads(self.run.text("out").splitlines()[0])
        self.visca = int(first["visca"]["framed"].rsplit(":", 1)[1])


def drive_latency(viz, tmp, trials=1000):
    """A drive datagram that starts motion to the first speed frame at the gimbal, in ms."""
    server = Server(viz, tmp)
    sent = []
    rng = random.Random(trials)
    try:
        c = Controller(server.visca)
        for _ in range(trials):
            # Well after the last drive's stop frames (as the WebSocket bench waits), at a
            # random phase of the 20 ms grid.
            time.sleep(0.25 + rng.uniform(0, 0.02))
            sent.append(c.send(DRIVE))
            c.answers(2)
            time.sleep(0.03)
            c.send(STOP)
            c.answers(2)
        time.sleep(0.2)
        c.close()
    finally:
        done, sim = server.stop()
    frames = [f.t_us for f in sb.speed_frames(sim)]
    out = []
    for at in sent:
        first = next((t for t in frames if t >= at), None)
        if first is None:
            raise Failed("no speed frame after a drive")
        out.append((first - at) / 1000)
    return out, done


def inquiry_latency(viz, tmp, trials=1000):
    """A position inquiry to its answer at the controller, in ms."""
    server = Server(viz, tmp)
    out = []
    try:
        c = Controller(server.visca)
        for _ in range(trials):
            at = c.send(POSITION)
            (arrived, answer), = c.answers(1)
            if answer[:2] != b"\x90\x50" or len(answer) != 11:
                raise Failed(f"an answer that is not a position: {answer.hex(' ')}")
            out.append((arrived - at) / 1000)
        c.close()
    finally:
        done, _ = server.stop()
    return out, done


def flood(viz, tmp, datagrams=100_000, senders=8):
    """`datagrams` from `senders` ports (inquiries, drives from controllers without the lease,
    malformed ones) while one controller drives: the largest interval between speed frames at
    the gimbal during the flood, and VmRSS before and after."""
    server = Server(viz, tmp)
    try:
        pilot = Controller(server.visca)
        pilot.send(DRIVE)
        pilot.answers(2)
        keep = threading.Event()

        def keep_alive():  # the drive goes on while its controller is heard from
            while not keep.is_set():
                pilot.send(POSITION)
                time.sleep(0.2)

        alive = threading.Thread(target=keep_alive)
        alive.start()
        time.sleep(1)
        before = sb.rss_kb(server.pid)
        kinds = [POSITION, DRIVE, STOP, bytes.fromhex("81 01 7E 01 FF"), bytes(40),
                 bytes.fromhex("01 00 00 09 00 00 00 01 81 01 06 01 10")]
        socks = [Controller(server.visca) for _ in range(senders)]
        for s in socks:
            s.sock.setblocking(False)
        begin = sb.now_us()
        for n in range(datagrams):
            s = socks[n % senders]
            try:
                s.sock.sendto(s.packet(kinds[n % len(kinds)]), ("127.0.0.1", server.visca))
            except BlockingIOError:
                time.sleep(0.001)
            if n % 64 == 0:  # the answers are not read: let them go
                for r in socks:
                    try:
                        while r.sock.recv(4096):
                            pass
                    except BlockingIOError:
                        pass
        end = sb.now_us()
        time.sleep(1)
        after = sb.rss_kb(server.pid)
        keep.set()
        alive.join()
        pilot.send(STOP)
        time.sleep(0.3)
        for s in socks + [pilot]:
            s.close()
    finally:
        done, sim = server.stop()
    times = [f.t_us for f in sb.speed_frames(sim) if begin <= f.t_us <= end]
    if len(times) < 2:
        raise Failed("no speed stream at the gimbal during the flood")
    gaps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    return dict(before_kb=before, after_kb=after, seconds=(end - begin) / 1e6,
                frames=len(times), largest=max(gaps),
                over=sum(1 for g in gaps if g > 2 * zb.SPEED_PERIOD_MS), done=done)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(zb.REPO, "build-release", "vizizaru"))
    ap.add_argument("--only", choices=["drive", "inquiry", "flood"])
    ap.add_argument("--quick", action="store_true", help="fewer trials")
    args = ap.parse_args()
    viz = os.path.abspath(args.binary)
    q = args.quick
    print(f"load {zb.load_average()}")
    with tempfile.TemporaryDirectory(prefix="zarvo-visca-bench-") as tmp:
        for name, measure in (("drive", drive_latency), ("inquiry", inquiry_latency)):
            if args.only in (None, name):
                values, _ = measure(viz, tmp, 100 if q else 1000)
                print(f"{name}: median {statistics.median(values):.2f} ms, p99 "
                      f"{percentile(values, 99):.2f} ms, worst {max(values):.2f} ms "
                      f"({len(values)} trials)")
        if args.only in (None, "flood"):
            r = flood(viz, tmp, 10_000 if q else 100_000)
            print(f"flood: {r['seconds']:.1f} s; speed frames {r['frames']}, largest interval "
                  f"{r['largest']:.2f} ms, {r['over']} over 40 ms; VmRSS {r['before_kb']} → "
                  f"{r['after_kb']} kB")


if __name__ == "__main__":
    main()
