"""Runs a command with its standard output and error in DIR and writes DIR/measure.json: its
exit status, wall time and CPU time (user + system), and the number of lines it printed.

    python3 measure.py DIR COMMAND [ARGUMENT…]"""

import json
import os
import subprocess
import sys
import time

out_dir, argv = sys.argv[1], sys.argv[2:]
with open(os.path.join(out_dir, "stdout"), "wb") as out, \
        open(os.path.join(out_dir, "stderr"), "wb") as err:
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
with open(os.path.join(out_dir, "stdout"), "rb") as f:
    lines = f.read().count(b"\n")
with open(os.path.join(out_dir, "measure.json"), "w") as f:
    json.dump({"status": proc.returncode, "wall_s": wall,
               "cpu_s": usage.ru_utime + usage.ru_stime, "lines": lines}, f)
