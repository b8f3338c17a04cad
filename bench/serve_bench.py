#!/usr/bin/python3
"""bench/serve_bench.py: `vizizaru serve` on the simulated gimbal, driven by WebSocket clients
(Debian's python3-websockets) on loopback, timed where it matters: at the gimbal.

The simulated gimbal stamps every frame it receives with CLOCK_MONOTONIC (ZARVO_SIM
report=PATH); this script's clients stamp what they send and receive with the same clock
(time.monotonic_ns), so a client's send time against a frame's time is the server's latency.

    bench/serve_bench.py [--binary build-release/vizizaru] [--only WHAT] [--quick]

WHAT is one of: vel, observers, idle, deadman, storm. bench/report calls the same functions
for its rows; alone, this prints their figures."""

import argparse
import asyncio
import json
import os
import random
import signal
import statistics
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zarvo_bench as zb  # noqa: E402

try:
    import websockets
except ImportError:  # the report says so in its rows
    websockets = None

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
OBSERVER_HZ = 20
DEADMAN_S = 0.3  # the server's default


class Failed(Exception):
    """A measurement that could not be made; the message says why."""


def now_us():
    return time.monotonic_ns() // 1000


def percentile(values, p):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, min(len(ordered), round(p / 100 * len(ordered) + 0.5)))
    return ordered[rank - 1]


def pan_of(frame):
    """The pan rate a speed frame carries, deg/s (tenths, little-endian, pan first)."""
    return int.from_bytes(frame.payload[0:2], "little", signed=True) / 10


def cpu_ticks(pid):
    """utime + stime of a process from /proc/PID/stat, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # the 14th and 15th fields of the whole line


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failed("no VmRSS in /proc")


def cpu_share(pid, seconds):
    """The share of one core the process used over `seconds` of wall time, in percent. Sleeps:
    run it beside the load, in another thread or after it started."""
    t0, c0 = time.monotonic(), cpu_ticks(pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_ticks(pid)
    return 100 * (c1 - c0) / CLOCK_TICK / (t1 - t0)


class Server:
    """`vizizaru --simulate --json serve --listen 127.0.0.1:0 --token-file F` until stop(); the
    port from its first line, the token from the file it creates."""

    def __init__(self, viz, tmp, args=(), sim=(), prefix=()):
        if websockets is None:
            raise Failed("python3-websockets is not installed")
        os.makedirs(tmp, exist_ok=True)
        self.report = os.path.join(tmp, "serve-report.json")
        token_file = os.path.join(tmp, "token")
        if os.path.exists(token_file):
            os.unlink(token_file)
        self.run = zb.Run([*prefix, viz, "--simulate", "--json", "serve", "--listen", "127.0.0.1:0",
                           "--token-file", token_file, *args],
                          env={"ZARVO_SIM": ",".join([*sim, f"report={self.report}"])})
        self.pid = self.run.proc.pid
        if not self.run.wait_for('"event":"serving"', 30):
            self.stop()
            raise Failed(f"serve did not announce itself: {self.run.text('err').strip()[-200:]}")
        first = json.loads(self.run.text("out").splitlines()[0])
        self.port = int(first["listen"].rsplit(":", 1)[1])
        self.url = f"ws://127.0.0.1:{self.port}/api/ws"
        with open(token_file) as f:
            self.token = f.readline().strip()
        if not self.run.wait_for("serve: connected to", 30):
            self.stop()
            raise Failed("serve did not connect to the simulated gimbal")

    def stop(self, signo=signal.SIGINT):
        """Ends the server; its outcome and the simulator's report (None when missing)."""
        self.run.interrupt(signo)
        # finish() counts from the start: 30 s from now.
        done = self.run.finish((zb.monotonic_us() - self.run.start_us) / 1e6 + 30)
        return done, zb.read_report(self.report)


class Client:
    """One authenticated WebSocket client; every message it receives is kept with its arrival
    time (CLOCK_MONOTONIC µs) by a reader task."""

    def __init__(self, ws, hello):
        self.ws, self.hello, self.id = ws, hello, hello.get("client")
        self.received = []  # (µs, message)
        self.waiters = []
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, url, token):
        ws = await websockets.connect(url, ping_interval=None, compression=None,
                                      max_size=1 << 20, close_timeout=2)
        await ws.send(json.dumps({"auth": token}))
        hello = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if hello.get("event") != "hello":
            await ws.close()
            raise Failed(f"no hello after authenticating: {hello}")
        return cls(ws, hello)

    async def _read(self):
        try:
            async for text in self.ws:
                at = now_us()
                message = json.loads(text)
                self.received.append((at, message))
                for test, future in list(self.waiters):
                    if not future.done() and test(message):
                        future.set_result(message)
        except websockets.exceptions.ConnectionClosed:
            pass

    async def send(self, message):
        at = now_us()
        await self.ws.send(json.dumps(message))
        return at

    async def wait(self, test, timeout=5):
        for _, m in self.received:
            if test(m):
                return m
        future = asyncio.get_running_loop().create_future()
        entry = (test, future)
        self.waiters.append(entry)
        try:
            return await asyncio.wait_for(future, timeout)
        finally:
            self.waiters.remove(entry)

    async def take(self):
        await self.send({"op": "take"})
        await self.wait(lambda m: m.get("event") == "lease" and m.get("pilot") == self.id)

    async def close(self):
        await self.ws.close()
        await self.reader


