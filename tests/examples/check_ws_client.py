#!/usr/bin/env python3
"""check_ws_client.py VIZIZARU WS_CLIENT

Runs examples/ws_client.py against `VIZIZARU --simulate --json serve` on a free loopback port,
once with the server's token and once with a wrong one, then ends the server with SIGTERM and
reads what the simulated gimbal received (ZARVO_SIM=report=PATH): the example's live rates as
speed frames on the 50 Hz grid, ended by stop frames, then its move.
"""
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import unittest

VIZIZARU, WS_CLIENT = sys.argv[1], sys.argv[2]

SPEED = "04/0c"
MOVE = "04/14"
SPEED_PAN_20 = "c8 00 00 00 00 00 80"  # pan 20 deg/s
STOP = "00 00 00 00 00 00 00"


def first_line(stream, seconds):
    """The first line of a pipe, or None when none comes within `seconds`."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    text = b""
    deadline = time.monotonic() + seconds
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not selector.select(left):
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        text += chunk
    return text.decode()


def heard(stdout):
    """The messages the example printed as heard ("< {…}")."""
    return [json.loads(line[2:]) for line in stdout.splitlines() if line.startswith("< ")]


class WsClientExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="ws-client-")
        token_file = os.path.join(cls.work.name, "token")
        report = os.path.join(cls.work.name, "report.json")
        server_log = os.path.join(cls.work.name, "serve.err")
        env = dict(os.environ, ZARVO_SIM=f"report={report}")
        with open(server_log, "w") as log:
            server = subprocess.Popen(
                [VIZIZARU, "--simulate", "--json", "serve", "--listen", "127.0.0.1:0",
                 "--token-file", token_file],
                stdout=subprocess.PIPE, stderr=log, env=env)
        try:
            line = first_line(server.stdout, 30)
            if line is None:
                raise AssertionError("serve announced nothing within 30 s")
            serving = json.loads(line)
            assert serving["event"] == "serving", line
            url = f"ws://{serving['listen']}/api/ws"

            def client(*token):
                return subprocess.run(
                    [sys.executable, WS_CLIENT, "--url", url, *token],
                    capture_output=True, text=True, timeout=60)

            cls.good = client("--token-file", token_file)
            cls.wrong = client("--token", "not-the-token-of-this-server")
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                cls.server_status = server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                cls.server_status = server.wait()
            server.stdout.close()
        with open(server_log) as log:
            cls.server_log = log.read()
        cls.frames = []
        if os.path.exists(report):
            with open(report) as f:
                cls.frames = [fr for fr in json.load(f)["frames"] if fr["cmd"] != "00/0e"]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_the_example_drives_and_its_move_is_done(self):
        self.assertEqual(self.good.returncode, 0, self.good.stdout + self.good.stderr)
        messages = heard(self.good.stdout)
        hello = next(m for m in messages if m.get("event") == "hello")
        self.assertEqual(hello["role"], "operator")
        self.assertIn({"event": "lease", "pilot": hello["client"]}, messages)
        self.assertIn({"done": "move", "id": 1, "line": 1, "ok": True}, messages)
        self.assertFalse([m for m in messages if "error" in m])

    def test_a_wrong_token_fails_the_example(self):
        self.assertEqual(self.wrong.returncode, 1, self.wrong.stdout + self.wrong.stderr)
        self.assertIn("wrong token", self.wrong.stderr)
        self.assertNotIn('"hello"', self.wrong.stdout)
        self.assertIn("failed authentication", self.server_log)

    def test_the_gimbal_got_the_rates_then_stops_then_the_move(self):
        cmds = [(f["cmd"], f["payload"]) for f in self.frames]
        rates = [i for i, c in enumerate(cmds) if c == (SPEED, SPEED_PAN_20)]
        # Two seconds of vel at 50 Hz: about 100 frames; a loaded machine sends fewer.
        self.assertGreaterEqual(len(rates), 20, cmds[:10])
        span_s = (self.frames[rates[-1]]["t_us"] - self.frames[rates[0]]["t_us"]) / 1e6
        self.assertLessEqual(len(rates), span_s * 50 + 3, "more than the 50 Hz grid")
        self.assertEqual(rates, list(range(rates[0], rates[-1] + 1)), "other frames in between")
        after = cmds[rates[-1] + 1:]
        self.assertGreaterEqual(len(after), 6, after)
        self.assertEqual(after[:5], [(SPEED, STOP)] * 5, "the all-zero vel ends with 5 stops")
        moves = [c for c in after if c[0] == MOVE]
        self.assertEqual(len(moves), 1, after)
        self.assertFalse([c for c in after if c == (SPEED, SPEED_PAN_20)])

    def test_sigterm_ends_the_server(self):
        self.assertEqual(self.server_status, 128 + signal.SIGTERM, self.server_log)


def main():
    try:
        import websockets  # noqa: F401  (the example's one dependency)
    except ImportError:
        print("SKIP: no websockets module for", sys.executable, "(Debian's python3-websockets)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
