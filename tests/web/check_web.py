#!/usr/bin/python3
"""The web remote in a real browser: headless Chromium (Debian's chromium with chromium-driver,
driven by python3-selenium) against `vizizaru serve --simulate` on loopback, checked against
what the simulated gimbal received (its report) and what the page shows.

Usage: check_web.py VIZIZARU [unittest arguments, e.g. a test class name]
Exits 77 (skipped) with a notice when the browser or its driver is missing."""

import json
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest as w  # noqa: E402

BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(HERE, "node_modules", "axe-core", "axe.min.js")

# A stand-in gamepad the test moves: window.testPad.axes and .buttons (booleans).
GAMEPAD_STUB = """
window.testPad = { axes: [0, 0, 0, 0], buttons: [false, false, false, false] };
navigator.getGamepads = () => [{
  id: 'test pad', index: 0, connected: true, mapping: 'standard', timestamp: performance.now(),
  axes: window.testPad.axes.slice(),
  buttons: window.testPad.buttons.map((p) => ({ pressed: p, touched: p, value: p ? 1 : 0 })),
}];
"""

PROGRAM = json.dumps({"version": 1, "name": "Nudge",
                      "keyframes": [{"pan": 5, "duration": 0.4}, {"pan": -5, "duration": 0.4}]})

DEAD_MAN_LOG = "the dead man stops the axes"


def actions(driver):
    from selenium.webdriver.common.action_chains import ActionChains
    return ActionChains(driver)


def element(driver, element_id):
    from selenium.webdriver.common.by import By
    return driver.find_element(By.ID, element_id)


def shown(driver, element_id):
    """Whether the element is rendered (not whether it says hidden: a stylesheet may differ)."""
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]);"
        "return Boolean(e) && e.getClientRects().length > 0"
        " && getComputedStyle(e).visibility !== 'hidden';", element_id)


def state_of(driver, element_id):
    return driver.execute_script(
        "return document.getElementById(arguments[0]).dataset.state;", element_id)


def severe_log(driver, allowed=()):
    """The browser's error messages (script errors, refused loads, CSP violations), but those
    a test expects."""
    return [e["message"] for e in driver.get_log("browser")
            if e["level"] == "SEVERE" and not any(a in e["message"] for a in allowed)]


class BrowserTest(unittest.TestCase):
    """One browser for the class; a page per test."""

    width, height, mobile, init_script = 1280, 900, False, None
    allowed_errors = ("net::ERR_CONNECTION_REFUSED",)

    @classmethod
    def setUpClass(cls):
        cls.driver = w.browser(cls.width, cls.height, cls.mobile, cls.init_script)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def tearDown(self):
        errors = severe_log(self.driver, self.allowed_errors)
        self.driver.get("about:blank")
        self.assertEqual(errors, [], "the page logged errors")

    def open(self, server, token=w.OPERATOR_TOKEN, host="127.0.0.1", driver=None):
        driver = driver or self.driver
        driver.get(server.url(token, host))
        if token:
            w.wait_for(driver, w.connected, "the page connected with an attitude")
        return driver

    def drag(self, dx, dy, hold=0.6, driver=None):
        """Drags the joystick's knob by (dx, dy) pixels from its centre, holds, lets go; the
        monotonic microseconds at the press and at the release."""
        driver = driver or self.driver
        stick = element(driver, "stick")
        chain = actions(driver).move_to_element(stick).click_and_hold().move_by_offset(dx, dy)
        t0 = w.now_us()
        chain.pause(hold).perform()
        t1 = w.now_us()
        actions(driver).release().perform()
        return t0, t1

    def assert_drove(self, frames, axis, sign, since, until, quiet=300_000):
        """Speed frames with `axis` turning in `sign`'s direction while the control was held
        (from `since`, the press, to `until`, the release; the move to the held place takes
        the first moments), none the other way, then stop frames and `quiet` microseconds
        without motion."""
        window = [f for f in frames if w.moving(f) and since <= f["t"] <= until + 200_000]
        held = [f for f in window if f["t"] >= since + 400_000 and f["t"] <= until]
        self.assertTrue(held, "no speed frame while the control was held")
        for f in held:
            rates = w.rates_of(f)
            self.assertGreater(rates[axis] * sign, 0, f"{axis} in the wrong direction: {rates}")
        for f in window:
            self.assertGreaterEqual(w.rates_of(f)[axis] * sign, 0, f"{axis} the wrong way")
        last = window[-1]["t"]
        stops = [f for f in frames if w.is_stop(f) and f["t"] > last]
        self.assertGreaterEqual(len(stops), 5, "no stop frames after letting go")
        after = [f for f in frames if w.moving(f) and stops[0]["t"] < f["t"] < stops[0]["t"] + quiet]
        self.assertEqual(after, [], "the axes moved again after the stop frames")


