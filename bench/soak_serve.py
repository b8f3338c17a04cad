"""bench/soak's runs of `vizizaru serve`: a server on the simulated gimbal (on loopback, a free
port, a token file), random WebSocket and HTTP clients that connect, authenticate (rightly or
not), stream vel, freeze, take the lease, stop, send garbage and go away, and an ending from
outside (SIGINT, SIGTERM, or one of them twice) at a random moment. Its checks:

  - the exit status is the signal's (SIGINT 130, SIGTERM 143; a second signal may end it with
    its own), the server ends within its bound after it, never killed by a signal, nothing from
    the sanitizers;
  - every stream of speed frames ends in five stop frames before the gimbal is driven again
    (unless the link was lost or a second signal ended the process);
  - the dead man holds: no speed frame of live rates goes out later than the dead-man time
    (and a margin) after the last vel a pilot sent;
  - no client outlives its limits: one that never authenticates is closed within the time to
    authenticate, one with a wrong token is refused and closed and never greeted, one that
    keeps sending bad messages is closed after the tenth in a row, one that sends an
    oversized message is closed; a viewer never gets the lease; a client with fewer bad
    messages stays usable (a ping after them is answered); every line with an id is answered
    while the server runs."""

import asyncio
import bisect
import http.client
import json
import os
import random
import shlex
import signal
import tempfile
import time

import zarvo_bench as zb

try:
    import websockets
except ImportError:
    websockets = None

# Beyond its planned length a run may take this long to end after its signal (ASan on a busy
# machine: stop frames, closing every client), and this long after a second one.
SERVE_END_S = 15
SECOND_SIGNAL_S = 5
AUTH_S = 2.0  # the server's time to authenticate
LATE_S = 2.5  # a margin for a loaded machine under ASan on every time limit checked
BAD_IN_A_ROW = 10
LINE_RATE = 7.7  # the tilt of `speed` lines: live rates always carry a pan instead
SERVE_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}
BEHAVIOURS = [("pilot", 30), ("silent", 6), ("wrong", 6), ("garbage", 10), ("viewer", 10),
              ("liner", 12), ("taker", 8), ("http", 8), ("oversize", 4)]
ENDS = ["zero", "stop", "freeze", "drop", "close", "release"]
GARBAGE = ["not json", "[1,2]", '{"op":"fly"}', '{"op":"vel","pan":"x","seq":1}',
           '{"op":"vel","pan":1}', '{"line":5}', '{"op":"subscribe","attitude":-1}',
           '{"id":{},"op":"stop"}', "{}", '"text"', b"\x00\x01binary"]


def now_us():
    return time.monotonic_ns() // 1000


class ServePlan:
    """One server run, all from its seed."""

    kind = "serve"

    def __init__(self, seed):
        rng = random.Random(seed)
        self.seed = seed
        self.sim_seed = rng.getrandbits(64)
        self.faults = []
        if rng.random() < 0.35:
            self.faults.append(rng.choice([
                f"push-hz={rng.choice([1, 5, 50, 200])}", f"chunk={rng.choice([1, 3, 19])}",
                f"push-delay={rng.uniform(0, 1):.2f}", "garbage", "foreign-notify", "late-ack",
                f"disconnect-after={rng.uniform(0.5, 3):.2f}", "absent"]))
        self.deadman = rng.choice([0.3, 0.3, round(rng.uniform(0.1, 0.6), 2)])
        self.args = []
        if self.deadman != 0.3:
            self.args += ["--deadman", f"{self.deadman:g}"]
        if rng.random() < 0.3:
            self.args += ["--max-speed", f"{rng.choice([5, 30, 200]):g}"]
        self.viewer = rng.random() < 0.4
        self.lasts = round(rng.uniform(1.0, 4.0), 2)  # serving, until the first signal
        self.clients = []
        for _ in range(rng.randint(2, 9)):
            behaviour = rng.choices([b for b, _ in BEHAVIOURS],
                                    weights=[w for _, w in BEHAVIOURS])[0]
            self.clients.append(dict(behaviour=behaviour, seed=rng.getrandbits(32),
                                     start=round(rng.uniform(0, self.lasts * 0.8), 3)))
        ending = rng.choices(["SIGINT", "SIGTERM", "twice"], weights=[55, 35, 10])[0]
        if ending == "twice":
            self.actions = [rng.choice([signal.SIGINT, signal.SIGTERM]),
                            rng.choice([signal.SIGINT, signal.SIGTERM])]
        else:
            self.actions = [getattr(signal, ending)]
        self.second_gap = round(rng.choice([rng.uniform(0, 0.01), rng.uniform(0, 0.3)]), 3)
        # Now and then every client has gone before the ending: the server stops with no
        # connection open.
        self.quiet_end = rng.random() < 0.2
        if self.quiet_end:
            self.lasts += 4
        self.planned = self.lasts
        self.json = True
        self.program = None

    def describe(self):
        names = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM"}
        text = f"{names[self.actions[0]]} {self.lasts:g} s after serving"
        if len(self.actions) == 2:
            text += f", {names[self.actions[1]]} {self.second_gap:g} s later"
        who = ", ".join(c["behaviour"] for c in self.clients)
        return f"{text}; clients: {who}" + ("; all gone before the end" if self.quiet_end else "")


