#!/usr/bin/python3
"""bench/web_bench.py: the web remote of `vizizaru serve --simulate`, in headless Chromium on
loopback: the page's size, the time from navigation to the first attitude it shows, and from
a press on its joystick to the first speed frame at the simulated gimbal.

    bench/web_bench.py [--binary build-release/vizizaru] [--quick]

The simulated gimbal stamps every frame it receives with CLOCK_MONOTONIC (ZARVO_SIM
report=PATH). Chromium's performance.now() runs on the same clock from another origin: the
offset between the two is measured here (the read with the shortest round trip of many), so the
moment the page receives a pointer event (read by a listener of the bench's, which runs before
the page's own) can be set against the frame it causes. bench/report calls the
same functions for its rows; alone, this prints their figures."""

import argparse
import os
import re
import statistics
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "web"))
import serve_bench as sb  # noqa: E402
import webtest as w  # noqa: E402
import zarvo_bench as zb  # noqa: E402


# The failure of a measurement and the percentile are those of the API's benchmarks.
Failed = sb.Failed
percentile = sb.percentile


def available():
    """Why the browser cannot be driven here, or None."""
    return w.missing_tools()


def page_size(binary):
    """The bytes of every file the page loads (the page, its stylesheet, its modules and
    what they import, its icon), as the server sends them: {name: bytes}."""
    with w.Server(binary) as server:
        base = f"http://127.0.0.1:{server.port}/"
        sizes, queue = {}, ["index.html"]
        while queue:
            name = queue.pop()
            if name in sizes:
                continue
            with urllib.request.urlopen(base + name, timeout=10) as r:
                body = r.read()
            sizes[name] = len(body)
            text = body.decode(errors="replace")
            found = re.findall(r'(?:src|href)="([\w.-]+)"', text)
            found += re.findall(r"""from\s+['"]\./([\w.-]+)['"]""", text)
            queue += [f for f in found if f not in sizes]
    return sizes


# Before the page's own scripts: the moment the page first shows an attitude (its pan figure
# changes from the dash), on the page's clock (milliseconds since navigation began).
FIRST_ATTITUDE = """
window.benchFirstAttitude = null;
document.addEventListener('DOMContentLoaded', () => {
  const pan = document.getElementById('pan');
  new MutationObserver(() => {
    if (window.benchFirstAttitude === null && pan.textContent !== '–')
      window.benchFirstAttitude = performance.now();
  }).observe(pan, { childList: true, characterData: true, subtree: true });
});
"""


def first_attitude(binary, runs):
    """Navigation to the first attitude shown, in ms, for each of `runs` loads of the page."""
    if available():
        raise Failed(available())
    times = []
    with w.Server(binary) as server:
        driver = w.browser(init_script=FIRST_ATTITUDE)
        try:
            for _ in range(runs):
                driver.get("about:blank")
                driver.get(server.url())
                got = w.wait_for(driver, lambda d: d.execute_script(
                    "return window.benchFirstAttitude"), "the first attitude")
                times.append(float(got))
        finally:
            driver.quit()
    return times


def clock_offset_us(driver, tries=30):
    """CLOCK_MONOTONIC µs minus the page's performance.now() in µs, and its uncertainty (half
    the shortest round trip of a read)."""
    best = None
    for _ in range(tries):
        before = w.now_us()
        page_ms = driver.execute_script("return performance.now()")
        after = w.now_us()
        if best is None or after - before < best[0]:
            best = (after - before, (before + after) / 2 - page_ms * 1000)
    return best[1], best[0] / 2


def joystick_to_frame(binary, movements):
    """Presses on the joystick, off its centre, to the first speed frame each causes: ms each,
    and the uncertainty of the clocks' offset (ms)."""
    if available():
        raise Failed(available())
    with w.Server(binary) as server:
        driver = w.browser()
        try:
            driver.get(server.url())
            w.wait_for(driver, w.connected, "the page connected")
            box = driver.execute_script("""
                const s = document.getElementById('stick');
                window.benchDowns = [];
                s.addEventListener('pointerdown', () => window.benchDowns.push(performance.now()), true);
                s.scrollIntoView({ block: 'center' });
                const r = s.getBoundingClientRect();
                return [r.left + r.width / 2, r.top + r.height / 2, r.width / 2];""")
            cx, cy, radius = box
            offset, uncertainty = clock_offset_us(driver)
            for k in range(movements):
                x = cx + (0.6 if k % 2 == 0 else -0.6) * radius
                press = {"type": "mousePressed", "x": x, "y": cy, "button": "left",
                         "clickCount": 1}
                driver.execute_cdp_cmd("Input.dispatchMouseEvent", press)
                time.sleep(0.15)
                driver.execute_cdp_cmd("Input.dispatchMouseEvent", {**press,
                                                                    "type": "mouseReleased"})
                time.sleep(0.35)
            downs = driver.execute_script("return window.benchDowns")
        finally:
            driver.quit()
        server.finish()
    frames = [f for f in server.frames if w.moving(f)]
    latencies = []
    for down_ms in downs:
        at = down_ms * 1000 + offset
        after = [f["t"] for f in frames if f["t"] >= at - uncertainty]
        if not after or after[0] - at > 150_000:
            raise Failed("a press on the joystick caused no speed frame")
        latencies.append((after[0] - at) / 1000)
    if len(latencies) != movements:
        raise Failed(f"{len(latencies)} presses seen of {movements}")
    return latencies, uncertainty / 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(zb.REPO, "build-release", "vizizaru"))
    ap.add_argument("--quick", action="store_true", help="fewer loads and movements")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if available():
        sys.exit(f"web_bench: {available()}")
    print(f"load {zb.load_average()}")
    sizes = page_size(binary)
    print(f"page: {sum(sizes.values()) / 1024:.1f} KiB in {len(sizes)} files "
          f"({', '.join(f'{n} {s}' for n, s in sorted(sizes.items()))})")
    loads = first_attitude(binary, 5 if args.quick else 20)
    print(f"navigation to the first attitude: median {statistics.median(loads):.1f} ms, worst "
          f"{max(loads):.1f} ms ({len(loads)} loads)")
    lat, unc = joystick_to_frame(binary, 10 if args.quick else 50)
    print(f"joystick press to the first speed frame: median {statistics.median(lat):.2f} ms, "
          f"p99 {percentile(lat, 99):.2f} ms, worst {max(lat):.2f} ms ({len(lat)} presses; "
          f"clocks matched within ±{unc:.2f} ms)")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory():
        main()
