#!/usr/bin/env python3
"""`vizizaru play PROGRAM --check --plot FILE` as a user runs it.

The SVG is read back as XML and its drawing is compared with the program: the axes' round
ticks give the scale, and through it every line's corners, the keyframe marks, the numbers,
the holds and the unknown starts are checked against the keyframes. Each picture is also
rendered to PNG with rsvg-convert.

Usage: check_plot.py VIZIZARU SOURCE_DIR
"""

import bisect
import json
import math
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

VIZIZARU = None
SOURCE = None
NS = {"svg": "http://www.w3.org/2000/svg"}
AXES = ("pan", "tilt", "roll")
TOLERANCE_PX = 0.1


def run(*args, cwd=None):
    return subprocess.run([VIZIZARU, *args], capture_output=True, text=True, timeout=120, cwd=cwd)


def classes(element):
    return element.get("class", "").split()


def find_all(root, tag, *wanted):
    return [e for e in root.iter("{%s}%s" % (NS["svg"], tag)) if set(wanted) <= set(classes(e))]


def expected_timeline(keyframes):
    """Each keyframe's (start, arrival, end), each axis's corners and the total."""
    times, now = [], 0.0
    for k in keyframes:
        start, arrival = now, now + k["duration"]
        now = arrival + k.get("hold", 0)
        times.append((start, arrival, now))
    corners = {}
    for axis in AXES:
        points, last = [], None
        for k, (start, arrival, _) in zip(keyframes, times):
            if k.get(axis) is None:
                continue
            if last is not None:
                points.append((start, last))
            points.append((arrival, k[axis]))
            last = k[axis]
        if last is not None:
            points.append((now, last))
        corners[axis] = points
    return times, corners, now


class Scale:
    """Data to pixels, read from the tick labels the way a reader of the picture would."""

    def __init__(self, test, group, coordinate):
        children = list(group)
        lines = [c for c in children if c.tag.endswith("line")]
        texts = [c for c in children if c.tag.endswith("text")]
        test.assertEqual(len(lines), len(texts))
        test.assertGreaterEqual(len(texts), 2)
        values = [float(t.text) for t in texts]
        if coordinate == "x":
            pixels = [float(l.get("x1")) for l in lines]
        else:
            pixels = [float(l.get("y1")) for l in lines]
        step = values[1] - values[0]
        test.assertGreater(step, 0)
        mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
        test.assertTrue(any(abs(mantissa - m) < 1e-6 for m in (1, 2, 5)), f"step {step}")
        for value in values:  # round values: whole multiples of the step
            self_multiple = value / step
            test.assertAlmostEqual(self_multiple, round(self_multiple), places=6)
        for a, b in zip(values, values[1:]):
            test.assertAlmostEqual(b - a, step, delta=step * 1e-6)
        self.v0, self.v1, self.p0, self.p1 = values[0], values[-1], pixels[0], pixels[-1]
        for value, pixel in zip(values, pixels):
            test.assertAlmostEqual(self(value), pixel, delta=0.02)
        self.low, self.high = values[0], values[-1]

    def __call__(self, value):
        return self.p0 + (value - self.v0) / (self.v1 - self.v0) * (self.p1 - self.p0)


def distance_to_segment(p, a, b):
    (px, py), (ax, ay), (bx, by) = p, a, b
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    t = 0 if length == 0 else max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / length))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