class Conn:
    """One WebSocket client; what it receives is kept with its arrival time, and when the
    server closed it."""

    def __init__(self, ws):
        self.ws = ws
        self.received = []
        self.closed_at = None
        self.we_closed = False
        self.closed = asyncio.Event()
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, url):
        ws = await websockets.connect(url, ping_interval=None, compression=None,
                                      close_timeout=1, open_timeout=5, max_size=1 << 22)
        return cls(ws)

    async def _read(self):
        try:
            async for text in self.ws:
                try:
                    message = json.loads(text)
                except (ValueError, TypeError):
                    message = {"not json": str(text)[:80]}
                self.received.append((now_us(), message))
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.closed_at = now_us()
            self.closed.set()

    async def send(self, message):
        """Sends; False when the connection is gone."""
        try:
            await self.ws.send(message if isinstance(message, (str, bytes))
                               else json.dumps(message))
            return True
        except (websockets.exceptions.ConnectionClosed, OSError):
            return False

    async def wait(self, test, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for _, m in self.received:
                if test(m):
                    return m
            if self.closed.is_set():
                return None
            await asyncio.sleep(0.01)
        return None

    async def close(self):
        self.we_closed = True
        try:
            await asyncio.wait_for(self.ws.close(), 3)
        except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException):
            pass
        self.ws.transport.abort()
        await self.reader

    def abort(self):
        self.we_closed = True
        self.ws.transport.abort()

    def hello(self):
        return next((m for _, m in self.received if m.get("event") == "hello"), None)

    def pilot_at(self, at_us, me):
        """Whether the last lease event before `at_us` named this client (or the hello did)."""
        pilot = None
        for t, m in self.received:
            if t > at_us:
                break
            if m.get("event") == "hello":
                pilot = m.get("pilot")
            elif m.get("event") == "lease":
                pilot = m.get("pilot")
        return pilot == me


class Run:
    """What the clients of one run saw, for the checks."""

    def __init__(self, url, token, viewer_token, port, plan):
        self.url, self.token, self.viewer_token, self.port = url, token, viewer_token, port
        self.deadman = plan.deadman
        self.quiet_end = plan.quiet_end
        self.signalled_us = None  # the first signal
        self.vels = []  # CLOCK_MONOTONIC µs of every vel a client sent while it was the pilot
        self.violations = []
        self.lines = []  # (client behaviour, sent µs, id, answered)

    def before_end(self, at_us):
        """Whether the server was still serving (no signal yet) at `at_us`."""
        return self.signalled_us is None or at_us < self.signalled_us


async def authenticate(run, c, token):
    if not await c.send({"auth": token}):
        return None
    hello = await c.wait(lambda m: m.get("event") == "hello" or "error" in m, 5 + LATE_S)
    return hello if hello and hello.get("event") == "hello" else None