async def session(url, token):
    """A client's whole session, once: take control, stream vel for a second, run a move line
    and status, then close."""
    client = await Client.open(url, token)
    await client.send({"op": "subscribe", "attitude": 20})
    await client.take()
    for seq in range(1, 51):
        await client.send({"op": "vel", "pan": 20, "tilt": -5, "seq": seq})
        await asyncio.sleep(0.02)
    await client.send({"op": "vel", "pan": 0, "seq": 51})
    await client.send({"line": "move --pan 10 --seconds 0.5", "id": 1})
    await client.send({"line": "status", "id": 2})
    await client.wait(lambda m: m.get("done") == "move", timeout=60)
    await client.close()


def one_session(viz, tmp, prefix=()):
    """A server (under `prefix`, such as valgrind) with one client's session, ended by SIGINT:
    the outcome."""
    server = Server(viz, tmp, prefix=prefix)
    try:
        asyncio.run(asyncio.wait_for(session(server.url, server.token), 120))
    finally:
        done, _ = server.stop()
    return done


def speed_frames(sim):
    if sim is None:
        raise Failed("the simulator left no report")
    return [f for f in sim.frames if f.is_speed]


def first_carrying(frames, since_us, pan):
    """The time of the first speed frame at or after `since_us` that carries `pan`."""
    for f in frames:
        if f.t_us >= since_us and abs(pan_of(f) - pan) < 0.05:
            return f.t_us
    return None


# --- vel: start and change ----------------------------------------------------------------


async def vel_trials(url, token, trials, rng):
    pilot = await Client.open(url, token)
    await pilot.take()
    seq = 0
    starts, changes = [], []

    async def vel(pan):
        nonlocal seq
        seq += 1
        return await pilot.send({"op": "vel", "pan": pan, "seq": seq})

    for i in range(trials):
        a, b = 10.0 + i, 100.0 + i  # every rate its own: the frames tell whose they are
        # Well after the last stream's stop frames, at a random phase of the 20 ms grid.
        await asyncio.sleep(0.25 + rng.uniform(0, 0.04))
        starts.append((await vel(a), a))
        for _ in range(3):
            await asyncio.sleep(0.05)
            await vel(a)
        await asyncio.sleep(rng.uniform(0, 0.04))
        changes.append((await vel(b), b))
        for _ in range(3):
            await asyncio.sleep(0.05)
            await vel(b)
        await vel(0)
    await asyncio.sleep(0.3)
    await pilot.close()
    return starts, changes


def vel_latency(viz, tmp, trials=50):
    """A vel that starts motion to its first speed frame, and a change during a stream to the
    first frame that carries it, in ms."""
    server = Server(viz, tmp)
    try:
        starts, changes = asyncio.run(vel_trials(server.url, server.token, trials,
                                                 random.Random(trials)))
    finally:
        done, sim = server.stop()
    frames = speed_frames(sim)

    def latencies(sent):
        out = []
        for at, pan in sent:
            seen = first_carrying(frames, at, pan)
            if seen is None:
                raise Failed(f"no speed frame carried pan {pan:g}")
            out.append((seen - at) / 1000)
        return out
    return latencies(starts), latencies(changes), done


# --- attitude observers -------------------------------------------------------------------


async def observe(url, token, count, hz, seconds):
    """`count` clients subscribed at `hz` for `seconds`: per client, its subscribe time and its
    events' arrival times; the time the clients began to close; the HTTP statuses of the
    clients the server refused (beyond its limit of connections)."""
    clients, refused = [], []
    for _ in range(count):
        try:
            clients.append(await Client.open(url, token))
        except websockets.exceptions.InvalidStatusCode as e:
            refused.append(e.status_code)  # the server's limit on connections: 503
    if not clients:
        raise Failed(f"every client was refused (HTTP {refused[0]})")
    subscribed = []
    for c in clients:
        subscribed.append(await c.send({"op": "subscribe", "attitude": hz}))
    await asyncio.sleep(seconds)
    end = now_us()
    for c in clients:
        await c.close()
    return [(t, [at for at, m in c.received if m.get("event") == "attitude" and at <= end])
            for t, c in zip(subscribed, clients)], end, refused


