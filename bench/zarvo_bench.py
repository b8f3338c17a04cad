"""What bench/report and bench/soak share: building a preset, running vizizaru as a user
would (its streams read as they come, signals at chosen moments, CPU time and peak memory
from the kernel), and reading the simulated gimbal's report of the frames it received."""

import json
import os
import select
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SPEED_PERIOD_MS = 20.0


def monotonic_us():
    """CLOCK_MONOTONIC in microseconds: the clock of the simulator's report (t_us)."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def load_average():
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} / {five:.1f} / {fifteen:.1f} (1/5/15 min, {os.cpu_count()} cores)"


def build(preset, binary_dir, targets, log):
    """Configures `preset` in `binary_dir` and builds `targets`; the output goes to `log`.
    Raises RuntimeError with the log's tail when either step fails."""
    os.makedirs(binary_dir, exist_ok=True)
    with open(log, "w") as out:
        steps = [
            ["cmake", "--preset", preset, "-S", REPO, "-B", binary_dir],
            ["cmake", "--build", binary_dir, "--target", *targets],
        ]
        for step in steps:
            out.write("$ " + " ".join(step) + "\n")
            out.flush()
            if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                with open(log) as f:
                    tail = "".join(f.readlines()[-40:])
                raise RuntimeError(f"the build failed ({log}):\n{tail}")


@dataclass
class Finished:
    status: int  # exit status, or 128 + the signal that ended the process
    out: str
    err: str
    wall_s: float  # from the start to the end of the process
    cpu_s: float  # user + system time of the process
    max_rss_kb: int  # the peak resident memory, as last sampled (every 50 ms)
    end_us: int  # CLOCK_MONOTONIC at the end of the process
    signaled: int = 0  # the signal that ended the process, 0 when it exited
    timed_out: bool = False
    signals_sent: list = field(default_factory=list)  # (CLOCK_MONOTONIC µs, signo)