async def pilot(run, rng, c, hello):
    me = hello["client"]
    await c.send({"op": "take"})
    await c.wait(lambda m: m.get("event") == "lease" and m.get("pilot") == me, 2)
    seq = rng.randint(0, 1000)
    for _ in range(rng.randint(1, 3)):
        end = time.monotonic() + rng.uniform(0.1, 1.2)
        pan = rng.choice([rng.uniform(1, 60), -rng.uniform(1, 60), 5000, 0.3])
        tilt = rng.choice([0, rng.uniform(-30, 30)])
        gap = rng.choice([0.02, 0.05, 0.1, rng.uniform(0.02, 0.2)])
        while time.monotonic() < end:
            seq += rng.choice([1, 1, 1, 1, 2, 0])  # now and then an old one, dropped
            at = now_us()
            if not await c.send({"op": "vel", "pan": round(pan, 1), "tilt": round(tilt, 1),
                                 "seq": seq}):
                return
            if c.pilot_at(at, me):
                run.vels.append(at)
            await asyncio.sleep(gap)
        how = rng.choice(ENDS)
        if how == "zero":
            seq += 1
            await c.send({"op": "vel", "pan": 0, "tilt": 0, "roll": 0, "seq": seq})
        elif how == "stop":
            await c.send({"op": "stop"})
        elif how == "release":
            await c.send({"op": "release"})
            return
        elif how == "drop":
            c.abort()
            return
        elif how == "close":
            await c.close()
            return
        else:  # freeze: the dead man stops the axes; maybe the pilot comes back
            await asyncio.sleep(rng.uniform(0, 1.5 * run.deadman))
        await asyncio.sleep(rng.uniform(0, 0.3))


async def silent(run, rng, c):
    """Never authenticates: closed within the time to authenticate."""
    opened = now_us()
    await asyncio.wait([asyncio.ensure_future(c.closed.wait())], timeout=AUTH_S + LATE_S + 1)
    bound = opened + (AUTH_S + LATE_S) * 1e6
    if c.closed_at is None and run.before_end(bound):
        run.violations.append(f"a client that never authenticated was still open "
                              f"{AUTH_S + LATE_S:g} s later")
    elif c.closed_at and c.closed_at > bound and run.before_end(bound):
        run.violations.append(f"a client that never authenticated was closed after "
                              f"{(c.closed_at - opened) / 1e6:.1f} s")


async def wrong(run, rng, c):
    token = rng.choice(["0" * 22, run.token[:-1] + "x", "", run.token + "x"])
    sent = now_us()
    if rng.random() < 0.3:  # not even an auth message
        await c.send({"op": "take"})
    else:
        await c.send({"auth": token})
    await asyncio.wait([asyncio.ensure_future(c.closed.wait())], timeout=12 + LATE_S)
    if c.hello():
        run.violations.append("a client with a wrong token was greeted")
    bound = sent + (10 + LATE_S) * 1e6  # the longest wait after failures, and a margin
    if c.closed_at is None and run.before_end(bound):
        run.violations.append("a client with a wrong token was not closed")
    elif run.before_end(c.closed_at or 0) and not any("error" in m for _, m in c.received):
        run.violations.append("a client with a wrong token was closed without an error")


async def garbage(run, rng, hello, c):
    count = rng.choice([rng.randint(1, BAD_IN_A_ROW - 1), rng.randint(BAD_IN_A_ROW, 15)])
    sent_tenth = None
    for i in range(count):
        if not await c.send(rng.choice(GARBAGE)):
            break
        if i + 1 == BAD_IN_A_ROW:
            sent_tenth = now_us()
    if sent_tenth is not None:
        await asyncio.wait([asyncio.ensure_future(c.closed.wait())], timeout=3 + LATE_S)
        bound = sent_tenth + (1 + LATE_S) * 1e6
        if (c.closed_at is None or c.closed_at > bound) and run.before_end(bound):
            run.violations.append(f"a client that sent {count} bad messages in a row was not "
                                  f"closed after the {BAD_IN_A_ROW}th")
        return
    t = rng.randint(1, 1 << 30)
    at = now_us()
    if await c.send({"op": "ping", "t": t}):
        pong = await c.wait(lambda m: m.get("pong") == t, 3 + LATE_S)
        if pong is None and not c.closed.is_set() and run.before_end(at + (3 + LATE_S) * 1e6):
            run.violations.append(f"no pong after {count} bad messages (fewer than "
                                  f"{BAD_IN_A_ROW})")
        elif c.closed.is_set() and run.before_end(c.closed_at):
            run.violations.append(f"a client was closed after {count} bad messages, fewer "
                                  f"than {BAD_IN_A_ROW} in a row")


