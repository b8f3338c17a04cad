#!/usr/bin/python3
"""Screenshots of the web remote as a phone in portrait (390×844) and a desktop browser show
it, driving `vizizaru serve --simulate` on loopback with headless Chromium.

    tests/web/screenshots.py [--binary build/vizizaru] [--out DIR]

Writes DIR/remote-phone.png and DIR/remote-desktop.png (DIR: the binary's folder's
screenshots/ by default). The README's pictures are docs/remote-phone.png and
docs/remote-desktop.png, copied from there."""

import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest as w  # noqa: E402

SWEEP = json.dumps({"version": 1, "name": "Sweep", "keyframes": [
    {"pan": -60, "tilt": 5, "duration": 4},
    {"pan": 60, "tilt": -10, "duration": 8, "hold": 1},
    {"pan": 0, "tilt": 0, "duration": 4}]})
PORTRAIT = json.dumps({"version": 1, "name": "Portrait", "keyframes": [
    {"pan": 0, "roll": 90, "duration": 2}, {"pan": 20, "roll": 90, "duration": 6}]})

# Lines run through the page's own origin before the pictures: the gimbal somewhere other
# than straight ahead, two saved positions, a keyframe recorded.
SCENE = """
const done = arguments[arguments.length - 1];
const ws = new WebSocket(`ws://${location.host}/api/ws`);
let id = 0;
const waiting = new Map();
const send = (m) => new Promise((resolve) => { id += 1; waiting.set(id, resolve);
  ws.send(JSON.stringify({ ...m, id })); });
ws.onmessage = (e) => { const m = JSON.parse(e.data);
  if (m.id && waiting.has(m.id) && !('output' in m) && !m.event) {
    waiting.get(m.id)(m); waiting.delete(m.id); } };
ws.onopen = async () => {
  ws.send(JSON.stringify({ auth: arguments[0] }));
  ws.send(JSON.stringify({ op: 'take' }));
  await send({ line: 'move --pan -25 --tilt 8 --seconds 0.4' });
  await send({ line: 'preset set 1 door' });
  await send({ op: 'record', do: 'add', seconds: 3, hold: 1 });
  await send({ line: 'move --pan 32.5 --tilt -12 --roll 4 --seconds 0.4' });
  await send({ line: 'preset set 2 stage' });
  await send({ op: 'record', do: 'add', seconds: 4, hold: 0 });
  ws.send(JSON.stringify({ op: 'release' }));
  setTimeout(() => { ws.close(); done(true); }, 300);
};
ws.onerror = () => done(false);
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(w.REPO, "build", "vizizaru"))
    ap.add_argument("--out")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    out = os.path.abspath(args.out or os.path.join(os.path.dirname(binary), "screenshots"))
    why = w.missing_tools()
    if why:
        sys.exit(f"screenshots: {why}")
    os.makedirs(out, exist_ok=True)
    with w.Server(binary, programs={"sweep.json": SWEEP, "portrait.json": PORTRAIT}) as server:
        shots = {"remote-phone.png": (390, 844, True), "remote-desktop.png": (1280, 900, False)}
        first = True
        for name, (width, height, mobile) in shots.items():
            driver = w.browser(width, height, mobile)
            try:
                driver.get(server.url())
                w.wait_for(driver, w.connected, "the page connected")
                if first:
                    if not driver.execute_async_script(SCENE, w.OPERATOR_TOKEN):
                        sys.exit("screenshots: the scene could not be set up")
                    first = False
                w.wait_for(driver, lambda d: d.execute_script(
                    "return document.querySelectorAll('#preset-list li').length") == 2,
                    "the positions listed")
                if not mobile:
                    driver.execute_script(
                        "document.querySelector('#program-list li[data-name=\"sweep.json\"] "
                        "button').click()")
                    w.wait_for(driver, lambda d: d.execute_script(
                        "const i = document.getElementById('picture');"
                        "return i.complete && i.naturalWidth > 0;"), "the picture")
                driver.execute_script("document.getElementById('take').click()")
                w.wait_for(driver, lambda d: "You have control" in w.text_of(d, "pilot"),
                           "control")
                time.sleep(0.4)  # a latency figure and the attitude settled
                path = os.path.join(out, name)
                driver.save_screenshot(path)
                print(path)
            finally:
                driver.quit()


if __name__ == "__main__":
    main()