class Picture:
    """One program drawn by the tool, read back."""

    def __init__(self, test, program, name="program.json"):
        self.test = test
        self.program = program
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        self.source = os.path.join(self.dir.name, name)
        with open(self.source, "w", encoding="utf-8") as f:
            json.dump(program, f)
        self.svg_path = os.path.join(self.dir.name, "program.svg")
        result = run("play", self.source, "--check", "--plot", self.svg_path)
        test.assertEqual(result.returncode, 0, result.stderr)
        test.assertEqual(result.stderr, "")
        self.listing = result.stdout
        with open(self.svg_path, "rb") as f:
            self.bytes = f.read()
        self.root = ET.fromstring(self.bytes)
        test.assertEqual(self.root.tag, "{%s}svg" % NS["svg"])
        self.x = Scale(test, find_all(self.root, "g", "x-ticks")[0], "x")
        self.y = Scale(test, find_all(self.root, "g", "y-ticks")[0], "y")
        self.times, self.corners, self.total = expected_timeline(program["keyframes"])

    def px(self, seconds, degrees):
        return (self.x(seconds), self.y(degrees))

    def drawn_line(self, axis):
        lines = find_all(self.root, "polyline", "line", axis)
        if not lines:
            return None
        self.test.assertEqual(len(lines), 1)
        return [tuple(map(float, p.split(","))) for p in lines[0].get("points").split()]

    def check_axis(self, axis, every_corner=True):
        t = self.test
        corners = self.corners[axis]
        drawn = self.drawn_line(axis)
        if not corners:
            t.assertIsNone(drawn, axis)
            t.assertEqual(find_all(self.root, "line", "unknown", axis), [])
            return
        t.assertIsNotNone(drawn, axis)
        expected = [self.px(*c) for c in corners]
        xs = [p[0] for p in expected]
        # Every drawn corner lies on the program's path...
        for p in drawn:
            lo = max(0, bisect.bisect_left(xs, p[0] - 1) - 1)
            hi = min(len(expected) - 1, bisect.bisect_right(xs, p[0] + 1))
            best = min(distance_to_segment(p, expected[i], expected[i + 1])
                       for i in range(lo, max(lo + 1, hi)))
            t.assertLess(best, TOLERANCE_PX, f"{axis}: {p} is off the path")
        # ... from the first arrival that sets the axis to the end, left to right...
        t.assertLess(math.dist(drawn[0], expected[0]), TOLERANCE_PX)
        t.assertLess(math.dist(drawn[-1], expected[-1]), TOLERANCE_PX)
        t.assertEqual(drawn, sorted(drawn, key=lambda p: p[0]))
        # ... and turns at every corner of it.
        if every_corner:
            drawn_xs = [p[0] for p in drawn]
            turns = [c for i, c in enumerate(expected)
                     if i == 0 or i == len(expected) - 1
                     or not (expected[i - 1][1] == c[1] == expected[i + 1][1])]
            for c in turns:
                i = bisect.bisect_left(drawn_xs, c[0] - 1)
                near = [math.dist(c, d) for d in drawn[i:i + 8]]
                t.assertTrue(near and min(near) < TOLERANCE_PX, f"{axis}: no corner at {c}")
        # Before the first arrival the angle is unknown: a dotted lead-in at its first target.
        first = next(i for i, k in enumerate(self.program["keyframes"]) if k.get(axis) is not None)
        unknown = find_all(self.root, "line", "unknown", axis)
        t.assertEqual(len(unknown), 1)
        u = unknown[0]
        t.assertTrue(u.get("stroke-dasharray"))
        level = self.y(self.program["keyframes"][first][axis])
        t.assertAlmostEqual(float(u.get("x1")), self.x(0), delta=TOLERANCE_PX)
        t.assertAlmostEqual(float(u.get("x2")), self.x(self.times[first][1]), delta=TOLERANCE_PX)
        t.assertAlmostEqual(float(u.get("y1")), level, delta=TOLERANCE_PX)
        t.assertAlmostEqual(float(u.get("y2")), level, delta=TOLERANCE_PX)

    def check_marks(self, axis):
        marks = find_all(self.root, "circle", "mark", axis)
        expected = [self.px(a, k[axis]) for k, (_, a, _) in zip(self.program["keyframes"], self.times)
                    if k.get(axis) is not None]
        self.test.assertEqual(len(marks), len(expected), axis)
        for m, e in zip(marks, expected):
            self.test.assertLess(math.dist((float(m.get("cx")), float(m.get("cy"))), e),
                                 TOLERANCE_PX)

    def numbers(self):
        return [(int(n.text), float(n.get("x"))) for n in find_all(self.root, "text", "keyframe-number")]

    def check_holds(self):
        bands = [(float(r.get("x")), float(r.get("x")) + float(r.get("width")))
                 for r in find_all(self.root, "rect", "hold")]
        holds = [(a, e) for (_, a, e), k in zip(self.times, self.program["keyframes"])
                 if k.get("hold", 0) > 0]
        for a, e in holds:
            x0, x1 = self.x(a), self.x(e)
            self.test.assertTrue(any(b0 <= x0 + 0.6 and x1 - 0.6 <= b1 for b0, b1 in bands),
                                 f"hold {a}..{e} s is not shaded")
        # No band where nothing holds: each band starts at a hold's arrival.
        for b0, _ in bands:
            self.test.assertTrue(any(abs(self.x(a) - b0) < TOLERANCE_PX for a, _ in holds))
        return bands

    def title(self):
        return self.root.find("svg:title", NS).text

    def texts(self):
        return ["".join(t.itertext()) for t in self.root.iter("{%s}text" % NS["svg"])]

    def render(self):
        png = os.path.join(self.dir.name, "program.png")
        result = subprocess.run(["rsvg-convert", "-o", png, self.svg_path], capture_output=True,
                                text=True, timeout=120)
        self.test.assertEqual(result.returncode, 0, result.stderr)
        with open(png, "rb") as f:
            head = f.read(24)
        self.test.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.test.assertEqual(struct.unpack(">II", head[16:24]), (960, 540))