def lags_of(subscribed_us, arrivals, period_us):
    """Attitude events carry no time of their own. The server's timer for a client starts as
    its subscription arrives and ticks every period from there; each event is placed on the
    latest tick at or before its arrival that comes before the next event's tick (counted back
    from the last event, so that events that arrive together are each given a tick of their
    own), and its lag is the time from that tick to its arrival. A tick the server skipped
    shortens the lag found: the count of events against the ticks tells of those."""
    lags, tick = [], None
    for at in reversed(arrivals):
        latest = (at - subscribed_us) // period_us
        tick = latest if tick is None else min(tick - 1, latest)
        lags.append((at - subscribed_us - tick * period_us) / 1000)
    return lags[::-1]


def observers(viz, tmp, count=100, hz=OBSERVER_HZ, seconds=10, push_hz=50):
    """The server's CPU share while `count` observers take attitude at `hz`, their lags and
    intervals. The simulator pushes at `push_hz` (above `hz`, so that every tick has a reading
    newer than the last one sent)."""
    server = Server(viz, tmp, sim=[f"push-hz={push_hz}"])
    result = {}
    try:
        async def measure():
            task = asyncio.ensure_future(observe(server.url, server.token, count, hz,
                                                 seconds + 2))
            await asyncio.sleep(1.5)  # every client in and subscribed (one second's margin)
            result["cpu"] = await asyncio.to_thread(cpu_share, server.pid, seconds)
            return await task
        per_client, end, refused = asyncio.run(measure())
    finally:
        done, _ = server.stop()
    period_us = 1_000_000 // hz
    lags, intervals, events, expected = [], [], 0, 0
    for subscribed_us, arrivals in per_client:
        # The first second is the clients' own start: the rest is the steady state.
        settled = subscribed_us + 1_000_000
        steady = [a for a in arrivals if a >= settled]
        lags += lags_of(subscribed_us, arrivals, period_us)[len(arrivals) - len(steady):]
        intervals += [(b - a) / 1000 for a, b in zip(steady, steady[1:])]
        events += len(steady)
        expected += (end - settled) // period_us
    if not lags or not intervals:
        raise Failed("no attitude event reached the observers")
    result.update(lags=lags, intervals=intervals, events=events, expected=expected,
                  clients=len(per_client), refused=refused, done=done)
    return result


def idle(viz, tmp, seconds=30, subscribe_hz=None):
    """The server's CPU share with one client connected, subscribed at `subscribe_hz` or not."""
    server = Server(viz, tmp)
    try:
        async def measure():
            c = await Client.open(server.url, server.token)
            if subscribe_hz:
                await c.send({"op": "subscribe", "attitude": subscribe_hz})
            await asyncio.sleep(1)
            share = await asyncio.to_thread(cpu_share, server.pid, seconds)
            # websockets answers the server's keep-alive pings meanwhile.
            await c.close()
            return share, len(c.received)
        share, received = asyncio.run(measure())
    finally:
        done, _ = server.stop()
    return share, received, done


# --- dead man -----------------------------------------------------------------------------


async def deadman_trials(url, token, trials, rng):
    pilot = await Client.open(url, token)
    await pilot.take()
    lasts = []
    seq = 0
    for i in range(trials):
        await asyncio.sleep(0.25)
        for _ in range(rng.randint(3, 8)):
            seq += 1
            last = await pilot.send({"op": "vel", "pan": 10.0 + i, "seq": seq})
            await asyncio.sleep(0.05 + rng.uniform(0, 0.02))
        lasts.append(last)
        # Silent now: the dead man stops the axes.
        await asyncio.sleep(DEADMAN_S + 0.3)
    stale = sum(1 for _, m in pilot.received if m.get("event") == "stale")
    await pilot.close()
    return lasts, stale


def deadman(viz, tmp, trials=20):
    """From each stream's last vel to the first stop frame after it, in ms."""
    server = Server(viz, tmp)
    try:
        lasts, stale = asyncio.run(deadman_trials(server.url, server.token, trials,
                                                  random.Random(trials)))
    finally:
        done, sim = server.stop()
    if sim is None:
        raise Failed("the simulator left no report")
    stops = [f.t_us for f in sim.frames if f.is_stop]
    out = []
    for last in lasts:
        first = next((t for t in stops if t >= last), None)
        if first is None:
            raise Failed("no stop frame after a stream's last vel")
        out.append((first - last) / 1000)
    return out, stale, done


# --- a storm of connections ---------------------------------------------------------------