async def oversize(run, rng, c):
    at = now_us()
    await c.send("x" * rng.choice([70_000, 200_000]))
    await asyncio.wait([asyncio.ensure_future(c.closed.wait())], timeout=3 + LATE_S)
    bound = at + (2 + LATE_S) * 1e6
    if (c.closed_at is None or c.closed_at > bound) and run.before_end(bound):
        run.violations.append("a client that sent a message over 64 KiB was not closed")


async def viewer(run, rng, hello, c):
    me = hello["client"]
    await c.send({"op": "subscribe", "attitude": rng.choice([1, 5, 20, 50])})
    await asyncio.sleep(rng.uniform(0, 1))
    if hello.get("role") == "viewer":
        await c.send({"op": "take"})
        await asyncio.sleep(0.3)
        if any(m.get("event") == "lease" and m.get("pilot") == me for _, m in c.received):
            run.violations.append("a viewer got the lease")
    if rng.random() < 0.5:
        await c.send({"op": "stop"})
    await asyncio.sleep(rng.uniform(0, 1.5))


LINES = ["speed --tilt 7.7 --seconds 0.3", "move --pan 5 --seconds 0.2", "attitude", "status",
         "help", "quit", "record", "move --pan 5 --seconds 0.2 --on-arrival x", "twirl", "",
         "stop", "wait 0.1"]


async def liner(run, rng, hello, c):
    me = hello["client"]
    await c.send({"op": "take"})
    await c.wait(lambda m: m.get("event") == "lease" and m.get("pilot") == me, 2)
    sent = []
    for i in range(rng.randint(1, 4)):
        ident = rng.randint(1, 1 << 30)
        at = now_us()
        if not await c.send({"line": rng.choice(LINES), "id": ident}):
            break
        sent.append((at, ident))
        await asyncio.sleep(rng.uniform(0, 0.3))
    last = sent[-1][0] if sent else now_us()
    end = time.monotonic() + 4 + LATE_S
    while time.monotonic() < end and not c.closed.is_set():
        answered = {m.get("id") for _, m in c.received if "done" in m or "error" in m}
        if all(i in answered for _, i in sent):
            break
        await asyncio.sleep(0.05)
    answered = {m.get("id") for _, m in c.received if "done" in m or "error" in m}
    for at, ident in sent:
        # A line runs in turn behind others' (a move, a 0.3 s speed): 4 s is plenty.
        if ident not in answered and not c.closed.is_set() and \
                run.before_end(last + (4 + LATE_S) * 1e6):
            run.violations.append(f"a line (id {ident}) got neither done nor error")


async def taker(run, rng, hello, c):
    await asyncio.sleep(rng.uniform(0, 0.5))
    await c.send({"op": "take"})
    await asyncio.sleep(rng.uniform(0, 1))
    await c.send({"op": rng.choice(["release", "stop", "ping"])})
    await asyncio.sleep(rng.uniform(0, 0.5))


def http_calls(run, rng):
    """GET /api/status and POST /api/stop with the token; the token in a query string and a
    wrong host are refused. Only while the server runs: a refused connection after the signal
    is no fault."""
    calls = [("GET", "/api/status", {"Authorization": f"Bearer {run.token}"}, 200),
             ("POST", "/api/stop", {"Authorization": f"Bearer {run.token}"}, 200),
             ("GET", f"/api/status?token={run.token}", {}, 400),
             ("GET", "/api/status", {"Authorization": "Bearer wrong-wrong-wrong"}, 401),
             ("GET", "/", {"Host": "example.com"}, 403)]
    for method, path, headers, expected in rng.sample(calls, rng.randint(1, 3)):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", run.port, timeout=10)
            conn.request(method, path, headers=headers)
            status = conn.getresponse().status
            conn.close()
        except (OSError, http.client.HTTPException):
            continue
        # A wrong token slows the next requests from the address, not what they answer.
        if status != expected and run.before_end(now_us()):
            run.violations.append(f"{method} {path.split('?')[0]}"
                                  f"{'?…' if '?' in path else ''} answered {status}, not "
                                  f"{expected}")