class Run:
    """One process, started at construction. Its streams are read as they come, so that the
    caller can wait for a line before it sends a signal; a thread reaps it the moment it ends,
    with the kernel's accounting of its CPU time; another samples its peak memory."""

    def __init__(self, argv, env=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self._lock = threading.Condition()
        self._chunks = {"out": [], "err": []}
        self._exit = None  # (wait status, resource usage, CLOCK_MONOTONIC µs at the end)
        self.signals_sent = []
        self.start_us = monotonic_us()
        self.proc = subprocess.Popen(
            argv,
            stdin=stdin,
            stdout=stdout,
            stderr=subprocess.PIPE,
            env=full_env,
            start_new_session=True,
        )
        self._peak_kb = 0
        # Closing a stream early: its reader leaves its wait when woken through its own pipe.
        self._wake = {}
        self._closed = {"out": threading.Event(), "err": threading.Event()}
        self._threads = [threading.Thread(target=self._reap, daemon=True),
                         threading.Thread(target=self._sample_memory, daemon=True)]
        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            if stream is not None:
                self._wake[name] = os.pipe()
                self._threads.append(
                    threading.Thread(target=self._read, args=(name, stream), daemon=True)
                )
        for t in self._threads:
            t.start()

    def _reap(self):
        _, wstatus, usage = os.wait4(self.proc.pid, 0)
        end_us = monotonic_us()
        with self._lock:
            self._exit = (wstatus, usage, end_us)
            self._lock.notify_all()

    def _sample_memory(self):
        # The process's own high-water mark of resident memory. The kernel's ru_maxrss would
        # also count the memory of this (Python) process, from which the child was forked.
        path = f"/proc/{self.proc.pid}/status"
        while self.alive():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self._peak_kb = max(self._peak_kb, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.05)

    def _read(self, name, stream):
        wake = self._wake[name][0]
        while True:
            ready, _, _ = select.select([stream.fileno(), wake], [], [])
            if wake in ready:
                break
            data = os.read(stream.fileno(), 65536)
            if not data:
                break
            with self._lock:
                self._chunks[name].append((monotonic_us(), data))
                self._lock.notify_all()
        stream.close()
        with self._lock:
            for fd in self._wake.pop(name):
                os.close(fd)
        self._closed[name].set()

    def close_stream(self, name):
        """Closes the reading end of standard output ("out") or standard error ("err"), as a
        reader that goes away does (`| head`): the process's next write there fails with EPIPE.
        Returns the CLOCK_MONOTONIC µs just before, once it is closed."""
        at = monotonic_us()
        with self._lock:
            if name in self._wake:
                os.write(self._wake[name][1], b"x")
        self._closed[name].wait(5)
        return at

    def text(self, name):
        with self._lock:
            return b"".join(d for _, d in self._chunks[name]).decode(errors="replace")

    def line_times(self, name):
        """The complete lines of a stream, each with the CLOCK_MONOTONIC µs it was complete."""
        with self._lock:
            chunks = list(self._chunks[name])
        out, partial = [], b""
        for at, data in chunks:
            partial += data
            *lines, partial = partial.split(b"\n")
            out += [(at, l.decode(errors="replace")) for l in lines]
        return out

    def seen_at(self, needle):
        """CLOCK_MONOTONIC µs when `needle` had arrived on either stream, or None."""
        raw = needle.encode()
        with self._lock:
            for chunks in self._chunks.values():
                so_far = b""
                for at, data in chunks:
                    so_far += data
                    if raw in so_far:
                        return at
        return None

    def _wait(self, ready, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def wait_for(self, needle, timeout):
        """Waits until `needle` appears on either stream; False when the process ended or the
        time ran out first."""
        raw = needle.encode()
        seen = lambda: any(raw in b"".join(d for _, d in c) for c in self._chunks.values())
        self._wait(lambda: seen() or self._exit is not None, timeout)
        with self._lock:
            return seen()

    def wait_end(self, timeout):
        """True once the process has ended, False when `timeout` seconds passed first."""
        return self._wait(lambda: self._exit is not None, timeout)

    def alive(self):
        with self._lock:
            return self._exit is None

    def interrupt(self, signo=signal.SIGINT):
        """Sends `signo` if the process still runs; returns the CLOCK_MONOTONIC µs just before
        the signal went out, or None."""
        with self._lock:
            if self._exit is not None:
                return None
            at = monotonic_us()
            try:
                os.kill(self.proc.pid, signo)  # not reaped yet: the pid is still this process
            except ProcessLookupError:
                return None
        self.signals_sent.append((at, signo))
        return at

    def finish(self, timeout):
        """Waits for the end, killing the process group once `timeout` seconds have passed since
        the start, and gives the outcome."""
        left = timeout - (monotonic_us() - self.start_us) / 1e6
        timed_out = not self.wait_end(max(left, 0))
        if timed_out:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait_end(60)
        for t in self._threads:
            t.join(10)
        wstatus, usage, end_us = self._exit
        status = os.waitstatus_to_exitcode(wstatus)
        if status < 0:
            status = 128 - status
        self.proc.returncode = status  # reaped here, not by subprocess
        return Finished(
            status=status,
            out=self.text("out"),
            err=self.text("err"),
            wall_s=(end_us - self.start_us) / 1e6,
            cpu_s=usage.ru_utime + usage.ru_stime,
            max_rss_kb=self._peak_kb,
            end_us=end_us,
            timed_out=timed_out,
            signals_sent=list(self.signals_sent),
            signaled=os.WTERMSIG(wstatus) if os.WIFSIGNALED(wstatus) else 0,
        )


# --- The simulated gimbal's report ---------------------------------------------------------


@dataclass
class Frame:
    t_us: int
    cmd: str
    seq: int
    flags: int
    payload: bytes

    @property
    def is_speed(self):
        # 04/0c with the control byte 0x80; the stop frame has 0x00 there.
        return self.cmd == "04/0c" and len(self.payload) == 7 and self.payload[6] == 0x80

    @property
    def is_stop(self):
        return self.cmd == "04/0c" and len(self.payload) == 7 and self.payload[6] == 0x00

    @property
    def is_move(self):
        return self.cmd == "04/14"


@dataclass
class SimReport:
    frames: list
    connects: int
    heartbeats: int


def read_report(path):
    """The frames the simulated gimbal received, or None when there is no complete report."""
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return None
    frames = [
        Frame(
            t_us=e["t_us"],
            cmd=e["cmd"],
            seq=e["seq"],
            flags=e["flags"],
            payload=bytes.fromhex(e["payload"].replace(" ", "")),
        )
        for e in doc.get("frames", [])
    ]
    return SimReport(frames=frames, connects=doc.get("connects", 0), heartbeats=doc.get("heartbeats", 0))