class Access(BrowserTest):
    """The token: from the address, kept for the tab only, asked for by a form; the page under
    a LAN name, which is not a secure context."""

    allowed_errors = ("net::ERR_CONNECTION_REFUSED",)

    def test_token_from_the_address_is_kept_out_of_it(self):
        with w.Server(BINARY) as server:
            d = self.open(server)
            self.assertNotIn("t=", d.current_url)
            self.assertEqual(d.execute_script("return sessionStorage.getItem('vizizaru.token')"),
                             w.OPERATOR_TOKEN)
            self.assertIsNone(d.execute_script("return localStorage.getItem('vizizaru.token')"))
            d.refresh()  # the tab keeps it
            w.wait_for(d, w.connected, "connected again after a reload")
            self.assertFalse(shown(d, "login"))

    def test_without_a_token_or_with_a_wrong_one_the_page_asks(self):
        from selenium.webdriver.common.keys import Keys
        with w.Server(BINARY) as server:
            for token, error in ((None, False), ("not-the-token-0123456789", True)):
                with self.subTest(token=token):
                    d = self.driver
                    d.get("about:blank")
                    d.get(server.url(token))
                    w.wait_for(d, lambda d: shown(d, "login"), "the token form")
                    self.assertFalse(shown(d, "remote"))
                    if error:
                        w.wait_for(d, lambda d: "wrong token" in w.text_of(d, "login-error"),
                                   "the refusal shown")
                        self.assertIsNone(
                            d.execute_script("return sessionStorage.getItem('vizizaru.token')"))
                        self.assertFalse(shown(d, "remote"))
                    field = element(d, "token")
                    field.send_keys(w.OPERATOR_TOKEN, Keys.ENTER)
                    w.wait_for(d, w.connected, "connected with the token typed")
                    self.assertFalse(shown(d, "login"))

    def test_under_a_lan_name_without_a_secure_context(self):
        with w.Server(BINARY, "--allow-host", w.LAN_NAME) as server:
            d = self.open(server, host=w.LAN_NAME)
            self.assertFalse(d.execute_script("return window.isSecureContext"))
            self.assertTrue(shown(d, "insecure"))
            self.assertIn("not a secure context", w.text_of(d, "gamepad"))
            t0, t1 = self.drag(70, 0)
            time.sleep(0.5)
            server.finish()
        self.assert_drove(server.frames, "pan", +1, t0, t1)

    def test_on_loopback_the_page_is_a_secure_context(self):
        with w.Server(BINARY) as server:
            d = self.open(server)
            self.assertTrue(d.execute_script("return window.isSecureContext"))
            self.assertFalse(shown(d, "insecure"))


