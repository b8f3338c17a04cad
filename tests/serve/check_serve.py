#!/usr/bin/python3
"""`vizizaru serve` end to end: the built binary with --simulate, driven by a WebSocket client
that is not ours (Debian's python3-websockets) and by plain HTTP, on loopback only.

What the simulated gimbal received is read from its report (ZARVO_SIM=report=PATH, written when
the process exits): "04/0c" frames are speed frames (pan, roll, tilt in tenths of a degree per
second, little-endian, then 0x80), seven zero bytes a stop frame; "00/0e" heartbeats are left
out. Report times are CLOCK_MONOTONIC microseconds, the clock time.monotonic_ns() reads here.

Usage: check_serve.py VIZIZARU [unittest arguments, e.g. a test class name]
"""

import asyncio
import http.client
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import websockets
import websockets.exceptions

BINARY = None

SPEED = "04/0c"
HEARTBEAT = "00/0e"
STOP = "00 00 00 00 00 00 00"

OPERATOR_TOKEN = "operator-token-0123456789abcdef"
VIEWER_TOKEN = "viewer-token-0123456789abcdef"

# Bounds for a loaded 2-core machine: long enough never to fire on a healthy run.
START_TIMEOUT = 30
EXIT_TIMEOUT = 30
REPLY_TIMEOUT = 10


def now_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def speed_payload(pan=0.0, tilt=0.0, roll=0.0):
    def tenths(value):
        t = int(round(value * 10)) & 0xFFFF
        return [t & 0xFF, t >> 8]

    return " ".join(f"{b:02x}" for b in tenths(pan) + tenths(roll) + tenths(tilt) + [0x80])


def decode_absolute(payload):
    """The angles of an absolute move's payload: pan, roll, tilt in degrees."""
    b = [int(x, 16) for x in payload.split()]

    def angle(at):
        v = b[at] | (b[at + 1] << 8)
        return (v - 0x10000 if v & 0x8000 else v) / 10.0

    return {"pan": angle(0), "roll": angle(2), "tilt": angle(4)}


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text + "\n")


