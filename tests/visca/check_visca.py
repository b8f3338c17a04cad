#!/usr/bin/python3
"""`vizizaru serve --visca…` end to end: the built binary with --simulate, driven by PTZ
controllers written here byte by byte (framed and raw UDP, raw TCP with the checks of the
strictest controller), on loopback only. What the simulated gimbal received is read from its
report, as in tests/serve/check_serve.py, whose server and WebSocket client this reuses.

Usage: check_visca.py VIZIZARU [unittest arguments, e.g. a test class name]
"""

import asyncio
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
import check_serve  # noqa: E402
from check_serve import Client, decode_absolute, is_event, run, speed_payload, speeds, stops  # noqa: E402

REPLY_TIMEOUT = 5  # for one answer, on a loaded machine
QUIET = 0.4  # how long "nothing more comes" is watched

ABSOLUTE = "04/14"


def h(text):
    return bytes.fromhex(text)


def hx(data):
    return data.hex(" ").upper()


def nibbles(value, count=4):
    v = value & ((1 << (4 * count)) - 1)
    return " ".join(f"0{(v >> (4 * i)) & 0xF:X}" for i in reversed(range(count)))


class Server(check_serve.Server):
    """A server with every VISCA form on a free port of loopback."""

    def __init__(self, *args, visca=("--visca", "0", "--visca-raw-udp", "0", "--visca-raw-tcp",
                                     "0"), **kwargs):
        super().__init__(*(list(visca) + list(args)), **kwargs)

    def __enter__(self):
        super().__enter__()
        self.visca = {name: int(at.rsplit(":", 1)[1])
                      for name, at in self.serving.get("visca", {}).items()}
        return self

    def connected(self):
        """Waits until the server has the gimbal (its access log says so)."""
        deadline = time.monotonic() + check_serve.START_TIMEOUT
        while "serve: connected to" not in self.stderr():
            if time.monotonic() > deadline:
                raise AssertionError(f"no gimbal: {self.stderr()}")
            time.sleep(0.05)


OPEN = []  # every controller's socket, closed after each test