class Driving(BrowserTest):
    """The joystick, the keyboard and a gamepad to speed frames; letting go and hiding the page
    to stop frames, sent by the page (the dead man never has to step in)."""

    init_script = GAMEPAD_STUB
    allowed_errors = ("net::ERR_CONNECTION_REFUSED",)

    def test_joystick_directions(self):
        cases = [(80, 0, "pan", +1), (-80, 0, "pan", -1), (0, -80, "tilt", +1),
                 (0, 80, "tilt", -1)]
        with w.Server(BINARY) as server:
            self.open(server)
            spans = []
            for dx, dy, axis, sign in cases:
                spans.append(self.drag(dx, dy))
                time.sleep(0.4)
            server.finish()
        for (dx, dy, axis, sign), (t0, t1) in zip(cases, spans):
            with self.subTest(dx=dx, dy=dy):
                self.assert_drove(server.frames, axis, sign, t0, t1)
                window = [f for f in server.frames if w.moving(f) and t0 <= f["t"] <= t1]
                other = "tilt" if axis == "pan" else "pan"
                self.assertTrue(all(abs(w.rates_of(f)[other]) < 1 for f in window))
        self.assertNotIn(DEAD_MAN_LOG, server.stderr())

    def test_hiding_the_page_stops_the_gimbal(self):
        with w.Server(BINARY) as server:
            d = self.open(server)
            stick = element(d, "stick")
            actions(d).move_to_element(stick).click_and_hold().move_by_offset(70, 0).pause(
                0.5).perform()
            hidden_at = w.now_us()
            d.execute_script("""
                Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
                Object.defineProperty(document, 'visibilityState',
                                      { configurable: true, get: () => 'hidden' });
                document.dispatchEvent(new Event('visibilitychange'));""")
            time.sleep(0.8)
            released_at = w.now_us()
            actions(d).release().perform()
            time.sleep(0.2)
            server.finish()
        before = [f for f in server.frames if w.moving(f) and f["t"] < hidden_at]
        self.assertTrue(before, "no speed frame before the page was hidden")
        # Stopped while the pointer was still down: hiding, not letting go, stopped it.
        stops = [f for f in server.frames if w.is_stop(f) and hidden_at < f["t"] < released_at]
        self.assertGreaterEqual(len(stops), 5, "no stop frames while the page was hidden")
        late = [f for f in server.frames if w.moving(f) and f["t"] > stops[0]["t"]]
        self.assertEqual(late, [], "speed frames after the page was hidden")
        self.assertNotIn(DEAD_MAN_LOG, server.stderr())

    def test_roll_slider_springs_back(self):
        with w.Server(BINARY) as server:
            d = self.open(server)
            slider = element(d, "roll")
            d.execute_script("arguments[0].scrollIntoView({ block: 'center' })", slider)
            width = slider.size["width"]
            chain = actions(d).move_to_element(slider).click_and_hold().move_by_offset(
                int(width * 0.4), 0)
            t0 = w.now_us()
            chain.pause(0.6).perform()
            t1 = w.now_us()
            actions(d).release().perform()
            w.wait_for(d, lambda d: d.execute_script(
                "return document.getElementById('roll').value") == "0", "the slider back at 0")
            time.sleep(0.3)
            server.finish()
        self.assert_drove(server.frames, "roll", +1, t0, t1)
        self.assertNotIn(DEAD_MAN_LOG, server.stderr())

    def test_keyboard_drives_and_stops(self):
        from selenium.webdriver.common.keys import Keys
        with w.Server(BINARY) as server:
            d = self.open(server)
            d.execute_script("document.getElementById('stick').focus()")
            t0 = w.now_us()
            actions(d).key_down(Keys.ARROW_UP).pause(0.9).perform()
            t1 = w.now_us()
            actions(d).key_up(Keys.ARROW_UP).perform()
            time.sleep(0.4)
            # Space stops while an arrow is still held, and the held arrow moves nothing more.
            t2 = w.now_us()
            actions(d).key_down(Keys.ARROW_LEFT).pause(0.9).perform()
            t3 = w.now_us()
            actions(d).send_keys(Keys.SPACE).pause(0.5).perform()
            t4 = w.now_us()
            actions(d).key_up(Keys.ARROW_LEFT).perform()
            w.wait_for(d, lambda d: "Stopped by you" in w.text_of(d, "message"), "the stop told")
            server.finish()
        self.assert_drove(server.frames, "tilt", +1, t0, t1)
        self.assert_drove(server.frames, "pan", -1, t2, t3)
        moving_after = [f for f in server.frames if w.moving(f) and t3 + 300_000 < f["t"] < t4]
        self.assertEqual(moving_after, [], "the held arrow kept driving after Space")
        self.assertIn("client 1 stops", server.stderr())
        self.assertNotIn(DEAD_MAN_LOG, server.stderr())

    def test_gamepad_curve_and_settings(self):
        """Full deflection is the top speed; the top speed and invert are settings the page
        keeps across a reload."""
        with w.Server(BINARY) as server:
            d = self.open(server)
            d.execute_script("localStorage.removeItem('vizizaru.drive')")
            d.refresh()
            w.wait_for(d, w.connected, "connected")
            w.wait_for(d, lambda d: "test pad" in w.text_of(d, "gamepad"), "the gamepad seen")
            spans = []

            def push(axes, seconds=0.5):
                t0 = w.now_us()
                d.execute_script("window.testPad.axes = arguments[0]", axes)
                time.sleep(seconds)
                t1 = w.now_us()
                d.execute_script("window.testPad.axes = [0, 0, 0, 0]")
                time.sleep(0.4)
                spans.append((t0, t1))

            push([1, 0, 0, 0])          # full right: the default top speed, 45
            push([0, 0.5, 0, 0])        # half down: tilt down, slower (expo)
            push([0, 0, 0.04, 0])       # inside the dead zone: nothing
            d.execute_script("""
                const speed = document.getElementById('max-speed');
                speed.value = '90'; speed.dispatchEvent(new Event('input'));
                const invert = document.getElementById('invert-pan');
                invert.click();""")
            d.refresh()
            w.wait_for(d, w.connected, "connected after the reload")
            self.assertEqual(d.execute_script("return document.getElementById('max-speed').value"),
                             "90")
            self.assertTrue(d.execute_script(
                "return document.getElementById('invert-pan').checked"))
            push([1, 0, 0, 0])          # inverted, at the new top speed
            d.execute_script("window.testPad.axes = [0, 0, -1, 0]")
            time.sleep(0.4)
            t_stop = w.now_us()
            d.execute_script("window.testPad.buttons = [false, true, false, false]")
            w.wait_for(d, lambda d: "Stopped by you" in w.text_of(d, "message"), "the pad's stop")
            d.execute_script("window.testPad.axes = [0, 0, 0, 0];"
                             "window.testPad.buttons = [false, false, false, false]")
            server.finish()

        def rates(span):
            t0, t1 = span
            return [w.rates_of(f) for f in server.frames if w.moving(f) and t0 <= f["t"] <= t1]

        full, half, dead, inverted = (rates(s) for s in spans)
        self.assertTrue(full and all(r["pan"] == 45.0 for r in full), full[:3])
        self.assertTrue(half and all(-45 / 2 < r["tilt"] < 0 for r in half), half[:3])
        self.assertEqual(dead, [])
        self.assertTrue(inverted and all(r["pan"] == -90.0 for r in inverted), inverted[:3])
        stops = [f for f in server.frames if w.is_stop(f) and f["t"] > t_stop]
        self.assertGreaterEqual(len(stops), 5, "the pad's stop button sent no stop")
        rolled = [f for f in server.frames if w.moving(f) and w.rates_of(f)["roll"] < 0]
        self.assertTrue(rolled, "the right stick did not roll")


