"""What the web remote's tests, its screenshots and its benchmark share: a `vizizaru serve
--simulate` on loopback and a free port, and headless Chromium driven by Debian's
python3-selenium with chromium-driver.

The simulated gimbal's report (ZARVO_SIM=report=PATH, written when the server exits) lists
every frame it received with CLOCK_MONOTONIC microseconds, the clock time.monotonic_ns() reads
here: "04/0c" frames are speed frames (pan, roll, tilt in tenths of a degree per second,
little-endian, then a byte), seven zero bytes a stop frame; "00/0e" heartbeats are left out."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The frames of the report, the tokens, the time bounds of a loaded 2-core machine and the
# small helpers are those of the WebSocket API's own tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
import check_serve  # noqa: E402
from check_serve import (OPERATOR_TOKEN, SPEED, STOP, VIEWER_TOKEN,  # noqa: E402,F401
                         decode_absolute, now_us, write_private)

WAIT = 15

LAN_NAME = "gimbal.lan"  # mapped to loopback in every browser started here

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))



def rates_of(frame):
    """pan, tilt, roll in deg/s of a speed frame."""
    b = [int(x, 16) for x in frame["payload"].split()]

    def rate(at):
        v = b[at] | (b[at + 1] << 8)
        return (v - 0x10000 if v & 0x8000 else v) / 10.0

    return {"pan": rate(0), "roll": rate(2), "tilt": rate(4)}


def is_stop(frame):
    return frame["cmd"] == SPEED and frame["payload"] == STOP


def moving(frame):
    return frame["cmd"] == SPEED and frame["payload"] != STOP



def missing_tools():
    """Why the browser tests cannot run here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for tool in ("chromium", "chromedriver"):
        if not shutil.which(tool, path="/usr/bin:" + os.environ.get("PATH", "")):
            return f"{tool} is not installed"
    return None


class Server(check_serve.Server):
    """One `vizizaru --simulate --json serve --listen 127.0.0.1:PORT` (0: a free port), in a
    folder that may outlive it; the API tests' server for the rest."""

    def __init__(self, binary, *args, sim="", viewer=False, programs=None, port=0, folder=None,
                 web_root=None, state_dir=None):
        self.binary = binary
        self.args = list(args)
        self.sim = sim
        self.viewer = viewer
        self.programs = programs
        self.port = port
        self.folder = folder  # a folder that outlives the server (a restart keeps its token)
        self.web_root = web_root
        self.state_dir = state_dir
        self.proc = None
        self.status = None
        self.frames = None

    def __enter__(self):
        self.dir = None
        if self.folder is None:
            self.dir = tempfile.TemporaryDirectory(prefix="web-test-")
            self.folder = self.dir.name
        d = self.folder
        self.report = os.path.join(d, f"report-{time.monotonic_ns()}.json")
        self.token_file = os.path.join(d, "token")
        if not os.path.exists(self.token_file):
            write_private(self.token_file, OPERATOR_TOKEN)
        cmd = [self.binary, "--simulate", "--json", "serve", "--listen",
               f"127.0.0.1:{self.port}", "--token-file", self.token_file]
        if self.viewer:
            viewer_file = os.path.join(d, "viewer-token")
            if not os.path.exists(viewer_file):
                write_private(viewer_file, VIEWER_TOKEN)
            cmd += ["--viewer-token-file", viewer_file]
        if self.programs is not None:
            self.programs_dir = os.path.join(d, "programs")
            os.makedirs(self.programs_dir, exist_ok=True)
            for name, text in self.programs.items():
                with open(os.path.join(self.programs_dir, name), "w") as f:
                    f.write(text)
            cmd += ["--programs", self.programs_dir]
        if self.web_root:
            cmd += ["--web-root", self.web_root]
        cmd += self.args
        env = dict(os.environ)
        env["ZARVO_SIM"] = ",".join(["report=" + self.report] + ([self.sim] if self.sim else []))
        env["STATE_DIRECTORY"] = self.state_dir or os.path.join(d, "state")
        os.makedirs(env["STATE_DIRECTORY"], exist_ok=True)
        self.err_path = os.path.join(d, f"stderr-{time.monotonic_ns()}.txt")
        self.err_file = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err_file, env=env)
        self._buffer = b""
        line = self._first_line()
        serving = json.loads(line)
        assert serving["event"] == "serving", line
        self.port = int(serving["listen"].rsplit(":", 1)[1])
        return self

    def url(self, token=OPERATOR_TOKEN, host="127.0.0.1"):
        base = f"http://{host}:{self.port}/"
        return base + (f"#t={token}" if token else "")

    def finish(self, sig=signal.SIGTERM):
        """Ends the server; its exit status, and the frames the gimbal got in self.frames, each
        with its time also as "t"."""
        first = self.status is None
        status = super().finish(sig)
        if first:
            for frame in self.frames:
                frame["t"] = frame["t_us"]
        return status

    def speed_frames(self, since=0, until=None):
        return [f for f in self.frames if f["cmd"] == SPEED and f["t"] >= since
                and (until is None or f["t"] <= until)]


def browser(width=1280, height=900, mobile=False, init_script=None):
    """A headless Chromium (as root, CI's case, without its sandbox), LAN_NAME mapped to
    loopback, with `init_script` run in every document before the page's own scripts."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-sync", "--mute-audio",
                f"--host-resolver-rules=MAP {LAN_NAME} 127.0.0.1",
                f"--window-size={width},{height}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(WAIT)
    # The page's viewport exactly this size (a window's is smaller by its frame).
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 2 if mobile else 1,
        "mobile": mobile})
    if mobile:
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
    if init_script:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": init_script})
    return driver


def wait_for(driver, condition, what, timeout=WAIT):
    """Polls `condition(driver)` until it is true; its value."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition(driver)
        except Exception as e:  # noqa: BLE001 — a page that changes under the poll
            last = e
        else:
            if last:
                return last
        time.sleep(0.05)
    raise AssertionError(f"waited {timeout} s for {what}; last: {last!r}")


def text_of(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
        element_id)


def connected(driver):
    """True once the page is connected and has its first attitude."""
    return driver.execute_script(
        "return document.getElementById('connection').dataset.state === 'connected'"
        " && document.getElementById('pan').textContent !== '–';")