class Controller:
    """One PTZ controller over UDP, framed or raw, from its own port."""

    def __init__(self, port, framed=True, bind="127.0.0.1"):
        self.port = port
        self.framed = framed
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, 0))
        OPEN.append(self.sock)
        self.seq = 0

    def close(self):
        self.sock.close()

    def send(self, message, seq=None, kind=None):
        """Sends one VISCA message (hex or bytes), behind a header when framed."""
        data = h(message) if isinstance(message, str) else message
        if self.framed:
            if seq is None:
                self.seq = (self.seq + 1) & 0xFFFFFFFF
                seq = self.seq
            if kind is None:
                kind = 0x0110 if len(data) > 1 and data[1] == 0x09 else 0x0100
            data = kind.to_bytes(2, "big") + len(data).to_bytes(2, "big") + \
                seq.to_bytes(4, "big") + data
        self.sent_seq = seq
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def send_bytes(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def recv(self, timeout=REPLY_TIMEOUT):
        """(answer as hex, its sequence or None when raw), or None when nothing comes."""
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        if data[:1] in (b"\x01", b"\x02"):
            assert len(data) >= 8, hx(data)
            length = int.from_bytes(data[2:4], "big")
            assert length == len(data) - 8, f"length field of {hx(data)}"
            kind = int.from_bytes(data[0:2], "big")
            assert kind in (0x0111, 0x0201), f"payload type of {hx(data)}"
            return hx(data[8:]), int.from_bytes(data[4:8], "big"), kind
        return hx(data), None, None

    def answers(self, count, timeout=REPLY_TIMEOUT, seq=None):
        """The next `count` answers (hex), each checked to carry the request's sequence (that of
        the last one sent, unless `seq` says which)."""
        got = []
        for _ in range(count):
            answer = self.recv(timeout)
            if answer is None:
                raise AssertionError(f"only {got} within {timeout} s")
            text, got_seq, _ = answer
            if self.framed:
                want = self.sent_seq if seq is None else seq
                assert got_seq == want, f"sequence {got_seq} for {want}: {text}"
            got.append(text)
        return got

    def ask(self, message, count=1, **kwargs):
        self.send(message, **kwargs)
        return self.answers(count)

    def quiet(self, seconds=QUIET):
        """Whatever comes within `seconds` (nothing, when all is well)."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            answer = self.recv(left)
            if answer is None:
                break
            got.append(answer[0])
        return got


# The camera's instant answers, byte for byte. Speeds with the top at 90 °/s (the default).
INSTANT = [
    ("81 09 04 00 FF", ["90 50 02 FF"]),                   # power: on
    ("81 09 06 11 FF", ["90 50 18 14 FF"]),                # max speeds
    ("81 09 04 47 FF", ["90 50 00 00 00 00 FF"]),          # zoom: none, wide end
    ("81 09 04 48 FF", ["90 50 00 00 00 00 FF"]),          # focus position
    ("81 09 04 38 FF", ["90 50 03 FF"]),                   # focus mode: manual
    ("81 09 04 39 FF", ["90 50 00 FF"]),                   # exposure: full auto
    ("81 09 00 02 FF", ["90 50 5A 56 53 43 00 10 02 FF"]),  # vendor, model, ROM, sockets
    ("81 01 00 01 FF", ["90 50 FF"]),                      # interface clear
    ("81 01 04 00 02 FF", ["90 41 FF", "90 51 FF"]),       # power on: nothing behind it
    ("81 01 04 07 02 FF", ["90 41 FF", "90 51 FF"]),       # zoom tele
    ("81 01 04 07 00 FF", ["90 41 FF", "90 51 FF"]),       # zoom stop
    ("81 01 04 47 00 00 00 00 FF", ["90 41 FF", "90 51 FF"]),  # zoom direct
    ("81 01 04 08 00 FF", ["90 41 FF", "90 51 FF"]),       # focus stop
    ("81 01 04 38 02 FF", ["90 41 FF", "90 51 FF"]),       # auto focus
    ("81 01 06 01 03 10 FF", ["90 41 FF", "90 51 FF"]),    # a preset's speed
    ("81 01 06 01 00 00 03 03 FF", ["90 41 FF", "90 51 FF"]),  # stop with nothing driving
    ("81 21 FF", ["90 41 FF", "90 51 FF"]),                # cancel with nothing pending
    # Errors: exactly four bytes, syntax for anything not understood.
    ("81 09 7E 7E 00 FF", ["90 60 02 FF"]),                # block inquiries: not here
    ("81 09 7E 7E 02 FF", ["90 60 02 FF"]),
    ("81 01 7E 01 0A 00 02 FF", ["90 60 02 FF"]),          # unknown command
    ("81 01 06 01 0C 0A 04 01 FF", ["90 60 02 FF"]),       # no such direction
    ("81 01 06 04", ["90 60 02 FF"]),                      # no terminator
    ("81 01 06 02 18 14 00 00 00 00 00 00 00 00 00 00 00 FF", ["90 60 02 FF"]),  # too long
    ("82 09 04 00 FF", ["90 60 02 FF"]),                   # another address
]


class ViscaTest(unittest.TestCase):
    def tearDown(self):
        while OPEN:
            OPEN.pop().close()

    def assert_ends_with_stops(self, server):
        frames = [f for f in server.commands() if f["cmd"] == check_serve.SPEED]
        self.assertGreaterEqual(len(frames), 5, frames)
        self.assertTrue(all(f["payload"] == check_serve.STOP for f in frames[-5:]), frames[-8:])


class Answers(ViscaTest):
    def test_each_message_in_both_forms_on_both_ports(self):
        with Server() as server:
            server.connected()
            for port in (server.visca["framed"], server.visca["raw_udp"]):
                for framed in (True, False):
                    c = Controller(port, framed)
                    for request, expected in INSTANT:
                        with self.subTest(port=port, framed=framed, request=request):
                            self.assertEqual(c.ask(request, len(expected)), expected)
                    self.assertEqual(c.quiet(), [])  # nothing that was not asked for
                    c.close()

    def test_the_framed_header(self):
        with Server() as server:
            c = Controller(server.visca["framed"])
            # The sequence is echoed, never enforced: 0 again and again, a resend, a wrap.
            for seq in (0, 0, 0, 7, 7, 0xFFFFFFFF, 0, 1):
                self.assertEqual(c.ask("81 09 04 00 FF", seq=seq), ["90 50 02 FF"])
            # RESET: a control reply 01 with the sequence.
            c.send("01", seq=0x1234, kind=0x0200)
            self.assertEqual(c.recv(), ("01", 0x1234, 0x0201))
            c.send("02", seq=5, kind=0x0200)
            self.assertEqual(c.recv(), ("0F 02", 5, 0x0201))
            # Length fields that are not the payload's, and other faults of the header.
            bad = [
                h("01 10 00 06 00 00 00 09 81 09 04 00 FF"),  # says one byte more
                h("01 10 00 04 00 00 00 09 81 09 04 00 FF"),  # says one byte less
                h("01 10 00 00 00 00 00 09"),                 # no payload
                h("01 00 00 14 00 00 00 09") + bytes(20),     # longer than a message
                h("01 20 00 05 00 00 00 09 81 09 04 00 FF"),  # a device setting
            ]
            for datagram in bad:
                with self.subTest(datagram=hx(datagram)):
                    c.send_bytes(datagram)
                    self.assertEqual(c.recv(), ("90 60 02 FF", 9, 0x0111))
            c.send_bytes(h("01 10 00 05 00 00"))  # a header cut short: sequence unknown
            self.assertEqual(c.recv(), ("90 60 02 FF", 0, 0x0111))
            # Answers of other cameras are never answered: two cameras cannot bounce forever.
            for datagram in (h("01 11 00 03 00 00 00 01 90 41 FF"), h("90 41 FF"),
                             h("02 01 00 01 00 00 00 00 01")):
                c.send_bytes(datagram)
            self.assertEqual(c.quiet(), [])
            c.close()

    def test_two_sockets_completion_after_the_move_buffer_full_and_cancel(self):
        with Server("--visca-top-speed", "10") as server:
            server.connected()
            c = Controller(server.visca["framed"])
            # 20° at the top speed of 10 °/s: 2 s each.
            start = time.monotonic()
            self.assertEqual(c.ask(f"81 01 06 02 18 14 {nibbles(1024)} {nibbles(0)} FF"),
                             ["90 41 FF"])
            first = c.sent_seq
            self.assertEqual(c.ask(f"81 01 06 03 18 14 {nibbles(1024)} {nibbles(0)} FF"),
                             ["90 42 FF"])
            self.assertEqual(c.ask("81 01 06 04 FF"), ["90 60 03 FF"])
            self.assertEqual(c.ask("81 09 04 00 FF"), ["90 50 02 FF"])  # still at once
            self.assertEqual(c.ask("81 22 FF"), ["90 62 04 FF"])
            # The completion carries its command's sequence, not the last one's.
            self.assertEqual(c.answers(1, seq=first), ["90 51 FF"])
            # Sent when the move's time has passed: never before it.
            self.assertGreaterEqual(time.monotonic() - start, 1.9)
            self.assertEqual(c.quiet(1), [])  # the cancelled socket completes never
            c.close()


class Motion(ViscaTest):
    def test_drive_reaches_the_gimbal_at_mapped_rates_and_stops(self):
        with Server("--visca-top-speed", "40") as server:
            server.connected()
            c = Controller(server.visca["raw_udp"], framed=False)
            self.assertEqual(c.ask("81 01 06 01 18 14 01 01 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.5)
            # Pan idle at speed 00, tilt down at 0Ah.
            self.assertEqual(c.ask("81 01 06 01 00 0A 03 02 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.5)
            self.assertEqual(c.ask("81 01 06 01 00 00 03 03 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(server.finish(), 143)
            frames = [f for f in server.commands() if f["cmd"] == check_serve.SPEED]
            left_up = speeds(frames, speed_payload(pan=-40, tilt=32.3))
            down = speeds(frames, speed_payload(pan=0, tilt=-13))
            self.assertGreater(len(left_up), 5, frames[:5])
            self.assertGreater(len(down), 5, frames)
            # Roll stays where it is; nothing but these two drives.
            self.assertEqual(len(speeds(frames)), len(left_up) + len(down))
            self.assertLess(left_up[-1]["t_us"], down[0]["t_us"])
            after = [f for f in frames if f["t_us"] > down[-1]["t_us"]]
            self.assertGreaterEqual(len(stops(after)), 5)
            self.assertEqual(speeds(after), [])

    def test_watchdog_stops_a_controller_not_heard_from(self):
        with Server("--visca-watchdog", "0.6") as server:
            server.connected()
            c = Controller(server.visca["framed"])
            c.ask("81 01 06 01 05 05 02 03 FF", 2)
            # Inquiries keep it fresh, well past the watchdog time.
            kept = time.monotonic() + 1.5
            while time.monotonic() < kept:
                c.ask("81 09 06 12 FF")
                time.sleep(0.1)
            silent_from = check_serve.now_us()
            time.sleep(2.5)
            self.assertEqual(c.quiet(0.1), [])  # no answer nobody asked for
            self.assertEqual(server.finish(), 143)
            frames = [f for f in server.commands() if f["cmd"] == check_serve.SPEED]
            driving = speeds(frames)
            self.assertGreater(driving[-1]["t_us"] - driving[0]["t_us"], 1_200_000)
            self.assertLess(driving[-1]["t_us"], silent_from + 2_000_000)
            self.assertGreaterEqual(len(stops([f for f in frames if f["t_us"] > driving[-1]["t_us"]])), 5)
            self.assertIn("the dead man stops the axes", server.stderr())

    def test_sigterm_during_a_drive_ends_with_stop_frames(self):
        with Server() as server:
            server.connected()
            c = Controller(server.visca["framed"])
            c.ask("81 01 06 01 10 10 01 01 FF", 2)
            time.sleep(0.5)
            self.assertEqual(server.finish(signal.SIGTERM), 143)
            self.assertGreater(len(speeds(server.commands())), 5)
            self.assert_ends_with_stops(server)

    def test_absolute_relative_and_home_reach_the_mapped_angles(self):
        cases = [
            # (request, angles the move frame carries)
            (f"81 01 06 02 18 14 {nibbles(-1536)} {nibbles(-512)} FF", (-30, -10, None)),
            (f"81 01 06 03 18 14 {nibbles(1024)} {nibbles(256)} FF", (-10, -5, None)),
            (f"81 01 06 02 18 14 {nibbles(2560, 5)} {nibbles(-256)} FF", (50, -5, None)),
            ("81 01 06 04 FF", (0, 0, 0)),
        ]
        with Server() as server:
            server.connected()
            c = Controller(server.visca["framed"])
            for request, _ in cases:
                with self.subTest(request=request):
                    self.assertEqual(c.ask(request), ["90 41 FF"])
                    self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
                    time.sleep(0.2)
            # Where the gimbal is now, in position units.
            self.assertEqual(c.ask("81 09 06 12 FF"), [f"90 50 {nibbles(0)} {nibbles(0)} FF"])
            self.assertEqual(server.finish(), 143)
            moves = [decode_absolute(f["payload"]) for f in server.commands()
                     if f["cmd"] == ABSOLUTE]
            self.assertEqual(len(moves), len(cases), moves)
            for move, (_, (pan, tilt, roll)) in zip(moves, cases):
                self.assertAlmostEqual(move["pan"], pan, delta=0.05)
                self.assertAlmostEqual(move["tilt"], tilt, delta=0.05)
                if roll is not None:
                    self.assertEqual(move["roll"], roll)

    def test_a_new_target_replaces_a_move_under_way(self):
        with Server("--visca-top-speed", "10") as server:
            server.connected()
            c = Controller(server.visca["framed"])
            self.assertEqual(c.ask(f"81 01 06 02 18 14 {nibbles(1536)} {nibbles(0)} FF"),
                             ["90 41 FF"])  # pan 30° at 10 °/s: 3 s
            first = c.sent_seq
            time.sleep(0.5)
            self.assertEqual(c.ask(f"81 01 06 02 18 14 {nibbles(-256)} {nibbles(0)} FF"),
                             ["90 42 FF"])  # pan -5° instead
            second = c.sent_seq
            # Both complete, each in its own time and with its own sequence.
            done = [c.recv(30) for _ in range(2)]
            self.assertEqual(sorted((a[0], a[1]) for a in done),
                             [("90 51 FF", first), ("90 52 FF", second)])
            time.sleep(0.3)
            self.assertEqual(c.ask("81 09 06 12 FF"), [f"90 50 {nibbles(-256)} {nibbles(0)} FF"])
            self.assertEqual(server.finish(), 143)
            moves = [f for f in server.commands() if f["cmd"] == ABSOLUTE]
            self.assertEqual([decode_absolute(f["payload"])["pan"] for f in moves], [30, -5])
            # The second target went out at once, not after the first move's 3 s.
            self.assertLess(moves[1]["t_us"] - moves[0]["t_us"], 2_500_000)

    def test_position_inquiry_in_other_units_and_negative(self):
        with Server("--visca-units", "14.4") as server:
            server.connected()
            c = Controller(server.visca["raw_udp"], framed=False)
            c.ask(f"81 01 06 02 18 14 {nibbles(-2448)} {nibbles(-144)} FF")  # -170°, -10°
            self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(c.ask("81 09 06 12 FF"),
                             [f"90 50 {nibbles(-2448)} {nibbles(-144)} FF"])

    def test_max_speed_and_limits_apply(self):
        with Server("--max-speed", "15", "--limits", "pan=-20:20") as server:
            server.connected()
            c = Controller(server.visca["framed"])
            c.ask(f"81 01 06 02 18 14 {nibbles(-2560)} {nibbles(0)} FF")  # -50°: beyond
            self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
            c.ask("81 01 06 01 18 14 02 03 FF", 2)
            time.sleep(0.4)
            c.ask("81 01 06 01 00 00 03 03 FF", 2)
            time.sleep(0.2)
            self.assertEqual(server.finish(), 143)
            moves = [decode_absolute(f["payload"]) for f in server.commands()
                     if f["cmd"] == ABSOLUTE]
            self.assertEqual([m["pan"] for m in moves], [-20])
            driving = speeds(server.commands())
            self.assertTrue(driving)
            self.assertEqual(speeds(driving, speed_payload(pan=15)), driving)


class Access(ViscaTest):
    def test_a_sender_outside_the_allow_list_gets_no_answer(self):
        with Server(visca=("--visca", "127.0.0.1:0", "--visca-raw-tcp", "127.0.0.1:0",
                           "--visca-allow", "127.0.0.1/32")) as server:
            outside = Controller(server.visca["framed"], bind="127.0.0.2")
            inside = Controller(server.visca["framed"])
            for _ in range(3):
                outside.send("81 09 04 00 FF")
                outside.send("81 01 06 04 FF")
            self.assertEqual(outside.quiet(1), [])
            self.assertEqual(inside.ask("81 09 04 00 FF"), ["90 50 02 FF"])
            # Over TCP: the connection from elsewhere is closed unanswered.
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(REPLY_TIMEOUT)
            s.connect(("127.0.0.1", server.visca["raw_tcp"]))
            try:
                s.sendall(h("81 09 04 00 FF"))
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
            s.close()
            self.assertNotIn("127.0.0.2", server.stderr())

    def test_refusals_at_start(self):
        cases = [
            (["--visca", "0.0.0.0:0"], "no authentication"),
            (["--visca-raw-tcp", "[::]:0"], "--visca-allow"),
            (["--visca", "0", "--visca-allow", "10.0.0.0/40"], "the prefix"),
            (["--visca", "0", "--visca-allow", "example.com"], "numeric address"),
            (["--visca", "banana"], "--visca"),
            (["--visca", "0", "--visca-units", "0"], "--visca-units"),
            (["--visca", "0", "--visca-watchdog", "0"], "--visca-watchdog"),
            (["--visca", "0", "--visca-top-speed", "-3"], "--visca-top-speed"),
        ]
        with tempfile.TemporaryDirectory() as d:
            token = os.path.join(d, "token")
            check_serve.write_private(token, check_serve.OPERATOR_TOKEN)
            for args, says in cases:
                with self.subTest(args=args):
                    done = subprocess.run(
                        [check_serve.BINARY, "--simulate", "serve", "--listen", "127.0.0.1:0",
                         "--token-file", token] + args,
                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                        timeout=check_serve.EXIT_TIMEOUT)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(says, done.stderr)


class Lease(ViscaTest):
    def test_websocket_take_wins_and_stop_stops_visca_motion(self):
        with Server() as server:
            server.connected()
            c = Controller(server.visca["framed"])
            other = Controller(server.visca["framed"])

            async def client_side():
                pilot = await Client.open(server)
                await pilot.connected()
                marks = {}
                drive = "81 01 06 01 08 08 02 03 FF"
                self.assertEqual(await asyncio.to_thread(c.ask, drive, 2), ["90 41 FF", "90 51 FF"])
                await pilot.until(is_event("lease"))
                await asyncio.sleep(0.4)
                # Another controller's stop and cancel are answered and do nothing.
                self.assertEqual(await asyncio.to_thread(other.ask, "81 01 06 01 00 00 03 03 FF",
                                                         2), ["90 41 FF", "90 51 FF"])
                self.assertEqual(await asyncio.to_thread(other.ask, "81 21 FF", 2),
                                 ["90 41 FF", "90 51 FF"])
                self.assertEqual(await asyncio.to_thread(other.ask, drive),
                                 ["90 61 41 FF"])  # the lease is the first controller's
                await asyncio.sleep(0.3)
                marks["taken"] = check_serve.now_us()
                await pilot.send({"op": "take"})
                await pilot.until(is_event("lease", pilot=pilot.hello["client"]))
                self.assertEqual(await asyncio.to_thread(c.ask, drive), ["90 61 41 FF"])
                await pilot.send({"op": "release"})
                await pilot.until(is_event("lease", pilot=None))
                await asyncio.sleep(0.3)
                self.assertEqual(await asyncio.to_thread(c.ask, drive, 2), ["90 41 FF", "90 51 FF"])
                await asyncio.sleep(0.3)
                marks["stop"] = check_serve.now_us()
                await pilot.send({"op": "stop"})
                await pilot.until(is_event("stopped"))
                await asyncio.sleep(0.5)
                # A drive still held after the stop starts nothing until the controller lets go.
                self.assertEqual(await asyncio.to_thread(c.ask, drive), ["90 61 41 FF"])
                await asyncio.sleep(0.3)
                marks["again"] = check_serve.now_us()
                self.assertEqual(await asyncio.to_thread(c.ask, "81 01 06 01 00 00 03 03 FF", 2),
                                 ["90 41 FF", "90 51 FF"])
                self.assertEqual(await asyncio.to_thread(c.ask, drive, 2), ["90 41 FF", "90 51 FF"])
                await asyncio.sleep(0.3)
                self.assertEqual(await asyncio.to_thread(c.ask, "81 01 06 01 00 00 03 03 FF", 2),
                                 ["90 41 FF", "90 51 FF"])
                await pilot.close()
                return marks

            marks = run(client_side())
            self.assertEqual(c.quiet(0.1), [])
            self.assertEqual(server.finish(), 143)
            frames = [f for f in server.commands() if f["cmd"] == check_serve.SPEED]
            first = [f for f in frames if f["t_us"] < marks["taken"]]
            # The other controller's stop ended nothing: the drive ran until the take.
            self.assertTrue(speeds(first))
            self.assertEqual(stops(first), [])
            between = [f for f in frames if marks["taken"] <= f["t_us"] < marks["stop"]]
            self.assertGreaterEqual(len(stops(between)), 5)
            after = [f for f in frames if marks["stop"] + 200_000 < f["t_us"] < marks["again"]]
            self.assertEqual(speeds(after), [])
            self.assertGreaterEqual(len(stops([f for f in frames
                                               if marks["stop"] < f["t_us"] < marks["again"]])), 5)
            self.assertTrue(speeds([f for f in frames if f["t_us"] > marks["again"]]))


    def test_a_silent_controller_lets_another_take_control(self):
        with Server("--visca-watchdog", "0.5") as server:
            server.connected()
            first, second = (Controller(server.visca["framed"]) for _ in range(2))
            drive = "81 01 06 01 08 08 02 03 FF"
            self.assertEqual(first.ask(drive, 2), ["90 41 FF", "90 51 FF"])
            # While the first is heard from, control stays with it.
            self.assertEqual(second.ask(drive), ["90 61 41 FF"])
            self.assertEqual(first.ask("81 01 06 01 00 00 03 03 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(1.2)  # the first goes silent beyond its watchdog
            self.assertEqual(second.ask(drive, 2), ["90 41 FF", "90 51 FF"])
            self.assertEqual(first.ask(drive), ["90 61 41 FF"])
            self.assertEqual(second.ask("81 01 06 01 00 00 03 03 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(server.finish(), 143)
            self.assertIn("takes the lease from client", server.stderr())
            self.assert_ends_with_stops(server)


class Presets(ViscaTest):
    def preset_list(self, server):
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(server.dir.name, "state"))
        env.pop("STATE_DIRECTORY", None)
        done = subprocess.run([check_serve.BINARY, "--json", "preset", "list"], env=env,
                              capture_output=True, text=True, timeout=check_serve.EXIT_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.splitlines()[-1])["presets"]

    def test_memory_set_recall_and_reset(self):
        with Server() as server:
            server.connected()
            c = Controller(server.visca["framed"])
            c.ask(f"81 01 06 02 18 14 {nibbles(1280)} {nibbles(-410)} FF")  # 25°, -8°
            self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(c.ask("81 01 04 3F 01 07 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.5)
            saved = self.preset_list(server)
            self.assertEqual([p["number"] for p in saved], [7])
            self.assertAlmostEqual(saved[0]["pan"], 25, delta=0.3)
            self.assertAlmostEqual(saved[0]["tilt"], -8, delta=0.3)
            c.ask("81 01 06 04 FF")
            self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(c.ask("81 01 06 01 07 18 FF", 2), ["90 41 FF", "90 51 FF"])
            self.assertEqual(c.ask("81 01 04 3F 02 07 FF"), ["90 41 FF"])
            self.assertEqual(c.answers(1, timeout=30), ["90 51 FF"])
            time.sleep(0.3)
            self.assertEqual(c.ask("81 01 04 3F 00 07 FF", 2), ["90 41 FF", "90 51 FF"])
            time.sleep(0.5)
            self.assertEqual(self.preset_list(server), [])
            self.assertEqual(server.finish(), 143)
            moves = [decode_absolute(f["payload"]) for f in server.commands()
                     if f["cmd"] == ABSOLUTE]
            # There, home, there again by the recall.
            self.assertEqual(len(moves), 3, moves)
            self.assertAlmostEqual(moves[2]["pan"], moves[0]["pan"], delta=0.2)
            self.assertAlmostEqual(moves[2]["tilt"], moves[0]["tilt"], delta=0.2)


class StrictTcp:
    """A raw TCP controller that drops the connection (here: fails) on anything the strictest
    controllers refuse: a reply not starting 90, an ACK with no command pending, a completion
    without its ACK, an error not exactly four bytes or with a code other than 02, 03, 41, an
    inquiry answer of the wrong length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT)
        self.buffer = b""
        self.awaiting_ack = 0  # commands sent, not yet acknowledged
        self.acked = set()     # sockets acknowledged, not yet completed

    def close(self):
        self.sock.close()

    def reply(self, timeout=REPLY_TIMEOUT):
        self.sock.settimeout(timeout)
        while b"\xff" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("closed by the camera")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\xff", 1)
        message += b"\xff"
        if message[0] != 0x90:
            raise AssertionError(f"a reply not from address 1: {hx(message)}")
        return message

    def classify(self, m):
        kind, y = m[1] & 0xF0, m[1] & 0x0F
        if kind == 0x40:
            if self.awaiting_ack == 0:
                raise AssertionError(f"an ACK with nothing pending: {hx(m)}")
            self.awaiting_ack -= 1
            self.acked.add(y)
        elif kind == 0x50 and y != 0:
            if y not in self.acked:
                raise AssertionError(f"a completion without its ACK: {hx(m)}")
            self.acked.discard(y)
        elif kind == 0x60:
            if len(m) != 4 or m[2] not in (0x02, 0x03, 0x41):
                raise AssertionError(f"an error this controller refuses: {hx(m)}")
            if self.awaiting_ack:
                self.awaiting_ack -= 1
        return m

    def command(self, message):
        """Sends a command; its ACK and completion, or its error."""
        self.awaiting_ack += 1
        self.sock.sendall(h(message))
        first = self.classify(self.reply())
        if first[1] & 0xF0 != 0x40:
            return [hx(first)]
        return [hx(first), hx(self.classify(self.reply(30)))]

    def inquiry(self, message, length):
        self.sock.sendall(h(message))
        m = self.classify(self.reply())
        if m[1] == 0x50 and len(m) != length:
            raise AssertionError(f"an answer of {len(m)} bytes, not {length}: {hx(m)}")
        return hx(m)

    def quiet(self, seconds=QUIET):
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return b""
        return data