class Sharing(BrowserTest):
    """A second browser: an operator who is not the pilot, and a viewer. Their drags are
    refused, their STOP works; the operator takes control."""

    allowed_errors = ("net::ERR_CONNECTION_REFUSED",)

    def test_observer_refused_stops_then_takes_control(self):
        other = w.browser()
        try:
            with w.Server(BINARY) as server:
                pilot = self.open(server)
                t0, t1 = self.drag(60, 0)  # takes control, as nobody has it
                w.wait_for(pilot, lambda d: "You have control" in w.text_of(d, "pilot"),
                           "the pilot told")
                self.open(server, driver=other)
                self.assertIn("Client 1 has control", w.text_of(other, "pilot"))
                self.assertTrue(shown(other, "take"))
                r0, r1 = self.drag(0, -60, driver=other)
                w.wait_for(other, lambda d: "press \"Take control\"" in w.text_of(d, "message"),
                           "the refusal told")
                # The observer stops the pilot's drive.
                stick = element(pilot, "stick")
                actions(pilot).move_to_element(stick).click_and_hold().move_by_offset(
                    -60, 0).pause(0.5).perform()
                s0 = w.now_us()
                element(other, "stop").click()
                w.wait_for(pilot, lambda d: "Stopped by client 2" in w.text_of(d, "message"),
                           "the pilot told of the stop")
                time.sleep(0.5)
                s1 = w.now_us()
                actions(pilot).release().perform()
                # It takes control and drives.
                element(other, "take").click()
                w.wait_for(other, lambda d: "You have control" in w.text_of(d, "pilot"),
                           "control taken")
                w.wait_for(pilot, lambda d: "Client 2 has control" in w.text_of(d, "pilot"),
                           "the old pilot told")
                u0, u1 = self.drag(0, 70, driver=other)
                time.sleep(0.3)
                server.finish()
                errors = severe_log(other, self.allowed_errors)
        finally:
            other.quit()
        self.assertEqual(errors, [])
        frames = server.frames
        self.assert_drove(frames, "pan", +1, t0, t1)
        self.assertEqual([f for f in frames if w.moving(f) and r0 <= f["t"] <= r1 + 200_000],
                         [], "the observer's drag moved the gimbal")
        stops = [f for f in frames if w.is_stop(f) and f["t"] > s0]
        self.assertGreaterEqual(len(stops), 5, "the observer's STOP sent no stop")
        # Rates the pilot's page sent before it heard of the stop start nothing: the server
        # refuses them until the page lets go.
        self.assertEqual([f for f in frames if w.moving(f) and stops[0]["t"] < f["t"] <= s1], [],
                         "the pilot's held stick drove again after the stop")
        self.assert_drove(frames, "tilt", -1, u0, u1)

    def test_viewer_cannot_take_control_but_stops(self):
        other = w.browser()
        try:
            with w.Server(BINARY, viewer=True) as server:
                self.open(server)
                self.open(server, token=w.VIEWER_TOKEN, driver=other)
                self.assertFalse(shown(other, "take"))
                self.assertIn("viewer", w.text_of(other, "pilot"))
                v0, v1 = self.drag(60, 0, driver=other)
                w.wait_for(other, lambda d: "viewer" in w.text_of(d, "message"),
                           "the refusal told")
                self.assertEqual(w.text_of(self.driver, "pilot"), "Nobody has control.")
                stick = element(self.driver, "stick")
                actions(self.driver).move_to_element(stick).click_and_hold().move_by_offset(
                    0, -60).pause(0.4).perform()
                s0 = w.now_us()
                element(other, "stop").click()
                w.wait_for(self.driver,
                           lambda d: "Stopped by client 2" in w.text_of(d, "message"),
                           "the stop told")
                actions(self.driver).release().perform()
                server.finish()
                errors = severe_log(other, self.allowed_errors)
        finally:
            other.quit()
        self.assertEqual(errors, [])
        self.assertEqual([f for f in server.frames if w.moving(f) and v0 <= f["t"] <= v1],
                         [], "the viewer's drag moved the gimbal")
        self.assertGreaterEqual(len([f for f in server.frames if w.is_stop(f) and f["t"] > s0]),
                                5)