def keyframe(duration, hold=0, **axes):
    k = {"duration": duration, "hold": hold}
    k.update(axes)
    return k


class PlotOfPrograms(unittest.TestCase):
    """A table of programs: what each picture must show."""

    def check(self, program, title, every_corner=True):
        picture = Picture(self, program)
        self.assertEqual(picture.title(), title)
        self.assertIn(title, picture.texts())
        for axis in AXES:
            picture.check_axis(axis, every_corner)
        # The scales cover every target and the whole program.
        targets = [k[a] for k in program["keyframes"] for a in AXES if k.get(a) is not None]
        self.assertLessEqual(picture.y.low, min(targets))
        self.assertGreaterEqual(picture.y.high, max(targets))
        self.assertEqual(picture.x.low, 0)
        self.assertGreaterEqual(picture.x.high, picture.total)
        picture.check_holds()
        notes = " ".join(picture.texts())
        self.assertIn("the gimbal's own path between them is not known", notes)
        for axis in AXES:
            if not picture.corners[axis]:
                self.assertIn(f"{axis}: not set", picture.texts())
        picture.render()
        return picture

    def test_sweep_example(self):
        with open(os.path.join(SOURCE, "examples", "sweep.json"), encoding="utf-8") as f:
            program = json.load(f)
        picture = self.check(program, "Sweep: 17 s")
        for axis in AXES:
            picture.check_marks(axis)
        self.assertEqual(picture.numbers(), [(1, picture.x(5)), (2, picture.x(15))])
        self.assertEqual(len(picture.check_holds()), 1)
        self.assertEqual(picture.listing, "Sweep: 2 keyframes, 17 s\n"
                         "   1. pan -90, tilt 10 over 5 s, hold 0 s\n"
                         "   2. pan 90 over 10 s, hold 2 s\n")

    def test_one_axis(self):
        program = {"name": "Tilt only", "keyframes": [
            keyframe(1, tilt=-30), keyframe(2, 0.5, tilt=45), keyframe(0.1, tilt=-120)]}
        picture = self.check(program, "Tilt only: 3.6 s")
        picture.check_marks("tilt")
        self.assertEqual([n for n, _ in picture.numbers()], [1, 2, 3])

    def test_axes_set_late(self):
        program = {"keyframes": [
            keyframe(2, pan=30), keyframe(3, 1, tilt=-10), keyframe(1, roll=20),
            keyframe(2, pan=-30, tilt=10, roll=-20), keyframe(1, 4, tilt=0)]}
        picture = self.check(program, "program: 14 s")
        for axis in AXES:
            picture.check_marks(axis)
        # Roll is first set by keyframe 3: its lead-in runs to that arrival (7 s).
        roll = picture.drawn_line("roll")
        self.assertAlmostEqual(roll[0][0], picture.x(7), delta=TOLERANCE_PX)
        # Keyframes 3 and 5 leave pan out: it keeps -30 from keyframe 4 to the end.
        pan = picture.drawn_line("pan")
        self.assertLess(math.dist(pan[-1], picture.px(14, -30)), TOLERANCE_PX)
        self.assertLess(math.dist(pan[-2], picture.px(9, -30)), TOLERANCE_PX)

    def test_holds(self):
        program = {"name": "Holds", "keyframes": [
            keyframe(1, 3, pan=10), keyframe(0.5, 0, pan=20), keyframe(0.5, 2, pan=20, roll=5),
            keyframe(2, 0.25, roll=-5), keyframe(1, 30, pan=0)]}
        picture = self.check(program, "Holds: 40.3 s")
        self.assertEqual(len(picture.check_holds()), 4)

    def test_single_keyframe(self):
        program = {"name": "One", "keyframes": [keyframe(1, roll=5)]}
        picture = self.check(program, "One: 1 s")
        picture.check_marks("roll")
        self.assertLess(picture.y.low, 5)  # a single level sits inside its scale
        self.assertGreater(picture.y.high, 5)
        self.assertEqual(picture.numbers(), [(1, picture.x(1))])

    def test_longest_keyframes_at_the_limits(self):
        keyframes = []
        for i in range(1000):
            sign = 1 if i % 2 else -1
            keyframes.append(keyframe(25.5, 3600, pan=180 * sign, tilt=-120 * sign,
                                      roll=45 * sign))
        picture = self.check({"name": "Longest", "keyframes": keyframes},
                             "Longest: 3625500 s (1007:05:00)")
        self.assertLess(len(picture.check_holds()), 10)  # holds a pixel apart share a band
        # Numbered at a round step that keeps them apart, at their arrivals.
        numbers = picture.numbers()
        self.assertEqual([n for n, _ in numbers], [1] + list(range(50, 1001, 50)))
        for n, x in numbers:
            self.assertAlmostEqual(x, picture.x(picture.times[n - 1][1]), delta=TOLERANCE_PX)
        for (_, a), (_, b) in zip(numbers, numbers[1:]):
            self.assertGreater(b - a, 20)
        self.assertIn("Keyframes numbered: 1 and every 50th (21 of 1000).", picture.texts())

    def test_tens_of_thousands_of_keyframes_stay_a_small_file(self):
        keyframes = [keyframe(0.5, pan=(i * 37) % 360 - 180) for i in range(40000)]
        picture = self.check({"name": "Dense", "keyframes": keyframes}, "Dense: 20000 s (5:33:20)",
                             every_corner=False)
        self.assertLess(len(picture.bytes), 1 << 20)

    def test_names_are_escaped(self):
        name = 'Tom & "Jerry" <chase>\n\u0001\u00e9'
        picture = self.check({"name": name, "keyframes": [keyframe(1, pan=1)]},
                             'Tom & "Jerry" <chase> \ufffd\u00e9: 1 s')
        self.assertIn(b"&amp;", picture.bytes)