async def storm_cycles(server, cycles, parallel):
    pilot = await Client.open(server.url, server.token)
    await pilot.take()
    seq = 0
    streaming = True

    async def stream():
        nonlocal seq
        while streaming:
            seq += 1
            await pilot.send({"op": "vel", "pan": 20, "seq": seq})
            await asyncio.sleep(0.05)

    streamer = asyncio.ensure_future(stream())
    await asyncio.sleep(1)
    before = rss_kb(server.pid)
    begin = now_us()
    done = failed = 0

    async def one():
        nonlocal done, failed
        try:
            c = await Client.open(server.url, server.token)
            await c.close()
            done += 1
        except (OSError, asyncio.TimeoutError, Failed,
                websockets.exceptions.WebSocketException):
            failed += 1

    left = cycles

    async def worker():
        nonlocal left
        while left > 0:
            left -= 1
            await one()

    await asyncio.gather(*(worker() for _ in range(parallel)))
    end = now_us()
    await asyncio.sleep(1)  # the server lets go of the last ones
    after = rss_kb(server.pid)
    streaming = False
    await streamer
    seq += 1
    await pilot.send({"op": "vel", "pan": 0, "seq": seq})
    await asyncio.sleep(0.3)
    await pilot.close()
    return before, after, begin, end, done, failed


def storm(viz, tmp, cycles=1000, parallel=4):
    """1000 connect–authenticate–close cycles while a pilot streams: the largest interval
    between speed frames at the gimbal during the storm, and VmRSS before and after."""
    server = Server(viz, tmp)
    try:
        before, after, begin, end, ok, failed = asyncio.run(storm_cycles(server, cycles,
                                                                         parallel))
    finally:
        done, sim = server.stop()
    times = [f.t_us for f in speed_frames(sim) if begin <= f.t_us <= end]
    if len(times) < 2:
        raise Failed("no speed stream at the gimbal during the storm")
    gaps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    return dict(before_kb=before, after_kb=after, seconds=(end - begin) / 1e6, ok=ok,
                failed=failed, frames=len(times), largest=max(gaps),
                over=sum(1 for g in gaps if g > 2 * zb.SPEED_PERIOD_MS), done=done)


# --- alone --------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(zb.REPO, "build-release", "vizizaru"))
    ap.add_argument("--only", choices=["vel", "observers", "idle", "deadman", "storm"])
    ap.add_argument("--quick", action="store_true", help="fewer trials, shorter runs")
    args = ap.parse_args()
    viz = os.path.abspath(args.binary)
    q = args.quick
    print(f"load {zb.load_average()}")
    with tempfile.TemporaryDirectory(prefix="zarvo-serve-bench-") as tmp:
        if args.only in (None, "vel"):
            s, c, _ = vel_latency(viz, tmp, 10 if q else 50)
            print(f"vel start → first speed frame: median {statistics.median(s):.2f} ms, p99 "
                  f"{percentile(s, 99):.2f} ms, worst {max(s):.2f} ms ({len(s)} trials)")
            print(f"vel change → frame carrying it: median {statistics.median(c):.2f} ms, p99 "
                  f"{percentile(c, 99):.2f} ms, worst {max(c):.2f} ms ({len(c)} trials)")
        if args.only in (None, "observers"):
            r = observers(viz, tmp, 20 if q else 100, seconds=3 if q else 10)
            if r["refused"]:
                print(f"{len(r['refused'])} observers refused (HTTP {r['refused'][0]})")
            print(f"{r['clients']} observers at {OBSERVER_HZ} Hz: server CPU {r['cpu']:.2f} % "
                  f"of a core; lag median {statistics.median(r['lags']):.2f} ms, p99 "
                  f"{percentile(r['lags'], 99):.2f} ms; interval p1 "
                  f"{percentile(r['intervals'], 1):.2f} / p99 {percentile(r['intervals'], 99):.2f}"
                  f" ms, largest {max(r['intervals']):.2f} ms; {r['events']} events of "
                  f"{r['expected']}")
        if args.only in (None, "idle"):
            for hz in (None, OBSERVER_HZ):
                share, got, _ = idle(viz, tmp, 5 if q else 30, hz)
                print(f"idle, one client {'at %d Hz' % hz if hz else 'not subscribed'}: "
                      f"{share:.3f} % of a core ({got} messages)")
        if args.only in (None, "deadman"):
            d, stale, _ = deadman(viz, tmp, 5 if q else 20)
            print(f"dead man: last vel → first stop frame: worst {max(d):.1f} ms, median "
                  f"{statistics.median(d):.1f} ms ({len(d)} trials, {stale} stale events)")
        if args.only in (None, "storm"):
            r = storm(viz, tmp, 100 if q else 1000)
            print(f"storm: {r['ok']} cycles ({r['failed']} failed) in {r['seconds']:.1f} s; "
                  f"speed frames {r['frames']}, largest interval {r['largest']:.2f} ms, "
                  f"{r['over']} over 40 ms; VmRSS {r['before_kb']} → {r['after_kb']} kB")


if __name__ == "__main__":
    main()