class Recovery(BrowserTest):
    """The link to the gimbal lost and found again; the server restarted under the page."""

    # A restarting server refuses the page's attempts until it is back.
    allowed_errors = ("WebSocket connection to",)

    def test_link_lost_and_back(self):
        with w.Server(BINARY, sim="drop-once=1.5") as server:
            d = self.open(server)
            w.wait_for(d, lambda d: state_of(d, "link") in ("lost", "searching"),
                       "the link shown lost")
            w.wait_for(d, lambda d: state_of(d, "link") == "connected", "the link shown back",
                       timeout=30)
            self.assertIn("Zarvo-SC", w.text_of(d, "link"))
            t0, t1 = self.drag(60, 0)
            time.sleep(0.3)
            server.finish()
        self.assert_drove(server.frames, "pan", +1, t0, t1)

    def test_server_restarted_under_the_page(self):
        import tempfile
        with tempfile.TemporaryDirectory(prefix="web-restart-") as folder:
            with w.Server(BINARY, folder=folder) as first:
                d = self.open(first)
                port = first.port
                first.finish()
            w.wait_for(d, lambda d: state_of(d, "connection") == "reconnecting",
                       "reconnecting shown")
            self.assertIn("reconnecting", w.text_of(d, "connection"))
            with w.Server(BINARY, folder=folder, port=port) as second:
                w.wait_for(d, w.connected, "connected to the new server", timeout=30)
                t0, t1 = self.drag(-60, 0)
                time.sleep(0.3)
                second.finish()
        self.assert_drove(second.frames, "pan", -1, t0, t1)