class Server:
    """One short-lived `vizizaru --simulate --json serve` on 127.0.0.1 and a free port."""

    def __init__(self, *args, sim="", viewer=False, programs=None, presets=None):
        self.args = list(args)
        self.presets = presets
        self.sim = sim
        self.viewer = viewer
        self.programs = programs
        self.proc = None
        self.status = None
        self.frames = None
        self.stdout = ""

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="serve-test-")
        d = self.dir.name
        self.report = os.path.join(d, "report.json")
        self.token_file = os.path.join(d, "token")
        write_private(self.token_file, OPERATOR_TOKEN)
        cmd = [BINARY, "--simulate", "--json", "serve", "--listen", "127.0.0.1:0",
               "--token-file", self.token_file]
        if self.viewer:
            viewer_file = os.path.join(d, "viewer-token")
            write_private(viewer_file, VIEWER_TOKEN)
            cmd += ["--viewer-token-file", viewer_file]
        if self.programs is not None:
            folder = os.path.join(d, "programs")
            os.mkdir(folder)
            for name, text in self.programs.items():
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text)
            cmd += ["--programs", folder]
        cmd += self.args
        env = dict(os.environ)
        # Presets go to a state folder of the test's own, never the user's.
        env.pop("STATE_DIRECTORY", None)
        env["XDG_STATE_HOME"] = os.path.join(d, "state")
        self.presets_file = os.path.join(d, "state", "vizizaru", "presets.json")
        if self.presets is not None:
            os.makedirs(os.path.dirname(self.presets_file))
            with open(self.presets_file, "w") as f:
                json.dump({"version": 1, "presets": self.presets}, f)
        self.programs_dir = os.path.join(d, "programs")
        env["ZARVO_SIM"] = ",".join(["report=" + self.report] + ([self.sim] if self.sim else []))
        self.err_path = os.path.join(d, "stderr.txt")
        self.err_file = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err_file, env=env)
        self._buffer = b""
        line = self._first_line()
        self.serving = json.loads(line)
        assert self.serving["event"] == "serving", line
        self.port = int(self.serving["listen"].rsplit(":", 1)[1])
        return self

    def _first_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no announcement within {START_TIMEOUT} s: {self.stderr()}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError(f"the server ended before serving: {self.stderr()}")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def stderr(self):
        """Its standard error (the access log) so far, or all of it once it has ended."""
        if self.err_file.closed:
            return self.log
        self.err_file.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def finish(self, sig=signal.SIGTERM):
        """Ends the server with `sig` (or, with None, waits for it to end); its exit status and
        what the gimbal received."""
        if self.status is None:
            if self.proc.poll() is None and sig is not None:
                self.proc.send_signal(sig)
            try:
                rest, _ = self.proc.communicate(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rest, _ = self.proc.communicate()
                raise AssertionError(f"the server did not end within {EXIT_TIMEOUT} s of {sig!r}")
            self.stdout = (self._buffer + rest).decode(errors="replace")
            self.status = self.proc.returncode
            self.log = self.stderr()
            self.frames = []
            if os.path.exists(self.report):
                with open(self.report) as f:
                    self.frames = json.load(f)["frames"]
        return self.status

    def commands(self):
        """The frames the gimbal received, heartbeats left out."""
        return [f for f in self.frames if f["cmd"] != HEARTBEAT]

    def alive(self):
        return self.proc.poll() is None

    def __exit__(self, *exc):
        try:
            if self.status is None and self.proc is not None:
                try:
                    self.finish()
                except AssertionError:
                    pass
        finally:
            self.err_file.close()
            if self.dir is not None:  # a subclass may run in a folder that outlives it
                self.dir.cleanup()
        return False

    # --- HTTP

    def http(self, method, path, headers=None, body=None):
        """(status, headers as a dict of lower-case names, body) of one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REPLY_TIMEOUT)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return (response.status, {k.lower(): v for k, v in response.getheaders()},
                    response.read().decode(errors="replace"))
        finally:
            connection.close()

    def raw(self, request):
        """The status code of the answer to a request written byte for byte."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=REPLY_TIMEOUT) as s:
            s.sendall(request.encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        status_line = data.split(b"\r\n", 1)[0].decode()
        return int(status_line.split()[1]) if status_line else None

    def url(self, path="/api/ws"):
        return f"ws://127.0.0.1:{self.port}{path}"


class Client:
    """One WebSocket client; every message it received is kept in `seen`."""

    def __init__(self, ws):
        self.ws = ws
        self.seen = []
        self.hello = None
        self.seq = 0

    @classmethod
    async def open(cls, server, token=OPERATOR_TOKEN, origin=None, path="/api/ws"):
        ws = await asyncio.wait_for(
            websockets.connect(server.url(path), origin=origin, ping_interval=None,
                               open_timeout=REPLY_TIMEOUT, close_timeout=2, max_size=None),
            REPLY_TIMEOUT * 2)
        client = cls(ws)
        if token is not None:
            await client.send({"auth": token})
            client.hello = await client.until(lambda m: m.get("event") == "hello")
        return client

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def recv(self, timeout=REPLY_TIMEOUT):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        self.seen.append(message)
        return message

    async def until(self, wanted, timeout=REPLY_TIMEOUT):
        """The next message for which wanted(message) holds; those before it are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise asyncio.TimeoutError
                message = await self.recv(left)
            except asyncio.TimeoutError:
                raise AssertionError(f"nothing wanted within {timeout} s; seen: {self.seen[-20:]}")
            if wanted(message):
                return message

    async def drain(self, seconds):
        """Every message that comes within `seconds`."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                got.append(await self.recv(left))
            except asyncio.TimeoutError:
                break
        return got

    async def closed(self, timeout=REPLY_TIMEOUT):
        """Waits until the server closes the connection; its close code (1006 when none)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"still open after {timeout} s; seen: {self.seen[-20:]}")
            try:
                await self.recv(left)
            except websockets.exceptions.ConnectionClosed as e:
                return e.rcvd.code if e.rcvd else 1006
            except asyncio.TimeoutError:
                pass

    async def connected(self):
        """Waits until the server has the gimbal."""
        link = [m["link"] if m.get("event") == "hello" else m["state"]
                for m in self.seen if m.get("event") in ("hello", "link")]
        if link and link[-1] == "connected":
            return
        await self.until(lambda m: m.get("event") == "link" and m["state"] == "connected", 30)

    async def vel(self, pan=0.0, tilt=0.0, roll=0.0):
        self.seq += 1
        await self.send({"op": "vel", "pan": pan, "tilt": tilt, "roll": roll, "seq": self.seq})

    async def stream(self, seconds, period=0.1, **rates):
        """Sends the same rates every `period` for `seconds` (well inside the dead man)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            await self.vel(**rates)
            await asyncio.sleep(period)

    async def ping(self, t=1.5):
        await self.send({"op": "ping", "t": t})
        return await self.until(lambda m: "pong" in m)

    async def close(self):
        await self.ws.close()


def run(coroutine, timeout=90):
    """Runs one test's client side with a bound on the whole of it."""
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def is_event(name, **fields):
    return lambda m: m.get("event") == name and all(m.get(k) == v for k, v in fields.items())


def speeds(frames, payload=None):
    return [f for f in frames if f["cmd"] == SPEED and f["payload"] != STOP
            and (payload is None or f["payload"] == payload)]


def stops(frames):
    return [f for f in frames if f["cmd"] == SPEED and f["payload"] == STOP]


class ServeTest(unittest.TestCase):
    def assert_ends_with_stops(self, server):
        """The gimbal's last command frames are five stop frames after a speed frame."""
        commands = server.commands()
        self.assertGreaterEqual(len(commands), 6, commands)
        self.assertEqual([f["payload"] for f in commands[-5:]], [STOP] * 5, commands[-8:])
        self.assertNotEqual(commands[-6]["payload"], STOP)


# ---------------------------------------------------------------------------------------------


class Authentication(ServeTest):
    def test_websocket_tokens(self):
        with Server(viewer=True) as server:
            async def client_side():
                # Nothing sent: closed once the time to authenticate is over.
                silent = await Client.open(server, token=None)
                opened = time.monotonic()
                await silent.closed(timeout=20)
                waited = time.monotonic() - opened
                self.assertGreaterEqual(waited, 1.5)
                self.assertLess(waited, 15)
                self.assertEqual(silent.seen, [])

                # A wrong token: told so, then closed as a policy violation.
                wrong = await Client.open(server, token=None)
                await wrong.send({"auth": "not-the-token-at-all"})
                self.assertEqual(await wrong.recv(), {"error": "wrong token"})
                self.assertEqual(await wrong.closed(), 1008)

                # Something else first: refused the same way.
                other = await Client.open(server, token=None)
                await other.send({"op": "ping", "t": 1})
                self.assertIn("authenticate first", (await other.recv())["error"])
                self.assertEqual(await other.closed(), 1008)

                # The right token after the time allowed is too late.
                late = await Client.open(server, token=None)
                await asyncio.sleep(3)
                try:
                    await late.send({"auth": OPERATOR_TOKEN})
                except websockets.exceptions.ConnectionClosed:
                    pass
                await late.closed()
                self.assertFalse(any(m.get("event") == "hello" for m in late.seen), late.seen)

                # Each token gives its role, after those failures too.
                operator = await Client.open(server)
                self.assertEqual(operator.hello["role"], "operator")
                viewer = await Client.open(server, token=VIEWER_TOKEN)
                self.assertEqual(viewer.hello["role"], "viewer")
                self.assertNotEqual(operator.hello["client"], viewer.hello["client"])
                for key in ("device", "link", "pilot", "running", "deadman", "max_speed",
                            "limits"):
                    self.assertIn(key, operator.hello)
                self.assertEqual(operator.hello["deadman"], 0.3)
                # Authenticating again is refused, the connection stays.
                await operator.send({"auth": OPERATOR_TOKEN})
                self.assertEqual(await operator.recv(), {"error": "already authenticated"})
                self.assertEqual((await operator.ping(7))["pong"], 7)

            run(client_side())
            self.assertEqual(server.finish(), 143)

    def test_token_in_the_query_string_is_refused(self):
        with Server() as server:
            for path in (f"/api/ws?token={OPERATOR_TOKEN}", f"/api/ws?t={OPERATOR_TOKEN}"):
                with self.subTest(path=path):
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                        run(Client.open(server, path=path))
                    self.assertEqual(caught.exception.status_code, 400)
            status, _, body = server.http("GET", f"/api/status?token={OPERATOR_TOKEN}",
                                          {"Authorization": f"Bearer {OPERATOR_TOKEN}"})
            self.assertEqual(status, 400)
            self.assertIn("query string", json.loads(body)["error"])

    def test_http_bearer(self):
        with Server() as server:
            cases = [
                ({}, 401),
                ({"Authorization": "Bearer wrong-token-0123456789"}, 401),
                ({"Authorization": f"Basic {OPERATOR_TOKEN}"}, 401),
                ({"Authorization": f"Bearer {OPERATOR_TOKEN}"}, 200),
                ({"Authorization": f"bearer {OPERATOR_TOKEN}"}, 200),
            ]
            for headers, expected in cases:
                with self.subTest(headers=headers):
                    status, got_headers, body = server.http("GET", "/api/status", headers)
                    self.assertEqual(status, expected, body)
                    answer = json.loads(body)
                    if expected == 401:
                        self.assertIn("error", answer)
                        self.assertEqual(got_headers.get("www-authenticate"), "Bearer")
                    else:
                        for key in ("link", "device", "attitude", "pilot", "running", "clients"):
                            self.assertIn(key, answer)
                        self.assertEqual(got_headers.get("cache-control"), "no-store")
            status, _, _ = server.http("POST", "/api/stop")
            self.assertEqual(status, 401)


class Access(ServeTest):
    def test_host_names(self):
        with Server("--allow-host", "camera.example") as server:
            port = server.port
            bearer = {"Authorization": f"Bearer {OPERATOR_TOKEN}"}
            cases = [
                (f"127.0.0.1:{port}", True),
                (f"localhost:{port}", True),
                (f"LOCALHOST:{port}", True),
                (f"camera.example:{port}", True),
                (f"evil.example:{port}", False),
                ("evil.example", False),
                (f"127.0.0.1.evil.example:{port}", False),
                (f"localhost.evil.example:{port}", False),
                (f"127.0.0.1:{port}x", False),
            ]
            for host, allowed in cases:
                with self.subTest(host=host):
                    status, _, _ = server.http("GET", "/", {"Host": host})
                    self.assertEqual(status, 200 if allowed else 403)
                    status, _, _ = server.http("GET", "/api/status", {"Host": host, **bearer})
                    self.assertEqual(status, 200 if allowed else 403)
                    upgrade = (f"GET /api/ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n")
                    self.assertEqual(server.raw(upgrade), 101 if allowed else 403)
            # No Host at all is refused too.
            self.assertEqual(server.raw("GET / HTTP/1.0\r\n\r\n"), 403)

    def test_origins(self):
        with Server("--allow-origin", "https://remote.example") as server:
            port = server.port
            cases = [
                (None, True),
                (f"http://127.0.0.1:{port}", True),
                (f"http://localhost:{port}", True),
                ("https://remote.example", True),
                ("http://evil.example", False),
                (f"http://evil.example:{port}", False),
                (f"http://127.0.0.1.evil.example:{port}", False),
                (f"http://127.0.0.1.evil.example", False),
                (f"http://127.0.0.1:{port + 1 if port < 65535 else port - 1}", False),
                (f"https://127.0.0.1:{port}", False),
                ("https://remote.example.evil.example", False),
                ("http://remote.example", False),
                ("null", False),
            ]

            async def client_side():
                for origin, allowed in cases:
                    with self.subTest(origin=origin):
                        if allowed:
                            client = await Client.open(server, origin=origin)
                            self.assertEqual(client.hello["role"], "operator")
                            await client.close()
                        else:
                            with self.assertRaises(
                                    websockets.exceptions.InvalidStatusCode) as caught:
                                await Client.open(server, origin=origin)
                            self.assertEqual(caught.exception.status_code, 403)

            run(client_side())

    def test_page_headers(self):
        with Server() as server:
            for headers in ({}, {"Origin": "http://evil.example"}):
                with self.subTest(headers=headers):
                    status, got, body = server.http("GET", "/", headers)
                    self.assertEqual(status, 200)
                    self.assertIn("<html", body.lower())
                    self.assertEqual(got.get("content-security-policy"),
                                     "default-src 'self'; img-src 'self' blob:")
                    self.assertEqual([h for h in got if h.startswith("access-control-")], [])
            # A cross-origin preflight gets nothing that would let the page through.
            status, got, _ = server.http("OPTIONS", "/api/stop", {
                "Origin": "http://evil.example", "Access-Control-Request-Method": "POST"})
            self.assertNotEqual(status, 200)
            self.assertEqual([h for h in got if h.startswith("access-control-")], [])
            status, got, _ = server.http("GET", "/api/status", {
                "Authorization": f"Bearer {OPERATOR_TOKEN}", "Origin": "http://evil.example"})
            self.assertEqual(status, 200)
            self.assertEqual([h for h in got if h.startswith("access-control-")], [])


class Streaming(ServeTest):
    def test_vel_reaches_the_gimbal_at_50_hz(self):
        with Server() as server:
            times = {}

            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease", pilot=pilot.hello["client"]))
                times["start"] = now_us()
                await pilot.stream(1.0, pan=20, tilt=-10)
                await pilot.vel()  # all zero: the end
                times["end"] = now_us()
                await pilot.drain(0.5)
                self.assertFalse([m for m in pilot.seen if "error" in m], pilot.seen)
                self.assertFalse([m for m in pilot.seen if m.get("event") == "stale"])

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            expected = speed_payload(pan=20, tilt=-10)
            self.assertEqual(expected, "c8 00 00 00 9c ff 80")
            moving = speeds(frames)
            self.assertTrue(moving, frames)
            self.assertEqual({f["payload"] for f in moving}, {expected})
            first, last = moving[0]["t_us"], moving[-1]["t_us"]
            self.assertGreaterEqual(first, times["start"])
            span = (last - first) / 1e6
            # The stream lasted about as long as the client sent (1 s, ±generous).
            self.assertGreater(span, 0.7)
            self.assertLess(span, 3.0)
            # On the 20 ms grid: never more frames than its ticks, few skipped.
            ticks = span / 0.020
            self.assertLessEqual(len(moving) - 1, ticks + 2)
            self.assertGreaterEqual(len(moving) - 1, ticks * 0.5)
            gaps = [(b["t_us"] - a["t_us"]) / 1000 for a, b in zip(moving, moving[1:])]
            self.assertGreater(statistics.median(gaps), 15)
            self.assertLess(statistics.median(gaps), 30)
            # The zero rates end it with five stop frames, and nothing moves after them.
            self.assertEqual([f["payload"] for f in frames[-5:]], [STOP] * 5)
            self.assertEqual(len(stops(frames)), 5)
            self.assertGreaterEqual(frames[-5]["t_us"], last)

    def test_dead_man_stops_a_stream_not_refreshed(self):
        with Server() as server:
            times = {}

            async def client_side():
                pilot = await Client.open(server)
                watcher = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                times["sent"] = now_us()
                await pilot.vel(pan=-15)
                # No refresh: the dead man stops it and everyone hears so.
                stale = await pilot.until(is_event("stale"), timeout=15)
                self.assertEqual(stale["client"], pilot.hello["client"])
                await watcher.until(is_event("stale", client=pilot.hello["client"]), timeout=15)
                # The pilot keeps its lease and may start again.
                await asyncio.sleep(1.0)
                times["again"] = now_us()
                await pilot.vel(pan=-15)
                await asyncio.sleep(0.1)
                await pilot.vel()
                await asyncio.sleep(0.5)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            first_run = [f for f in frames if f["t_us"] < times["again"]]
            moving = speeds(first_run)
            self.assertTrue(moving, frames)
            self.assertEqual({f["payload"] for f in moving}, {speed_payload(pan=-15)})
            stopped = stops(first_run)
            self.assertEqual(len(stopped), 5, first_run)
            # Not before the dead-man time (0.3 s), and within it and a generous margin.
            after = (stopped[0]["t_us"] - times["sent"]) / 1e6
            self.assertGreaterEqual(after, 0.28)
            self.assertLess(after, 0.3 + 2.0)
            self.assertGreater(stopped[0]["t_us"], moving[-1]["t_us"])
            # The second stream moved, then stopped.
            second = [f for f in frames if f["t_us"] >= times["again"]]
            self.assertTrue(speeds(second, speed_payload(pan=-15)), frames)
            self.assertEqual(len(stops(second)), 5)

    def test_late_rates_never_restart_motion(self):
        with Server() as server:
            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                send = lambda seq, pan: pilot.send({"op": "vel", "pan": pan, "seq": seq})
                await send(10, 6)
                await asyncio.sleep(0.1)
                await send(11, 0)
                # Late and repeated numbers are dropped: no motion after the stop.
                await send(9, 6)
                await send(11, 6)
                await asyncio.sleep(1.0)
                self.assertEqual((await pilot.ping("ok"))["pong"], "ok")

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            self.assertEqual({f["payload"] for f in speeds(frames)}, {speed_payload(pan=6)})
            self.assertEqual(len(stops(frames)), 5, frames)
            self.assert_ends_with_stops(server)

    def test_attitude_events(self):
        with Server() as server:
            async def client_side():
                client = await Client.open(server)
                await client.connected()
                await client.send({"op": "subscribe", "attitude": 10})
                got = [m for m in await client.drain(2.0) if m.get("event") == "attitude"]
                # About 20 in 2 s; the gimbal's pushes bound them from above too.
                self.assertGreaterEqual(len(got), 5, got)
                self.assertLessEqual(len(got), 25, got)
                self.assertEqual(set(got[0]), {"event", "pan", "tilt", "roll", "t"})
                # Each a newer reading than the one before, on the server's monotonic clock,
                # which is this machine's.
                times = [m["t"] for m in got]
                self.assertEqual(times, sorted(set(times)), times)
                self.assertLess(abs(time.monotonic() - times[-1]), 5.0)
                await client.send({"op": "subscribe", "attitude": 0})
                await client.drain(0.5)
                later = [m for m in await client.drain(1.0) if m.get("event") == "attitude"]
                self.assertEqual(later, [])

            run(client_side())

    def test_pilot_gone_mid_stream_stops_the_axes(self):
        # A dead man of 2 s: the stop frames that come sooner are the closed socket's doing.
        with Server("--deadman", "2") as server:
            times = {}

            async def client_side():
                watcher = await Client.open(server)
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await watcher.until(is_event("lease", pilot=pilot.hello["client"]))
                await pilot.stream(0.6, tilt=12)
                # The socket goes without a close handshake, as a phone losing its network.
                pilot.ws.transport.abort()
                times["gone"] = now_us()
                await watcher.until(is_event("lease", pilot=None))
                await watcher.drain(1.0)
                self.assertFalse([m for m in watcher.seen if m.get("event") == "stale"])

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            self.assertTrue(speeds(frames, speed_payload(tilt=12)), frames)
            stopped = stops(frames)
            self.assertEqual(len(stopped), 5, frames)
            self.assertGreaterEqual(stopped[0]["t_us"], times["gone"] - 100_000)
            self.assertLess((stopped[0]["t_us"] - times["gone"]) / 1e6, 1.8)
            self.assert_ends_with_stops(server)


class Endings(ServeTest):
    def test_signal_during_a_stream(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=sig.name), Server() as server:
                async def client_side():
                    pilot = await Client.open(server)
                    await pilot.connected()
                    await pilot.send({"op": "take"})
                    await pilot.until(is_event("lease"))
                    await pilot.stream(0.5, pan=25)
                    server.proc.send_signal(sig)
                    # Keeps the stream fresh until the server goes, which it says in a close
                    # frame ("going away"), not by dropping the connection.
                    try:
                        await pilot.stream(5, pan=25)
                        await pilot.ws.recv()
                    except websockets.exceptions.ConnectionClosed as closed:
                        self.assertEqual(closed.code, 1001, closed)

                run(client_side())
                # The close frame comes before the link's disconnection: the server may still
                # be ending, and a second signal would end it at once.
                self.assertEqual(server.finish(None), status)
                self.assertTrue(speeds(server.frames, speed_payload(pan=25)))
                self.assert_ends_with_stops(server)

    def test_refusals_at_start(self):
        with tempfile.TemporaryDirectory(prefix="serve-test-") as d:
            shared = os.path.join(d, "token")
            with open(shared, "w") as f:
                f.write(OPERATOR_TOKEN + "\n")
            os.chmod(shared, 0o644)
            cases = [
                (["--token-file", shared], "can be read or changed by others (mode 0644)"),
                ([], "needs --token-file"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    done = subprocess.run(
                        [BINARY, "--simulate", "serve", "--listen", "127.0.0.1:0", *args],
                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, "")
                    self.assertIn(message, done.stderr)
                    self.assertNotIn("serving", done.stderr)
            # The token file was left as it was: nothing served, nothing rewritten.
            with open(shared) as f:
                self.assertEqual(f.read(), OPERATOR_TOKEN + "\n")

    def test_a_missing_token_file_is_created_private(self):
        with tempfile.TemporaryDirectory(prefix="serve-test-") as d:
            path = os.path.join(d, "new-token")
            proc = subprocess.Popen(
                [BINARY, "--simulate", "--json", "serve", "--listen", "127.0.0.1:0",
                 "--token-file", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            try:
                first = proc.stdout.readline()
                self.assertEqual(json.loads(first)["event"], "serving")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                with open(path) as f:
                    self.assertGreaterEqual(len(f.read().strip()), 16)
            finally:
                proc.send_signal(signal.SIGTERM)
                _, err = proc.communicate(timeout=EXIT_TIMEOUT)
            self.assertEqual(proc.returncode, 143)
            self.assertIn(f"a new token was written to {path}", err)


class Lease(ServeTest):
    def test_take_moves_the_lease_and_stops_the_old_pilot(self):
        with Server("--deadman", "2") as server:
            times = {}

            async def client_side():
                first = await Client.open(server)
                second = await Client.open(server)
                await first.connected()
                a, b = first.hello["client"], second.hello["client"]
                self.assertIsNone(first.hello["pilot"])
                # Nobody has the lease: no motion for anyone.
                await second.vel(pan=10)
                self.assertIn("take it first", (await second.until(lambda m: "error" in m))["error"])
                await first.send({"op": "take"})
                await first.until(is_event("lease", pilot=a))
                await second.until(is_event("lease", pilot=a))
                # An observer's vel and motion lines are refused.
                await second.vel(pan=10)
                refused = await second.until(lambda m: "error" in m)
                self.assertIn("another client has control", refused["error"])
                await second.send({"line": "move --pan 10 --seconds 0.5", "id": 41})
                refused = await second.until(lambda m: "error" in m)
                self.assertEqual(refused["id"], 41)
                self.assertIn("another client has control", refused["error"])
                # A line that moves nothing is anyone's.
                await second.send({"line": "status", "id": 42})
                done = await second.until(lambda m: "done" in m)
                self.assertEqual((done["done"], done["id"], done["ok"]), ("status", 42, True))

                await first.stream(0.5, pan=10)
                times["take"] = now_us()
                await second.send({"op": "take"})
                await first.until(is_event("lease", pilot=b))
                await second.until(is_event("lease", pilot=b))
                # The old pilot's stream is over and its rates are refused.
                await first.vel(pan=10)
                refused = await first.until(lambda m: "error" in m)
                self.assertIn("another client has control", refused["error"])
                await asyncio.sleep(1.0)
                times["new"] = now_us()
                await second.vel(roll=-5)
                await asyncio.sleep(0.2)
                await second.vel()
                await asyncio.sleep(0.5)
                # Release gives it up for everyone to see.
                await second.send({"op": "release"})
                await first.until(is_event("lease", pilot=None))

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            before = [f for f in frames if f["t_us"] < times["new"]]
            self.assertTrue(speeds(before, speed_payload(pan=10)), frames)
            stopped = stops(before)
            self.assertEqual(len(stopped), 5, before)
            self.assertGreaterEqual(stopped[0]["t_us"], times["take"])
            # With a 2 s dead man, the stops that come soon are the take's.
            self.assertLess((stopped[0]["t_us"] - times["take"]) / 1e6, 1.8)
            after = [f for f in frames if f["t_us"] >= times["new"]]
            self.assertEqual({f["payload"] for f in speeds(after)}, {speed_payload(roll=-5)})
            self.assertEqual(len(stops(after)), 5)

    def test_stop_from_an_observer_and_from_a_viewer(self):
        cases = [
            (OPERATOR_TOKEN, {"op": "stop"}),
            (VIEWER_TOKEN, {"op": "stop"}),
            (OPERATOR_TOKEN, {"line": "stop", "id": "s"}),
            (VIEWER_TOKEN, {"line": "stop", "id": "v"}),
        ]
        for stopper_token, stop in cases:
            role = "viewer" if stopper_token == VIEWER_TOKEN else "operator"
            with self.subTest(stopper=role, stop=stop), \
                    Server("--deadman", "2", viewer=True) as server:
                times = {}

                async def client_side():
                    pilot = await Client.open(server)
                    stopper = await Client.open(server, token=stopper_token)
                    self.assertEqual(stopper.hello["role"], role)
                    await pilot.connected()
                    await pilot.send({"op": "take"})
                    await pilot.until(is_event("lease"))
                    await pilot.stream(0.4, pan=30)
                    times["stop"] = now_us()
                    await stopper.send(stop)
                    who = stopper.hello["client"]
                    await pilot.until(is_event("stopped", by=who))
                    await stopper.until(is_event("stopped", by=who))
                    await asyncio.sleep(0.5)
                    # A line too: a speed line of 10 s, ended by the other's stop.
                    await pilot.send({"line": "speed --tilt 8 --seconds 10", "id": "long"})
                    await pilot.until(is_event("running", command="speed"))
                    await asyncio.sleep(0.3)
                    times["stop line"] = now_us()
                    await stopper.send(stop)
                    done = await pilot.until(lambda m: "done" in m, timeout=15)
                    self.assertEqual((done["done"], done["id"]), ("speed", "long"))
                    times["done"] = now_us()
                    # The lease stays with the pilot.
                    self.assertFalse([m for m in pilot.seen
                                      if m.get("event") == "lease" and m["pilot"] is None])
                    # A stop line is done like any line, with its id, for its sender alone.
                    if "line" in stop:
                        await stopper.drain(0.3)
                        dones = [m for m in stopper.seen if "done" in m]
                        self.assertEqual([(m["done"], m["id"]) for m in dones],
                                         [("stop", stop["id"])] * 2, stopper.seen)
                    self.assertFalse([m for m in stopper.seen if "error" in m], stopper.seen)

                run(client_side())
                self.assertEqual(server.finish(), 143)
                frames = server.commands()
                first = [f for f in frames if f["t_us"] < times["stop line"]]
                self.assertTrue(speeds(first, speed_payload(pan=30)))
                stopped = stops(first)
                self.assertEqual(len(stopped), 5, first)
                self.assertGreaterEqual(stopped[0]["t_us"], times["stop"])
                self.assertLess((stopped[0]["t_us"] - times["stop"]) / 1e6, 1.8)
                # The speed line drove until the stop, then five stop frames ended it.
                second = [f for f in frames if f["t_us"] > stopped[-1]["t_us"]]
                self.assertEqual({f["payload"] for f in speeds(second)},
                                 {speed_payload(tilt=8)})
                self.assertEqual(len(stops(second)), 5, second)
                self.assert_ends_with_stops(server)
                self.assertGreaterEqual(stops(second)[0]["t_us"], times["stop line"])
                self.assertLess((stops(second)[0]["t_us"] - times["stop line"]) / 1e6, 1.8)

    def test_rates_still_coming_after_a_stop_start_nothing_until_let_go(self):
        # The pilot's page has not yet heard the stop: its rates keep coming, and must not
        # undo another's stop. Rates of all zeros (the hand let go) free it to drive again.
        with Server("--deadman", "2", viewer=True) as server:
            times = {}

            async def client_side():
                pilot = await Client.open(server)
                viewer = await Client.open(server, token=VIEWER_TOKEN)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.stream(0.3, period=0.05, pan=30)
                await viewer.send({"op": "stop"})
                await viewer.until(is_event("stopped"))
                times["stopped"] = now_us()
                await pilot.stream(0.6, period=0.05, pan=30)
                times["let go"] = now_us()
                await pilot.drain(0.3)
                refusals = [m for m in pilot.seen if "error" in m]
                self.assertEqual(len(refusals), 1, refusals)
                self.assertIn("let go", refusals[0]["error"])
                await pilot.vel()
                await pilot.stream(0.4, period=0.05, pan=-15)
                await pilot.vel()
                await asyncio.sleep(0.3)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            # The stream's last tick may go out as the stop is heard; its stop frames end it.
            first_stop = stops(frames)[0]["t_us"]
            self.assertLess(first_stop, times["let go"])
            after_stop = [f for f in frames if first_stop < f["t_us"] < times["let go"]]
            self.assertFalse(speeds(after_stop), after_stop)
            self.assertTrue(speeds(frames, speed_payload(pan=-15)))
            self.assert_ends_with_stops(server)

    def test_viewer_watches_and_stops_only(self):
        with Server(viewer=True) as server:
            async def client_side():
                viewer = await Client.open(server, token=VIEWER_TOKEN)
                operator = await Client.open(server)
                await viewer.connected()
                await viewer.send({"op": "take"})
                self.assertIn("viewer cannot take control",
                              (await viewer.until(lambda m: "error" in m))["error"])
                await viewer.vel(pan=5)
                self.assertIn("take it first", (await viewer.until(lambda m: "error" in m))["error"])
                await viewer.send({"line": "move --pan 5 --seconds 0.3", "id": 1})
                refused = await viewer.until(lambda m: "error" in m)
                self.assertEqual(refused["id"], 1)
                # It watches: the operator's lease and command reach it.
                await operator.send({"op": "take"})
                await viewer.until(is_event("lease", pilot=operator.hello["client"]))
                await operator.send({"line": "move --pan 5 --seconds 0.3", "id": 2})
                running = await viewer.until(is_event("running", command="move"))
                self.assertEqual(running["client"], operator.hello["client"])
                await viewer.until(is_event("running", command=None))
                await operator.until(lambda m: m.get("done") == "move")
                # Its stop is heard by all.
                await viewer.send({"op": "stop"})
                await operator.until(is_event("stopped", by=viewer.hello["client"]))
                # No line's output of the operator reached it.
                await viewer.drain(0.3)
                self.assertFalse([m for m in viewer.seen if "output" in m or "done" in m])

            run(client_side())

    def test_http_stop_ends_a_running_line(self):
        with Server() as server:
            times = {}

            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.send({"line": "speed --pan -20 --seconds 10", "id": 5})
                await pilot.until(is_event("running", command="speed"))
                await asyncio.sleep(0.4)
                times["stop"] = now_us()
                status, _, body = await asyncio.to_thread(
                    server.http, "POST", "/api/stop",
                    {"Authorization": f"Bearer {OPERATOR_TOKEN}"})
                self.assertEqual((status, json.loads(body)), (200, {"stopped": True}))
                await pilot.until(is_event("stopped", by="http"))
                done = await pilot.until(lambda m: "done" in m, timeout=15)
                self.assertEqual((done["done"], done["id"]), ("speed", 5))
                end = [m["output"] for m in pilot.seen if "output" in m][-1]
                self.assertEqual((end["event"], end["status"]), ("end", "stopped"))
                self.assertIn({"event": "running", "command": None, "client": None}, pilot.seen)
                status, _, body = await asyncio.to_thread(
                    server.http, "GET", "/api/status",
                    {"Authorization": f"Bearer {OPERATOR_TOKEN}"})
                self.assertIsNone(json.loads(body)["running"])
                # GET does not stop.
                status, _, _ = await asyncio.to_thread(
                    server.http, "GET", "/api/stop",
                    {"Authorization": f"Bearer {OPERATOR_TOKEN}"})
                self.assertEqual(status, 405)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            moving = speeds(frames, speed_payload(pan=-20))
            self.assertTrue(moving)
            stopped = stops(frames)
            self.assertEqual(len(stopped), 5, frames)
            self.assertGreaterEqual(stopped[0]["t_us"], times["stop"])
            self.assertLess((stopped[0]["t_us"] - times["stop"]) / 1e6, 2.0)
            self.assertLess(moving[-1]["t_us"], stopped[0]["t_us"])


PROGRAM = json.dumps({"version": 1, "name": "Nudge",
                      "keyframes": [{"pan": 5, "duration": 0.3}, {"pan": -5, "duration": 0.3}]})


class Lines(ServeTest):
    def test_command_lines_carry_their_id(self):
        with Server(programs={"nudge.json": PROGRAM}) as server:
            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.send({"line": "move --pan 30 --seconds 0.5", "id": 7})
                done = await pilot.until(lambda m: "done" in m, timeout=15)
                self.assertEqual(done["done"], "move")
                self.assertEqual(done["id"], 7)
                self.assertTrue(done["ok"])
                self.assertIsInstance(done["line"], int)
                outputs = [m for m in pilot.seen if "output" in m]
                self.assertTrue(outputs)
                self.assertEqual({m["id"] for m in outputs}, {7})
                self.assertEqual(outputs[-1]["output"]["event"], "end")
                self.assertEqual(outputs[-1]["output"]["status"], "done")
                # A string id, and a program from the programs folder.
                await pilot.send({"line": "play nudge.json", "id": "p"})
                done = await pilot.until(lambda m: "done" in m, timeout=20)
                self.assertEqual((done["done"], done["id"], done["ok"]), ("play", "p", True))
                progress = [m for m in pilot.seen if m.get("event") == "progress"]
                self.assertTrue(progress)
                # A line that fails is done, not ok; an unknown command is the session's error.
                await pilot.send({"line": "move --pan abc", "id": 8})
                done = await pilot.until(lambda m: "done" in m or "error" in m)
                self.assertEqual(done.get("id"), 8)
                self.assertFalse(done.get("ok", False))
                await pilot.send({"line": "fly --high", "id": 9})
                done = await pilot.until(lambda m: "done" in m or "error" in m)
                self.assertEqual(done.get("id"), 9)
                self.assertFalse(done.get("ok", False))

            run(client_side())
            self.assertEqual(server.finish(), 143)
            absolute = [f for f in server.commands() if f["cmd"] == "04/14"]
            self.assertGreaterEqual(len(absolute), 3)
            self.assertEqual(decode_absolute(absolute[0]["payload"])["pan"], 30)

    def test_output_of_a_line_carries_its_own_id(self):
        # `status` is answered at once, ahead of a line that waits: its output is its own.
        with Server() as server:
            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.send({"line": "move --pan 20 --seconds 0.5", "id": 1})
                await pilot.send({"line": "status", "id": 2})
                await pilot.until(lambda m: m.get("done") == "status")
                await pilot.until(lambda m: m.get("done") == "move", timeout=15)
                for m in pilot.seen:
                    if "output" in m:
                        kind = 2 if "connected" in m["output"] else 1
                        self.assertEqual(m["id"], kind, m)

            run(client_side())

    def test_lines_refused_from_the_network(self):
        with Server(programs={"nudge.json": PROGRAM}) as server, Server() as bare:
            touched = os.path.join(server.dir.name, "touched")
            picture = os.path.join(server.dir.name, "picture.svg")
            cases = [
                (server, f"play nudge.json --on-arrival 'touch {touched}'", "cannot be used"),
                (server, f"play nudge.json --on-arrival='touch {touched}'", "cannot be used"),
                (server, f"play nudge.json --check --plot {picture}", "cannot be used"),
                (server, "record", "cannot be run from the network"),
                (server, "quit", "cannot be run from the network"),
                (server, "shell", "cannot be run from the network"),
                (server, "serve", "cannot be run from the network"),
                (server, "play ../x.json", "not a program's name"),
                (server, "play /etc/passwd", "not a program's name"),
                (server, "play -- /etc/passwd", "not a program's name"),
                (server, "play sub/nudge.json", "not a program's name"),
                (server, "play missing.json", "no program"),
                (bare, "play nudge.json", "serve --programs DIR"),
                (bare, "play --check /etc/passwd", "serve --programs DIR"),
            ]

            async def client_side():
                clients = {}
                for s in (server, bare):
                    clients[s] = await Client.open(s)
                    await clients[s].connected()
                    await clients[s].send({"op": "take"})
                    await clients[s].until(is_event("lease"))
                for n, (s, line, message) in enumerate(cases):
                    with self.subTest(line=line):
                        client = clients[s]
                        await client.send({"line": line, "id": n})
                        reply = await client.until(lambda m: "error" in m or "done" in m)
                        self.assertEqual(reply.get("id"), n)
                        self.assertIn(message, reply.get("error", ""), reply)
                # Nothing ran.
                for client in clients.values():
                    self.assertFalse([m for m in client.seen if m.get("event") == "running"])
                    self.assertEqual((await client.ping("still here"))["pong"], "still here")

            run(client_side())
            for s in (server, bare):
                self.assertEqual(s.finish(), 143)
                self.assertEqual(s.commands(), [])
            self.assertFalse(os.path.exists(touched))
            self.assertFalse(os.path.exists(picture))

    def test_max_speed_caps_rates(self):
        with Server("--max-speed", "30") as server:
            async def client_side():
                pilot = await Client.open(server)
                self.assertEqual(pilot.hello["max_speed"], 30)
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.stream(0.5, pan=100, tilt=-50, roll=10)
                await pilot.vel()
                await pilot.drain(0.5)
                clamped = [m for m in pilot.seen if m.get("event") == "clamped"]
                # Told once for the stream: one note per axis over the cap.
                notes = [m["note"] for m in clamped]
                self.assertEqual(len(notes), 2, notes)
                self.assertTrue(any(n.startswith("pan 100") for n in notes), notes)
                self.assertTrue(any(n.startswith("tilt -50") for n in notes), notes)
                # A speed line is capped the same way and says so with its id.
                await pilot.send({"line": "speed --pan 45 --seconds 0.3", "id": 3})
                note = await pilot.until(is_event("clamped"))
                self.assertEqual(note["id"], 3)
                await pilot.until(lambda m: m.get("done") == "speed", timeout=15)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            payloads = {f["payload"] for f in speeds(server.commands())}
            self.assertEqual(payloads, {speed_payload(pan=30, tilt=-30, roll=10),
                                        speed_payload(pan=30)})

    def test_limits_clamp_moves(self):
        with Server("--limits", "pan=-20:20,tilt=-10:10") as server:
            async def client_side():
                pilot = await Client.open(server)
                self.assertEqual(pilot.hello["limits"], {"pan": [-20, 20], "tilt": [-10, 10]})
                await pilot.connected()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.send({"line": "move --pan 45 --tilt 5 --seconds 0.5", "id": 1})
                note = await pilot.until(is_event("clamped"))
                self.assertEqual(note["id"], 1)
                self.assertIn("pan 45", note["note"])
                self.assertIn("20", note["note"])
                done = await pilot.until(lambda m: "done" in m, timeout=15)
                self.assertTrue(done["ok"])
                self.assertEqual(len([m for m in pilot.seen if m.get("event") == "clamped"]), 1)
                # Open-ended motion is refused while limits hold.
                await pilot.send({"line": "speed --pan 5 --seconds 1", "id": 2})
                refused = await pilot.until(lambda m: "error" in m)
                self.assertEqual(refused["id"], 2)
                self.assertIn("travel limits", refused["error"])

            run(client_side())
            self.assertEqual(server.finish(), 143)
            absolute = [f for f in server.commands() if f["cmd"] == "04/14"]
            self.assertEqual(len(absolute), 1, server.commands())
            angles = decode_absolute(absolute[0]["payload"])
            self.assertEqual((angles["pan"], angles["tilt"]), (20, 5))
            self.assertEqual(speeds(server.commands()), [])


class Robustness(ServeTest):
    def test_bad_messages_leave_the_connection_usable(self):
        with Server() as server:
            async def client_side():
                client = await Client.open(server)
                cases = [
                    ("not json", "the message is not JSON", None),
                    ("[1, 2]", "a message is a JSON object", None),
                    ('{"op":"fly","id":3}', "unknown op 'fly'", 3),
                    ('{"op":"vel","pan":"fast","seq":1}', "'pan' must be a number", None),
                    ('{"op":"vel","pan":1,"seq":-1}', "'seq'", None),
                    ('{"op":"subscribe","attitude":500}', "'attitude'", None),
                    ('{"line":"move\\n--pan 3","id":"x"}', "one line", "x"),
                    ('{"hello":1}', '"auth", "line" or "op"', None),
                    (b"\x01\x02", "binary", None),
                ]
                for text, message, id in cases:
                    with self.subTest(text=text):
                        await client.send(text)
                        reply = await client.until(lambda m: "error" in m)
                        self.assertIn(message, reply["error"])
                        self.assertEqual(reply.get("id"), id)
                        # The connection stays usable.
                        self.assertEqual((await client.ping("after"))["pong"], "after")
                for t in (1234.5, "text", None, {"a": [1]}):
                    self.assertEqual((await client.ping(t))["pong"], t)

                # One that only sends garbage is closed.
                noisy = await Client.open(server)
                for _ in range(10):
                    await noisy.send("garbage")
                self.assertEqual(await noisy.closed(), 1008)
                self.assertEqual((await client.ping(2))["pong"], 2)

            run(client_side())
            self.assertEqual(server.finish(), 143)

    def test_oversized_messages(self):
        with Server() as server:
            async def client_side():
                client = await Client.open(server)
                # Above the message limit (16 KiB) but within a frame: refused with an error.
                padded = json.dumps({"op": "ping", "t": 1, "pad": "x" * (20 * 1024)})
                await client.send(padded)
                reply = await client.until(lambda m: "error" in m)
                self.assertIn("longer than 16384 bytes", reply["error"])
                self.assertEqual((await client.ping(3))["pong"], 3)
                # Far above: the socket is closed (message too big), the server stays.
                try:
                    await client.send("x" * (200 * 1024))
                except websockets.exceptions.ConnectionClosed:
                    pass
                code = await client.closed()
                self.assertIn(code, (1009, 1006))
                again = await Client.open(server)
                self.assertEqual((await again.ping(4))["pong"], 4)
                # HTTP: a header over 8 KiB, a body over 4 KiB.
                status, _, _ = await asyncio.to_thread(
                    server.http, "GET", "/", {"X-Padding": "y" * (10 * 1024)})
                self.assertEqual(status, 431)
                status, _, _ = await asyncio.to_thread(
                    server.http, "POST", "/api/stop",
                    {"Authorization": f"Bearer {OPERATOR_TOKEN}"}, "z" * (8 * 1024))
                self.assertEqual(status, 413)
                self.assertEqual((await again.ping(5))["pong"], 5)

            run(client_side())
            self.assertTrue(server.alive())
            self.assertEqual(server.finish(), 143)

    def test_too_many_connections(self):
        with Server() as server:
            async def client_side():
                first = await Client.open(server)
                idle = []
                try:
                    # 127 more connections that say nothing: 128 in all.
                    for _ in range(127):
                        idle.append(socket.create_connection(("127.0.0.1", server.port),
                                                             timeout=REPLY_TIMEOUT))
                    await asyncio.sleep(1.0)
                    with socket.create_connection(("127.0.0.1", server.port),
                                                  timeout=REPLY_TIMEOUT) as extra:
                        answer = b""
                        while chunk := extra.recv(4096):
                            answer += chunk
                    self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:200])
                    self.assertIn(b"128 connections", answer)
                    # The ones there keep working.
                    self.assertEqual((await first.ping(5))["pong"], 5)
                finally:
                    for s in idle:
                        s.close()
                # Once they are gone, new ones are welcome again.
                deadline = time.monotonic() + 20
                while True:
                    status, _, body = await asyncio.to_thread(
                        server.http, "GET", "/api/status",
                        {"Authorization": f"Bearer {OPERATOR_TOKEN}"})
                    if status == 200 or time.monotonic() > deadline:
                        break
                    await asyncio.sleep(0.2)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["clients"], 1)

            run(client_side())
            self.assertEqual(server.finish(), 143)

    def test_a_gimbal_that_appears_later(self):
        with Server(sim="appear-after=2") as server:
            async def client_side():
                pilot = await Client.open(server)
                self.assertEqual(pilot.hello["link"], "searching")
                self.assertIsNone(pilot.hello["device"])
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease"))
                await pilot.vel(pan=7)
                self.assertIn("no gimbal is connected",
                              (await pilot.until(lambda m: "error" in m))["error"])
                await pilot.send({"line": "move --pan 7 --seconds 0.2", "id": "m"})
                refused = await pilot.until(lambda m: "error" in m)
                self.assertEqual(refused["id"], "m")
                self.assertIn("no gimbal is connected", refused["error"])
                # What needs no gimbal is answered (between two searches, or once found).
                await pilot.send({"line": "help", "id": "h"})
                done = await pilot.until(lambda m: "done" in m, timeout=30)
                self.assertEqual((done["done"], done["id"]), ("help", "h"))
                self.assertTrue(done["ok"], done)
                self.assertTrue([m for m in pilot.seen if "output" in m and m["id"] == "h"])
                await pilot.connected()
                link = [m for m in pilot.seen if m.get("event") == "link"]
                self.assertEqual([m["state"] for m in link], ["connected"])
                self.assertEqual(link[0]["device"]["name"], "Zarvo-SC")
                await pilot.stream(0.4, pan=7)
                await pilot.vel()
                await asyncio.sleep(0.5)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            self.assertTrue(speeds(server.commands(), speed_payload(pan=7)))
            self.assert_ends_with_stops(server)


class Library(ServeTest):
    """Presets, the programs folder and recording, as the page uses them."""

    async def pilot_of(self, server):
        pilot = await Client.open(server)
        await pilot.connected()
        await pilot.send({"op": "take"})
        await pilot.until(is_event("lease"))
        return pilot

    async def line(self, client, text, timeout=15):
        """The outputs and the done of one line (or its refusal)."""
        client.seq += 1
        ident = f"l{client.seq}"
        await client.send({"line": text, "id": ident})
        end = await client.until(lambda m: m.get("id") == ident and ("done" in m or "error" in m),
                                 timeout)
        outputs = [m["output"] for m in client.seen if "output" in m and m.get("id") == ident]
        return outputs, end

    async def ask(self, client, message):
        client.seq += 1
        message = dict(message, id=f"q{client.seq}")
        await client.send(message)
        return await client.until(lambda m: m.get("id") == message["id"])

    def test_presets_saved_recalled_deleted_and_heard_by_all(self):
        with Server() as server:
            async def client_side():
                pilot = await self.pilot_of(server)
                other = await Client.open(server)
                _, done = await self.line(pilot, "move --pan 40 --tilt -10 --seconds 0.3")
                self.assertTrue(done["ok"], done)
                await asyncio.sleep(0.3)
                outputs, done = await self.line(pilot, "preset set 5 door")
                self.assertTrue(done["ok"], done)
                saved = outputs[-1]
                self.assertEqual(saved["event"], "saved")
                self.assertEqual((saved["preset"]["number"], saved["preset"]["name"]), (5, "door"))
                self.assertAlmostEqual(saved["preset"]["pan"], 40, delta=0.5)
                self.assertAlmostEqual(saved["preset"]["tilt"], -10, delta=0.5)
                await other.until(is_event("presets"))
                # A viewer and a client without the lease may list, not recall.
                outputs, done = await self.line(other, "preset list")
                self.assertTrue(done["ok"], done)
                self.assertEqual([p["number"] for p in outputs[-1]["presets"]], [5])
                _, refused = await self.line(other, "preset goto 5")
                self.assertIn("error", refused)

                _, done = await self.line(pilot, "move --pan 0 --tilt 0 --seconds 0.3")
                _, done = await self.line(pilot, "preset goto 5 --seconds 0.4")
                self.assertTrue(done["ok"], done)
                self.assertEqual(done["done"], "move")
                _, refused = await self.line(pilot, "preset goto 9")
                self.assertEqual(refused.get("error"), "no preset 9")
                _, done = await self.line(pilot, "preset delete 5")
                self.assertTrue(done["ok"], done)
                _, done = await self.line(pilot, "preset delete 5")
                self.assertFalse(done["ok"])
                # Only a change is told: a list, a failed delete are not.
                told = [m for m in other.seen if m.get("event") == "presets"]
                await other.drain(0.3)
                self.assertEqual(len([m for m in other.seen if m.get("event") == "presets"]), 2)
                self.assertEqual(len(told), 1)

            run(client_side())
            self.assertEqual(server.finish(), 143)
            moves = [decode_absolute(f["payload"]) for f in server.commands() if f["cmd"] == "04/14"]
            self.assertIn({"pan": 40, "tilt": -10, "roll": 0}, moves)
            self.assertEqual(moves.count({"pan": 40, "tilt": -10, "roll": 0}), 2, moves)
            with open(server.presets_file) as f:
                self.assertEqual(json.load(f)["presets"], [])

    def test_a_preset_beyond_the_limits_is_clamped(self):
        presets = [{"number": 2, "name": None, "pan": 60, "tilt": -50, "roll": 0}]
        with Server("--limits", "pan=-30:30,tilt=-20:20", presets=presets) as server:
            async def client_side():
                pilot = await self.pilot_of(server)
                _, done = await self.line(pilot, "preset goto 2 --seconds 0.3")
                self.assertTrue(done["ok"], done)
                self.assertTrue([m for m in pilot.seen if m.get("event") == "clamped"])

            run(client_side())
            self.assertEqual(server.finish(), 143)
            moves = [decode_absolute(f["payload"]) for f in server.commands() if f["cmd"] == "04/14"]
            self.assertEqual(moves, [{"pan": 30, "tilt": -20, "roll": 0}])

    def test_programs_listed_pictured_and_played_with_time_left(self):
        broken = '{"version": 1, "keyframes": []}'
        with Server(programs={"nudge.json": PROGRAM, "broken.json": broken}) as server:
            async def client_side():
                pilot = await self.pilot_of(server)
                self.assertTrue(pilot.hello["programs"])
                listed = await self.ask(pilot, {"op": "programs"})
                self.assertEqual([p["name"] for p in listed["programs"]],
                                 ["broken.json", "nudge.json"])
                broken_entry, nudge = listed["programs"]
                self.assertIsNone(broken_entry["keyframes"])
                self.assertTrue(broken_entry["error"])
                self.assertNotIn(server.programs_dir, broken_entry["error"])
                self.assertEqual((nudge["keyframes"], nudge["duration"], nudge["error"]),
                                 (2, 0.6, None))
                picture = await self.ask(pilot, {"op": "picture", "name": "nudge.json"})
                self.assertIn("<svg", picture["picture"])
                for name in ("broken.json", "../nudge.json", "missing.json", "/etc/passwd"):
                    self.assertIn("error", await self.ask(pilot, {"op": "picture", "name": name}))
                _, done = await self.line(pilot, "play nudge.json", timeout=20)
                self.assertTrue(done["ok"], done)
                lefts = [m["left"] for m in pilot.seen if m.get("event") == "progress"]
                self.assertEqual(lefts, sorted(lefts, reverse=True))
                self.assertAlmostEqual(lefts[0], 0.6)

            run(client_side())
            self.assertEqual(server.finish(), 143)

        with Server() as server:
            async def without_folder():
                client = await Client.open(server)
                self.assertFalse(client.hello["programs"])
                self.assertIn("error", await self.ask(client, {"op": "programs"}))
                self.assertIn("error", await self.ask(client, {"op": "picture", "name": "a.json"}))

            run(without_folder())

    def test_a_recording_saved_passes_the_check(self):
        with Server(programs={"taken.json": PROGRAM}, viewer=True) as server:
            async def client_side():
                pilot = await self.pilot_of(server)
                other = await Client.open(server)
                viewer = await Client.open(server, token=VIEWER_TOKEN)
                record = lambda client, what, **more: self.ask(
                    client, dict({"op": "record", "do": what}, **more))
                self.assertIn("error", await record(pilot, "undo"))
                self.assertIn("error", await record(pilot, "save", name="empty"))
                for pan in (12, -8, 20):
                    await self.line(pilot, f"move --pan {pan} --seconds 0.3")
                    await asyncio.sleep(0.3)
                    answer = await record(pilot, "add", seconds=1.5, hold=0.5)
                self.assertEqual(len(answer["recording"]), 3)
                answer = await record(pilot, "undo")
                self.assertEqual([round(k["pan"]) for k in answer["recording"]], [12, -8])
                heard = await other.until(is_event("recording"))
                self.assertTrue(heard["keyframes"])
                self.assertIn("error", await record(viewer, "add"))
                self.assertIn("error", await record(pilot, "add", seconds=99))
                self.assertIn("error", await record(pilot, "add", hold=-1))
                # Another client (a page opened again) finds the recording where it was.
                again = await Client.open(server)
                self.assertEqual(len(again.hello["recording"]), 2)

                saved = await record(pilot, "save", name="shot")
                self.assertEqual((saved["saved"], saved["keyframes"], saved["duration"]),
                                 ("shot.json", 2, 4.0))
                for name, overwrite in (("shot", False), ("taken.json", False), ("../up", True),
                                        (".hidden", True), ("a/b", True)):
                    self.assertIn("error", await record(pilot, "save", name=name,
                                                        overwrite=overwrite))
                saved = await record(pilot, "save", name="taken.json", overwrite=True)
                self.assertEqual(saved["saved"], "taken.json")

            run(client_side())
            self.assertEqual(server.finish(), 143)
            for name in ("shot.json", "taken.json"):
                check = subprocess.run([BINARY, "--json", "play", "--check",
                                        os.path.join(server.programs_dir, name)],
                                       capture_output=True, text=True, timeout=EXIT_TIMEOUT)
                self.assertEqual(check.returncode, 0, check.stderr)
                self.assertIn('"keyframes"', check.stdout)
            self.assertEqual(sorted(os.listdir(server.programs_dir)), ["shot.json", "taken.json"])


def main():
    global BINARY
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
