"""Runs a command with its standard output and error in DIR and writes DIR/measure.json: its
exit status, wall time and CPU time (user + system), the number of lines it printed, and the
CPU time bluetoothd spent over the same span.

    python3 measure.py DIR COMMAND [ARGUMENT…]"""

import json
import os
import subprocess
import sys
import time


def bluetoothd_cpu():
    """bluetoothd's CPU time so far (user + system), in seconds; None without one."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == "bluetoothd":
            fields = stat[stat.rindex(")") + 2:].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return None


out_dir, argv = sys.argv[1], sys.argv[2:]
with open(os.path.join(out_dir, "stdout"), "wb") as out, \
        open(os.path.join(out_dir, "stderr"), "wb") as err:
    bluez_before = bluetoothd_cpu()
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    bluez_after = bluetoothd_cpu()
    proc.returncode = os.waitstatus_to_exitcode(status)
with open(os.path.join(out_dir, "stdout"), "rb") as f:
    lines = f.read().count(b"\n")
bluez = None if bluez_before is None or bluez_after is None else bluez_after - bluez_before
with open(os.path.join(out_dir, "measure.json"), "w") as f:
    json.dump({"status": proc.returncode, "wall_s": wall,
               "cpu_s": usage.ru_utime + usage.ru_stime, "lines": lines,
               "bluetoothd_cpu_s": bluez}, f)