ABSOLUTE = "04/14"


def shown_angle(driver, element_id):
    text = w.text_of(driver, element_id).rstrip("°")
    return float(text)


def settle(driver, element_id="pan", still=0.3, timeout=w.WAIT):
    """The angle shown once it has stopped changing for `still` seconds."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        value = shown_angle(driver, element_id)
        if value != last:
            last, since = value, time.monotonic()
        elif time.monotonic() - since >= still:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{element_id} never settled (last {last})")


class Positions(BrowserTest):
    """Positions saved from the gimbal's attitude, recalled over a chosen time, deleted."""

    def test_saved_recalled_and_deleted(self):
        with w.Server(BINARY) as server:
            d = self.open(server)
            self.drag(90, 0, hold=1.0)
            saved_pan = settle(d)
            self.assertGreater(saved_pan, 5)
            number = element(d, "preset-number")
            number.clear()
            number.send_keys("3")
            element(d, "preset-name").send_keys("door 'left'")
            element(d, "preset-form").submit()
            item = '#preset-list li[data-number="3"]'
            w.wait_for(d, lambda d: d.execute_script(
                "const li = document.querySelector(arguments[0]); return li && li.textContent;",
                item), "the position listed")
            self.assertIn("3 · door 'left'", d.execute_script(
                "return document.querySelector(arguments[0]).textContent", item))
            self.assertFalse(shown(d, "preset-empty"))
            # The next number offered is a free one.
            self.assertNotEqual(element(d, "preset-number").get_attribute("value"), "3")
            self.drag(-90, 0, hold=1.0)
            away = settle(d)
            self.assertLess(away, saved_pan - 5)
            seconds = element(d, "preset-seconds")
            seconds.clear()
            seconds.send_keys("0.5")
            t_go = w.now_us()
            d.find_element("css selector", f"{item} button[aria-label^='Go to']").click()
            w.wait_for(d, lambda d: abs(shown_angle(d, "pan") - saved_pan) < 1.0,
                       "the gimbal back at the position")
            d.find_element("css selector", f"{item} button[aria-label^='Delete']").click()
            w.wait_for(d, lambda d: shown(d, "preset-empty"), "the list empty again")
            server.finish()
        moves = [w.decode_absolute(f["payload"]) for f in server.frames
                 if f["cmd"] == ABSOLUTE and f["t"] > t_go]
        self.assertTrue(moves, "no absolute move for the recall")
        self.assertAlmostEqual(moves[0]["pan"], saved_pan, delta=0.6)


