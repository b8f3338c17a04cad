#!/usr/bin/env python3
"""Scripting the gimbal from a program through `vizizaru --json shell`.

The shell keeps one connection and reads one command a line. With --json every command ends
with exactly one line {"done": COMMAND, "line": N, "ok": true|false, ["error": MESSAGE]},
where N counts the lines written so far: write a line, then read until its `done`. `stop` does
not wait its turn: it ends the running command at once.

    python3 examples/shell_client.py [PATH-OF-VIZIZARU]

Runs against the built-in simulated gimbal; leave out --simulate to drive a real one.
"""

import json
import subprocess
import sys
import time


class Shell:
    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = 0
        first = self.read()
        if first.get("event") != "connected":
            raise RuntimeError(first.get("error", f"unexpected {first}"))
        print(f"connected to {first['name'] or first['id']}")

    def read(self):
        text = self.proc.stdout.readline()
        if not text:
            raise EOFError("vizizaru ended the session")
        return json.loads(text)

    def send(self, line):
        """Writes one command line; answers its line number, for done()."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        self.lines += 1
        return self.lines

    def done(self, number):
        """Reads until the done line of line `number`; answers it and the objects before it."""
        events = []
        while True:
            obj = self.read()
            if "done" in obj and obj["line"] == number:
                return obj, events
            events.append(obj)

    def run(self, line):
        done, events = self.done(self.send(line))
        if not done["ok"]:
            raise RuntimeError(f"{line}: {done['error']}")
        return events

    def close(self):
        self.send("quit")
        self.proc.stdin.close()
        return self.proc.wait()


def end_of(events):
    return next(e for e in events if e.get("event") == "end")


def main():
    vizizaru = sys.argv[1] if len(sys.argv) > 1 else "vizizaru"
    shell = Shell([vizizaru, "--json", "--simulate", "shell"])

    for pan in (30, -30, 0):
        end = end_of(shell.run(f"move --pan {pan} --seconds 0.3"))
        print(f"move to pan {pan}: {end['status']} at pan {end['attitude']['pan']}")
    shell.run("wait 0.2")

    # A long sweep, ended early: `stop` ends it with its stop frames and an end report.
    speed = shell.send("speed --pan 20 --seconds 30")
    time.sleep(0.5)
    stop = shell.send("stop")
    done, events = shell.done(speed)
    print(f"speed: {end_of(events)['status']}")
    shell.done(stop)

    status = shell.close()
    print(f"vizizaru exited with {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