async def client(run, spec, start_wall):
    rng = random.Random(spec["seed"])
    await asyncio.sleep(max(0, start_wall + spec["start"] - time.monotonic()))
    b = spec["behaviour"]
    if b == "http":
        await asyncio.to_thread(http_calls, run, rng)
        return
    try:
        c = await Conn.open(run.url)
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
        return  # the server is full (128 connections) or gone
    try:
        if b == "silent":
            return await silent(run, rng, c)
        if b == "wrong":
            return await wrong(run, rng, c)
        if b == "oversize":
            return await oversize(run, rng, c)
        token = run.viewer_token if b == "viewer" and run.viewer_token else run.token
        hello = await authenticate(run, c, token)
        if hello is None:
            return
        await {"pilot": lambda: pilot(run, rng, c, hello),
               "garbage": lambda: garbage(run, rng, hello, c),
               "viewer": lambda: viewer(run, rng, hello, c),
               "liner": lambda: liner(run, rng, hello, c),
               "taker": lambda: taker(run, rng, hello, c)}[b]()
        if (run.quiet_end or rng.random() < 0.5) and not c.closed.is_set():
            await c.close()
        else:
            await c.closed.wait()  # until the server goes
    finally:
        c.abort()


async def drive(plan, run, proc, delivered):
    start = time.monotonic()
    tasks = [asyncio.ensure_future(client(run, spec, start)) for spec in plan.clients]
    await asyncio.sleep(plan.lasts)
    at = proc.interrupt(plan.actions[0])
    if at is not None:
        run.signalled_us = at
        delivered.append((at, plan.actions[0]))
        if len(plan.actions) == 2:
            await asyncio.sleep(plan.second_gap)
            at = proc.interrupt(plan.actions[1])
            if at is not None:
                delivered.append((at, plan.actions[1]))
    await asyncio.to_thread(proc.wait_end, SERVE_END_S)
    _, pending = await asyncio.wait(tasks, timeout=5) if tasks else (None, [])
    for t in pending:
        t.cancel()
    for t in tasks:
        try:
            await t
        except asyncio.CancelledError:
            pass
        except Exception as e:  # a fault of this script: shown, not hidden
            run.violations.append(f"(soak) a client failed: {type(e).__name__}: {e}")


def execute(plan, viz, sanitizer_env, sanitizer_re, sanitizer_status, outcome, verbose_log=False):
    """Runs a server plan and fills `outcome` (bench/soak's Outcome)."""
    o = outcome
    if websockets is None:
        o.violations.append("(soak) python3-websockets is not installed: serve not soaked")
        return o
    with tempfile.TemporaryDirectory(prefix="zarvo-soak-serve-") as work:
        report = os.path.join(work, "report.json")
        token_file = os.path.join(work, "token")
        args = ["--simulate", "--json", "serve", "--listen", "127.0.0.1:0",
                "--token-file", token_file, *plan.args]
        if plan.viewer:
            args += ["--viewer-token-file", os.path.join(work, "viewer")]
        env = {"ZARVO_SIM": ",".join([*plan.faults, f"seed={plan.sim_seed}",
                                      f"report={report}"]), **sanitizer_env}
        o.replay = (f"bench/soak --run {plan.seed} --vizizaru {shlex.quote(viz)}   # "
                    f"ZARVO_SIM={shlex.quote(','.join(plan.faults))} "
                    f"{' '.join(shlex.quote(a) for a in args[1:])}; {plan.describe()}")
        proc = zb.Run([viz, *args], env=env)
        delivered = []
        if not proc.wait_for('"event":"serving"', 30):
            proc.interrupt(signal.SIGKILL)
            done = proc.finish(40)
            o.status = done.status
            o.ending = "none"
            o.violations.append(f"serve did not announce itself (status {done.status}): "
                                f"{done.err.strip()[-200:]}")
            return o
        first = json.loads(proc.text("out").splitlines()[0])
        port = int(first["listen"].rsplit(":", 1)[1])
        with open(token_file) as f:
            token = f.readline().strip()
        viewer_token = None
        if plan.viewer:
            with open(os.path.join(work, "viewer")) as f:
                viewer_token = f.readline().strip()
        run = Run(f"ws://127.0.0.1:{port}/api/ws", token, viewer_token, port, plan)
        asyncio.run(drive(plan, run, proc, delivered))
        bound = (zb.monotonic_us() - proc.start_us) / 1e6 + SERVE_END_S
        done = proc.finish(bound)
        sim = zb.read_report(report)
        if verbose_log:
            print(f"$ ZARVO_SIM={shlex.quote(env['ZARVO_SIM'])} {viz} {' '.join(args)}")
            print(f"{plan.describe()}; status {done.status}")
            print("--- stdout\n" + done.out + "--- stderr\n" + done.err + "---")
    o.status = done.status
    names = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM"}
    o.ending = " then ".join(names[a] for _, a in delivered) or "none"
    o.violations += run.violations
    check(o, plan, run, done, sim, delivered, sanitizer_re, sanitizer_status)
    return o