class Programs(BrowserTest):
    """The programs folder: listed with each check, pictured, played and stopped; a program
    recorded from the gimbal's attitude and saved, which the checker passes."""

    LONG = json.dumps({"version": 1, "name": "Long",
                       "keyframes": [{"pan": 20, "duration": 2.5}, {"pan": -20, "duration": 2.5}]})

    def program_item(self, name):
        return f'#program-list li[data-name="{name}"]'

    def click_in(self, d, item, label_start):
        d.find_element("css selector", f"{item} button[aria-label^='{label_start}']").click()

    def test_listed_pictured_played_and_stopped(self):
        programs = {"nudge.json": PROGRAM, "long.json": self.LONG, "bad.json": "{ not json"}
        with w.Server(BINARY, programs=programs) as server:
            d = self.open(server)
            w.wait_for(d, lambda d: d.execute_script(
                "return document.querySelectorAll('#program-list li').length") == 3,
                "the programs listed")
            texts = d.execute_script(
                "return [...document.querySelectorAll('#program-list li')]"
                ".map((li) => [li.dataset.name, li.querySelector('.angles').textContent]);")
            checks = dict(texts)
            self.assertEqual(sorted(checks), ["bad.json", "long.json", "nudge.json"])
            self.assertEqual(checks["nudge.json"], "2 keyframes, 0.8 s")
            self.assertIn("does not pass its check", checks["bad.json"])
            self.assertFalse(element(d, "program-list").find_element(
                "css selector", "li[data-name='bad.json'] button[aria-label^='Play']").is_enabled())
            # The picture: an image of the server's SVG through a blob, loaded.
            self.click_in(d, self.program_item("nudge.json"), "Show the picture")
            w.wait_for(d, lambda d: d.execute_script(
                "const i = document.getElementById('picture');"
                "return i.complete && i.naturalWidth > 0 && i.src.startsWith('blob:');"),
                "the picture shown")
            self.assertTrue(shown(d, "picture-box"))
            # Played to its end, its progress shown.
            self.click_in(d, self.program_item("nudge.json"), "Play")
            w.wait_for(d, lambda d: "Keyframe" in w.text_of(d, "program-progress"),
                       "the progress shown")
            w.wait_for(d, lambda d: w.text_of(d, "program-progress") == "nudge.json: finished.",
                       "the end shown")
            # Stopped in its first keyframe: the second never starts.
            self.click_in(d, self.program_item("long.json"), "Play")
            w.wait_for(d, lambda d: "of 2" in w.text_of(d, "program-progress")
                       and "s left" in w.text_of(d, "program-progress"), "the time left shown")
            time.sleep(0.5)
            element(d, "program-stop").click()
            w.wait_for(d, lambda d: "long.json: stopped" in w.text_of(d, "program-progress"),
                       "the stop shown")
            time.sleep(3)
            server.finish()
        pans = [w.decode_absolute(f["payload"])["pan"] for f in server.frames
                if f["cmd"] == ABSOLUTE]
        self.assertEqual(pans[:2], [5.0, -5.0])
        self.assertIn(20.0, pans)
        self.assertNotIn(-20.0, pans, "the stopped program went on")

    def test_recorded_saved_and_checked(self):
        import subprocess
        with w.Server(BINARY, programs={}) as server:
            d = self.open(server)
            add = element(d, "record-add")
            seconds = element(d, "record-seconds")
            seconds.clear()
            seconds.send_keys("1.5")
            self.drag(80, 0, hold=0.8)
            first = settle(d)
            add.click()
            w.wait_for(d, lambda d: d.execute_script(
                "return document.querySelectorAll('#record-list li').length") == 1, "one keyframe")
            self.drag(0, -80, hold=0.8)
            settle(d, "tilt")
            add.click()
            w.wait_for(d, lambda d: d.execute_script(
                "return document.querySelectorAll('#record-list li').length") == 2, "two")
            element(d, "record-undo").click()
            w.wait_for(d, lambda d: d.execute_script(
                "return document.querySelectorAll('#record-list li').length") == 1, "one again")
            self.drag(-80, 0, hold=0.5)
            settle(d)
            add.click()
            w.wait_for(d, lambda d: d.execute_script(
                "return document.querySelectorAll('#record-list li').length") == 2, "two again")
            self.assertIn(f"pan {first:.1f}", w.text_of(d, "record-list"))
            element(d, "record-name").send_keys("shot")
            element(d, "record-form").submit()
            w.wait_for(d, lambda d: "Saved shot.json: 2 keyframes" in w.text_of(d, "message"),
                       "the save told")
            w.wait_for(d, lambda d: d.execute_script(
                "return Boolean(document.querySelector(arguments[0]))",
                self.program_item("shot.json")), "the new program listed")
            # Never over an existing program unless asked.
            element(d, "record-form").submit()
            w.wait_for(d, lambda d: "Not saved" in w.text_of(d, "message")
                       and "exists" in w.text_of(d, "message"), "the refusal told")
            element(d, "record-overwrite").click()
            element(d, "record-form").submit()
            w.wait_for(d, lambda d: "Saved shot.json" in w.text_of(d, "message"),
                       "saved over it when asked")
            path = os.path.join(server.programs_dir, "shot.json")
            checked = subprocess.run([BINARY, "play", "--check", path], capture_output=True,
                                     text=True, timeout=30)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            with open(path) as f:
                keyframes = json.load(f)["keyframes"]
            self.assertEqual(len(keyframes), 2)
            self.assertAlmostEqual(keyframes[0]["pan"], first, delta=0.6)
            self.assertEqual(keyframes[0]["duration"], 1.5)