class PlotCommandLine(unittest.TestCase):
    """Where the picture goes, and what happens when it cannot go there."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.sweep = os.path.join(SOURCE, "examples", "sweep.json")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_standard_output_holds_the_picture_alone(self):
        to_file = run("play", self.sweep, "--check", "--plot", self.path("a.svg"))
        self.assertEqual(to_file.returncode, 0)
        for globals_ in ([], ["--json"]):
            to_stdout = run(*globals_, "play", self.sweep, "--check", "--plot", "-")
            self.assertEqual(to_stdout.returncode, 0)
            self.assertEqual(to_stdout.stderr, "")
            with open(self.path("a.svg"), encoding="utf-8") as f:
                self.assertEqual(to_stdout.stdout, f.read())

    def test_json_listing_beside_the_file(self):
        result = run("--json", "play", self.sweep, "--check", "--plot", self.path("a.svg"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout,
                         '{"keyframes":2,"name":"Sweep","ok":true,"seconds":17.0}\n')

    def test_an_existing_file_is_replaced_whole_and_keeps_its_mode(self):
        target = self.path("old.svg")
        with open(target, "w") as f:
            f.write("old")
        os.chmod(target, 0o640)
        result = run("play", self.sweep, "--check", "--plot", target)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(target, "rb") as f:
            ET.fromstring(f.read())
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(os.listdir(self.dir.name), ["old.svg"])  # no temporary file left

    def test_a_relative_name_is_written_in_the_working_directory(self):
        result = run("play", self.sweep, "--check", "--plot", "here.svg", cwd=self.dir.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(self.dir.name), ["here.svg"])

    def test_failures(self):
        os.mkdir(self.path("dir.svg"))
        cases = [
            (["--plot", self.path("missing/x.svg")], 1,
             f"vizizaru: can't write {self.path('missing/x.svg')}: No such file or directory\n"),
            (["--plot", self.path("dir.svg")], 1,
             f"vizizaru: can't write {self.path('dir.svg')}: Is a directory\n"),
            (["--plot", ""], 1, "vizizaru: --plot needs a file name (- for standard output)\n"),
        ]
        for extra, status, err in cases:
            with self.subTest(extra=extra):
                result = run("play", self.sweep, "--check", *extra)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, err)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["dir.svg"])
        self.assertEqual(os.listdir(self.path("dir.svg")), [])

        # Without --check there is nothing to draw: a usage error.
        result = run("play", self.sweep, "--plot", self.path("x.svg"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("--check", result.stderr)
        self.assertFalse(os.path.exists(self.path("x.svg")))

        # A bad program draws nothing.
        bad = self.path("bad.json")
        with open(bad, "w") as f:
            f.write('{"keyframes": []}')
        result = run("play", bad, "--check", "--plot", self.path("bad.svg"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"vizizaru: {bad}: the program has no keyframes\n")
        self.assertFalse(os.path.exists(self.path("bad.svg")))

    def test_the_readme_picture_is_the_tools_own(self):
        result = run("play", self.sweep, "--check", "--plot", "-")
        with open(os.path.join(SOURCE, "docs", "sweep.svg"), encoding="utf-8") as f:
            self.assertEqual(f.read(), result.stdout,
                             "docs/sweep.svg is out of date: make it again with "
                             "`vizizaru play examples/sweep.json --check --plot docs/sweep.svg`")


if __name__ == "__main__":
    VIZIZARU, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