def check(o, plan, run, done, sim, delivered, sanitizer_re, sanitizer_status):
    v = o.violations
    if done.timed_out:
        v.append(f"hang: still serving {SERVE_END_S} s after {o.ending}, killed")
        return
    if sanitizer_re.search(done.err) or done.status == sanitizer_status:
        first = next((l for l in done.err.splitlines() if sanitizer_re.search(l)), "")
        v.append(f"sanitizer report (status {done.status}): {first.strip()}")
        return
    if done.signaled:
        v.append(f"killed by signal {signal.Signals(done.signaled).name}")
        return
    if not delivered:
        v.append("(soak) no signal reached the server")
        return
    allowed = {SERVE_STATUS[delivered[0][1]]}
    if len(delivered) == 2:
        allowed.add(SERVE_STATUS[delivered[1][1]])
        if (done.end_us - delivered[1][0]) / 1e6 > SECOND_SIGNAL_S:
            v.append(f"a second signal did not end the server at once "
                     f"({(done.end_us - delivered[1][0]) / 1e6:.1f} s)")
    if done.status not in allowed:
        last = done.err.strip().splitlines()[-1] if done.err.strip() else "(nothing on stderr)"
        v.append(f"exit status {done.status}, allowed {sorted(allowed)} for {o.ending}; "
                 f"stderr ends: {last}")
    if len(delivered) == 2:
        return
    if sim is None:
        if "serve: connected to" in done.err:
            v.append("the simulator's report is missing or incomplete")
        return
    lost = sim.connects > 1 or "link to the gimbal is lost" in done.err or any(
        f.startswith("disconnect-after") for f in plan.faults)
    if not lost:
        stops, speeding = 0, False
        for f in sim.frames:
            if speeding and (f.is_move or (f.is_speed and stops)):
                if stops < 5:
                    v.append(f"{stops} stop frames after a stream of speed frames, not 5, "
                             f"before the gimbal was driven again")
                speeding = False
            if f.is_speed:
                speeding, stops = True, 0
            elif f.is_stop:
                stops += 1
        if speeding and stops < 5:
            v.append(f"{stops} stop frames after the last speed frame, not 5")
    # The dead man: a frame of live rates (a pan; lines drive the tilt alone) only while a
    # pilot's last vel is fresh.
    # Half a second of margin on the dead-man time: a vel read late by a busy server (ASan)
    # refreshes it late; a stream that runs away runs for seconds.
    limit = (plan.deadman + 0.5) * 1e6
    vels = sorted(run.vels)
    for f in sim.frames:
        if not f.is_speed or int.from_bytes(f.payload[0:2], "little", signed=True) == 0:
            continue
        i = bisect.bisect_right(vels, f.t_us)
        if i == 0 or f.t_us - vels[i - 1] > limit:
            since = (f.t_us - vels[i - 1]) / 1000 if i else float("inf")
            v.append(f"a speed frame of live rates {since:.0f} ms after the last vel "
                     f"(dead man {plan.deadman:g} s)")
            break