class Accessibility(BrowserTest):
    """axe-core finds no violation on the page's views; every control is reached with Tab,
    has a name, and works from the keyboard."""

    allowed_errors = ("net::ERR_CONNECTION_REFUSED",)

    def axe(self):
        if not os.path.exists(AXE):
            self.skipTest("axe-core is not installed (scripts/setup installs it with npm ci "
                          "in tests/web)")
        with open(AXE) as f:
            self.driver.execute_script(f.read())
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, { resultTypes: ['violations'] })"
            ".then((r) => done(r.violations.map((v) => ({ id: v.id, help: v.help,"
            " nodes: v.nodes.map((n) => n.target.join(' ')) }))))"
            ".catch((e) => done([{ id: 'axe failed', help: String(e), nodes: [] }]));")
        return result

    def test_views_have_no_violations(self):
        with w.Server(BINARY, programs={"nudge.json": PROGRAM}) as server:
            d = self.driver
            d.get(server.url(None))
            w.wait_for(d, lambda d: shown(d, "login"), "the token form")
            self.assertEqual(self.axe(), [], "the token form")
            self.open(server)
            d.execute_script("document.getElementById('settings').open = true")
            self.assertEqual(self.axe(), [], "the remote")

    def test_every_control_is_reached_with_tab_and_named(self):
        from selenium.webdriver.common.keys import Keys
        with w.Server(BINARY, programs={"nudge.json": PROGRAM}) as server:
            d = self.open(server)
            d.execute_script("document.getElementById('settings').open = true")
            controls = d.execute_script("""
                return [...document.querySelectorAll(
                    'button, input, summary, [tabindex="0"], select, textarea, a[href]')]
                  .filter((e) => !e.disabled && e.getClientRects().length > 0
                                 && !e.closest('[hidden]'))
                  .map((e) => e.id || e.getAttribute('aria-label') || e.textContent.trim());""")
            d.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
            reached = []
            for _ in range(len(controls) + 10):
                actions(d).send_keys(Keys.TAB).perform()
                focused = d.execute_script("""
                    const e = document.activeElement;
                    return e === document.body ? null
                      : (e.id || e.getAttribute('aria-label') || e.textContent.trim());""")
                if focused is not None and focused not in reached:
                    reached.append(focused)
            missing = [c for c in controls if c not in reached]
            self.assertEqual(missing, [], "controls Tab never reaches")
            nameless = d.execute_script("""
                return [...document.querySelectorAll('button, input, summary, [tabindex="0"]')]
                  .filter((e) => e.getClientRects().length > 0)
                  .filter((e) => {
                    const labelled = e.labels && e.labels.length > 0;
                    const named = e.getAttribute('aria-label') || e.getAttribute('aria-labelledby');
                    const text = (e.tagName === 'BUTTON' || e.tagName === 'SUMMARY')
                                 && e.textContent.trim();
                    return !(labelled || named || text);
                  }).map((e) => e.outerHTML.slice(0, 80));""")
            self.assertEqual(nameless, [])
            # Used from the keyboard: Take control with Enter.
            element(d, "take").send_keys(Keys.ENTER)
            w.wait_for(d, lambda d: "You have control" in w.text_of(d, "pilot"),
                       "control taken with Enter")
            element(d, "release").send_keys(Keys.SPACE)
            w.wait_for(d, lambda d: w.text_of(d, "pilot") == "Nobody has control.",
                       "control given up with Space")


def main():
    global BINARY
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY = os.path.abspath(sys.argv[1])
    why = w.missing_tools()
    if why:
        print(f"check_web: skipped: {why} (scripts/setup web installs it)")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