class RawTcp(ViscaTest):
    def test_a_strict_controller_over_tcp(self):
        with Server() as server:
            server.connected()
            c = StrictTcp(server.visca["raw_tcp"])
            self.assertEqual(c.inquiry("81 09 00 02 FF", 10), "90 50 5A 56 53 43 00 10 02 FF")
            self.assertEqual(c.inquiry("81 09 04 00 FF", 4), "90 50 02 FF")
            self.assertEqual(c.inquiry("81 09 06 12 FF", 11)[:5], "90 50")
            self.assertEqual(c.inquiry("81 09 04 47 FF", 7), "90 50 00 00 00 00 FF")
            self.assertEqual(c.command("81 01 06 01 0C 0A 01 01 FF"), ["90 41 FF", "90 51 FF"])
            self.assertEqual(c.command("81 01 06 01 00 00 03 03 FF"), ["90 41 FF", "90 51 FF"])
            self.assertEqual(c.command(f"81 01 06 02 18 14 {nibbles(256)} {nibbles(-256)} FF"),
                             ["90 41 FF", "90 51 FF"])
            self.assertEqual(c.command("81 01 04 07 02 FF"), ["90 41 FF", "90 51 FF"])
            self.assertEqual(c.command("81 01 04 3F 01 59 FF"), ["90 41 FF", "90 51 FF"])
            # What it does not know, cut or run together, answered with the syntax error only.
            self.assertEqual(c.command("81 01 7E 01 0A 00 02 FF"), ["90 60 02 FF"])
            self.assertEqual(c.command("81 01 06 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF"),
                             ["90 60 02 FF"])
            c.awaiting_ack += 2
            c.sock.sendall(h("81 09 04 00 FF 81 01 04 07 00 FF"))
            self.assertEqual(hx(c.classify(c.reply())), "90 50 02 FF")
            self.assertEqual(hx(c.classify(c.reply())), "90 41 FF")
            self.assertEqual(hx(c.classify(c.reply())), "90 51 FF")
            c.awaiting_ack = 0
            self.assertEqual(c.quiet(), b"")
            c.close()


class Robustness(ViscaTest):
    def test_garbage_gets_syntax_errors_and_the_camera_goes_on(self):
        with Server() as server:
            rng = random.Random(5)
            c = Controller(server.visca["raw_udp"], framed=False)
            for n in range(300):
                size = rng.choice([1, 2, 3, 8, 9, 17, 200, 1500])
                data = bytes(rng.randrange(256) for _ in range(size))
                # Answers are never answered: keep each a request.
                if data[0] >> 4 == 9:
                    data = b"\x81" + data[1:]
                if data[0] in (1, 2) and size > 1 and data[1] in (0x01, 0x11):
                    data = data[:1] + b"\x00" + data[2:]
                c.send_bytes(data)
                answer = c.recv()
                self.assertIsNotNone(answer, hx(data))
                text, _, _ = answer
                self.assertTrue(text.startswith("90 "), text)
                if text.startswith("90 6"):
                    self.assertEqual(len(h(text)), 4, text)
            self.assertEqual(c.quiet(), [])
            c.close()
            c = Controller(server.visca["framed"])
            self.assertEqual(c.ask("81 09 04 00 FF"), ["90 50 02 FF"])
            self.assertTrue(server.alive())

    def test_many_senders_are_each_answered(self):
        with Server() as server:
            server.connected()
            controllers = [Controller(server.visca["framed"]) for _ in range(100)]
            for c in controllers:
                c.send("81 01 06 01 00 00 03 03 FF")
            for c in controllers:
                self.assertEqual(c.answers(2), ["90 41 FF", "90 51 FF"])
            for c in controllers:
                c.close()
            joined = server.stderr().count("joined as operator")
            self.assertEqual(joined, 100)
            self.assertTrue(server.alive())


HERE = os.path.dirname(os.path.abspath(__file__))


def npm_client_missing():
    """Why the npm client cannot run here, or None."""
    if not (shutil.which("node") or shutil.which("nodejs")):
        return "node is not installed"
    if not os.path.isdir(os.path.join(HERE, "node_modules", "visca-over-ip")):
        return "npm visca-over-ip is not installed in tests/visca (scripts/setup test does it)"
    return None


class NpmClient(ViscaTest):
    """npm visca-over-ip (installed by scripts/setup with the test list) on the raw UDP port."""

    def test_a_controller_that_is_not_ours(self):
        if why := npm_client_missing():
            self.skipTest(why)
        node = shutil.which("node") or shutil.which("nodejs")
        with Server() as server:
            server.connected()
            done = subprocess.run([node, os.path.join(HERE, "npm_client.js"),
                                   str(server.visca["raw_udp"])],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            results = {r["name"]: r for r in map(json.loads, done.stdout.splitlines())}
            for name, result in results.items():
                with self.subTest(command=name):
                    if name == "white balance trigger":  # no such thing here
                        self.assertEqual(result["events"], [])
                        self.assertEqual(len(result["loose"]), 1)
                        self.assertIn("syntax", result["loose"][0])
                    else:
                        self.assertEqual(result["events"], ["ack", "complete"])
                        self.assertEqual(result["loose"], [])
            self.assertEqual(len(results), 10)
            self.assertEqual(server.finish(), 143)
            frames = server.commands()
            self.assertTrue(speeds(frames, speed_payload(pan=55.3)))
            moves = [decode_absolute(f["payload"]) for f in frames if f["cmd"] == ABSOLUTE]
            self.assertEqual([(m["pan"], m["tilt"]) for m in moves],
                             [(-30, 10), (0, 0), (-30, 10), (-20, 5)])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    check_serve.BINARY = os.path.abspath(sys.argv[1])
    if sys.argv[2:] == ["NpmClient"] and (why := npm_client_missing()):
        print(f"skipped: {why}", file=sys.stderr)
        sys.exit(77)  # the test's skip code
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
