#!/usr/bin/env python3
"""The real floating panel on a private X display with openbox, driven through
the probe program (show_overlay from a thread of its own) and checked from
outside with xprop, xwininfo, xdotool and ImageMagick's import.

    panel_display_test.py PROBE [unittest arguments]
"""
import json
import os
import selectors
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from processes import wait_until  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

PROBE = None
SCREEN_W, SCREEN_H = 1280, 800
TIMEOUT = 60.0
ALL_DESKTOPS = 0xFFFFFFFF


def wait_for(condition, what, timeout=TIMEOUT):
    """Polls `condition` until it returns a true value; fails after `timeout`."""
    try:
        return wait_until(condition, timeout, what=what)
    except TimeoutError as error:
        raise AssertionError(str(error)) from None


def lines_text(*lines):
    rows = []
    for line in lines:
        if line is None:
            rows.append(None)
        else:
            text, translation = line
            rows.append({"id": 1, "rev": 2, "text": text, "translation": translation, "final": True})
    return json.dumps(rows, ensure_ascii=False)


def expected_height(labels):
    """The panel height from the measured label heights: 16 at the bottom,
    every label plus 4, 10 between lines and 10 above the last one."""
    height = 16
    lanes = []
    for label in labels:
        if label["lane"] not in lanes:
            lanes.append(label["lane"])
        height += label["height"] + 4
    return height + 10 * (len(lanes) - 1) + 10


class Shot:
    """An RGB screenshot of a rectangle of the screen."""

    def __init__(self, w, h, raw):
        self.w, self.h, self.raw = w, h, raw

    def pixel(self, x, y):
        i = 3 * (y * self.w + x)
        return tuple(self.raw[i:i + 3])

    def pixels(self, x, y, w, h):
        return [self.pixel(x + i, y + j) for j in range(h) for i in range(w)]

    def all_pixels(self):
        return self.pixels(0, 0, self.w, self.h)


def label_box(report, label):
    """A label's rectangle inside the panel, top-left based, from its frame
    measured from the panel's bottom edge."""
    height = int(report["frame"][3])
    top = height - int(label["y"] + label["height"])
    return 24, max(top, 0), int(report["frame"][2]) - 48, int(label["height"])


class Probe:
    def __init__(self, env):
        self.proc = subprocess.Popen([PROBE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)
        self.main_window = self.read()["ready"]

    def read(self):
        if not self.selector.select(TIMEOUT):
            raise AssertionError("the probe did not answer")
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the probe ended: status %s" % self.proc.wait())
        return json.loads(line)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def show(self, text):
        self.send("show " + text)

    def report(self):
        self.send("report")
        return self.read()

    def close(self):
        try:
            self.send("quit")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the probe did not end")
        finally:
            self.selector.close()
            self.proc.stdout.close()
        return status


class PanelOnDisplay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = XDisplay(window_manager=True, size="%dx%dx24" % (SCREEN_W, SCREEN_H))
        cls.display.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.env = self.display.env
        self.probe = Probe(self.env)
        self.addCleanup(self.stop_probe)
        # The stand-in main window is the active one before the panel appears.
        wait_for(lambda: self.active_window() == self.probe.main_window, "the main window to be active")

    def stop_probe(self):
        self.assertEqual(self.probe.close(), 0, "the probe ended with an error")

    # X queries

    def run_x(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, check=True).stdout

    def active_window(self):
        out = self.run_x("xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW")
        value = out.split()[-1]
        return int(value, 16) if value.startswith("0x") else 0

    def geometry(self, xid):
        info = {}
        for line in self.run_x("xwininfo", "-id", str(xid)).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return {"x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
                "w": int(info["Width"]), "h": int(info["Height"]), "viewable": info["Map State"] == "IsViewable"}

    def wait_geometry(self, xid, frame, what):
        x, y, w, h = (int(v) for v in frame)
        wanted = {"x": x, "y": y, "w": w, "h": h, "viewable": True}
        try:
            return wait_for(lambda: self.geometry(xid) == wanted, what)
        except AssertionError:
            self.fail("%s: wanted %s, window is %s" % (what, wanted, self.geometry(xid)))

    def shown(self, text):
        """Shows `text`, waits until the window has the reported frame; returns the report."""
        self.probe.show(text)
        report = self.probe.report()
        self.assertTrue(report["visible"], report)
        self.wait_geometry(report["xid"], report["frame"], "the panel at its frame")
        return report

    def screenshot(self, x, y, w, h):
        raw = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "-depth", "8",
                              "rgb:-"], env=self.env, capture_output=True, check=True).stdout
        self.assertEqual(len(raw), w * h * 3)
        return Shot(w, h, raw)

    def painted(self, report, what, ready=lambda shot: True):
        """Screenshots of the panel's frame until the panel has painted its
        labels (its background inside, ink in every label) and `ready` holds;
        returns that screenshot. Painting comes some time after the frame is
        set, later still on a loaded machine."""
        x, y, w, h = (int(v) for v in report["frame"])

        def ink_in(shot, label):
            return max(sum(p) for p in shot.pixels(*label_box(report, label))) > 3 * 120

        def done():
            shot = self.screenshot(x, y, w, h)
            inside = shot.pixel(w // 2, h - 5)
            if max(inside) < 60 and all(ink_in(shot, label) for label in report["labels"]) and ready(shot):
                return shot
            return None

        return wait_for(done, what)

    def window_states(self, xid):
        out = self.run_x("xprop", "-id", str(xid), "-notype", "_NET_WM_STATE", "_NET_WM_DESKTOP")
        states = set(s.strip() for s in out.split("=", 1)[1].split("\n")[0].split(",")) if "=" in out else set()
        desktop = None
        for line in out.splitlines():
            if line.startswith("_NET_WM_DESKTOP") and "=" in line:
                desktop = int(line.split("=")[1])
        return states, desktop

    # Tests

    def test_hidden_lines_make_no_window(self):
        self.probe.show("[null,null]")
        self.probe.show("not json")
        report = self.probe.report()
        self.assertEqual(report, {"xid": 0, "visible": False})
        out = subprocess.run(["xdotool", "search", "--name", "^Sonaline CC$"], env=self.env,
                             capture_output=True, text=True).stdout
        self.assertEqual(out.strip(), "")

    def test_first_update_geometry_and_hiding(self):
        report = self.shown(lines_text(("Hello there", "你好"), None))
        labels = report["labels"]
        self.assertEqual([(l["lane"], l["kind"]) for l in labels],
                         [(0, "translation"), (0, "text"), (0, "source")])
        width = min(SCREEN_W - 40, 940)
        height = expected_height(labels)
        # Centred, its bottom 36 above the bottom of the work area (openbox
        # reserves nothing, so that is the screen).
        self.assertEqual(report["frame"], [SCREEN_W / 2 - width / 2, SCREEN_H - 36 - height, width, height])
        xid = report["xid"]

        self.probe.show("[null,null]")
        self.assertFalse(self.probe.report()["visible"])
        wait_for(lambda: not self.geometry(xid)["viewable"], "the panel to be unmapped")
        # Shown again in the same place, the same window.
        again = self.shown(lines_text(("Hello there", "你好"), None))
        self.assertEqual(again["xid"], xid)
        self.assertEqual(again["frame"], report["frame"])

    def test_window_states_and_never_active(self):
        report = self.shown(lines_text(("system words", None), ("microphone words", "translated")))
        xid = report["xid"]
        states, desktop = self.window_states(xid)
        for state in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(state, states)
        # On all workspaces: openbox says so with _NET_WM_DESKTOP rather than
        # the STICKY state, which it does not keep.
        self.assertTrue("_NET_WM_STATE_STICKY" in states or desktop == ALL_DESKTOPS, (states, desktop))
        self.assertEqual(self.active_window(), self.probe.main_window)

        # A click on the text: no focus, and the next update still lands
        # where it should (the window manager has handled the click by then).
        g = self.geometry(xid)
        self.run_x("xdotool", "mousemove", str(g["x"] + 60), str(g["y"] + 30), "click", "1")
        self.shown(lines_text(("after the click", None), None))
        self.assertEqual(self.active_window(), self.probe.main_window)

        # Another workspace: the main window goes, the panel stays.
        self.run_x("xdotool", "set_desktop", "1")
        wait_for(lambda: not self.geometry(self.probe.main_window)["viewable"], "the main window to leave")
        self.assertTrue(self.geometry(xid)["viewable"])
        self.run_x("xdotool", "set_desktop", "0")
        wait_for(lambda: self.geometry(self.probe.main_window)["viewable"], "the main window to come back")

    def test_drag_moves_and_next_update_keeps_bottom_left(self):
        report = self.shown(lines_text(("drag me", None), None))
        xid = report["xid"]
        start = self.geometry(xid)
        grab_x, grab_y = start["x"] + 200, start["y"] + 20
        self.run_x("xdotool", "mousemove", str(grab_x), str(grab_y), "mousedown", "1")
        # The window manager's move follows the pointer in steps.
        for step in range(1, 11):
            self.run_x("xdotool", "mousemove", str(grab_x - 15 * step), str(grab_y - 30 * step))
        wait_for(lambda: self.geometry(xid)["y"] <= start["y"] - 250, "the drag to move the panel")
        self.run_x("xdotool", "mouseup", "1")
        moved = wait_for(lambda: (lambda g: g if (g["x"], g["y"]) == (start["x"] - 150, start["y"] - 300) else None)(
            self.geometry(xid)), "the panel to follow the pointer")
        self.assertEqual(self.active_window(), self.probe.main_window)

        # Taller now: the bottom-left corner stays where the user left it.
        taller = self.shown(lines_text(("drag me", "拖我"), ("and the microphone", None)))
        after = self.geometry(xid)
        self.assertGreater(after["h"], moved["h"])
        self.assertEqual((after["x"], after["y"] + after["h"]), (moved["x"], moved["y"] + moved["h"]))
        self.assertEqual(after["h"], expected_height(taller["labels"]))

    def test_hidden_and_shown_again_where_the_user_dragged_it(self):
        report = self.shown(lines_text(("drag me, then hide me", None), None))
        xid = report["xid"]
        start = self.geometry(xid)
        grab_x, grab_y = start["x"] + 200, start["y"] + 20
        self.run_x("xdotool", "mousemove", str(grab_x), str(grab_y), "mousedown", "1")
        for step in range(1, 11):
            self.run_x("xdotool", "mousemove", str(grab_x + 10 * step), str(grab_y - 25 * step))
        wait_for(lambda: self.geometry(xid)["y"] <= start["y"] - 200, "the drag to move the panel")
        self.run_x("xdotool", "mouseup", "1")
        moved = wait_for(lambda: (lambda g: g if (g["x"], g["y"]) == (start["x"] + 100, start["y"] - 250) else None)(
            self.geometry(xid)), "the panel to follow the pointer")

        # Hidden with no update since the drag (the floating captions switched
        # off, say), then shown again: it comes back where the user left it.
        self.probe.show("[null,null]")
        self.assertFalse(self.probe.report()["visible"])
        wait_for(lambda: not self.geometry(xid)["viewable"], "the panel to be unmapped")
        self.shown(lines_text(("drag me, then hide me", None), None))
        after = self.geometry(xid)
        self.assertEqual((after["x"], after["y"], after["h"]), (moved["x"], moved["y"], moved["h"]))

    def test_long_text_ends_in_an_ellipsis_after_three_lines(self):
        long_text = " ".join(["a rather long caption that keeps going"] * 20)
        report = self.shown(lines_text((long_text, long_text), None))
        by_kind = {l["kind"]: l for l in report["labels"]}
        for kind in ("text", "translation"):
            self.assertEqual(by_kind[kind]["lines"], 3, kind)
            self.assertTrue(by_kind[kind]["ellipsized"], kind)
        short = self.shown(lines_text(("short", None), None))
        self.assertFalse(short["labels"][0]["ellipsized"])
        # Three lines of text are taller than one, and no taller than three.
        self.assertGreater(by_kind["text"]["height"], 2 * short["labels"][0]["height"])
        self.assertLessEqual(by_kind["text"]["height"], 3 * short["labels"][0]["height"] + 1)

    def test_screenshot_over_another_window(self):
        report = self.shown(lines_text(("VISIBLE CAPTION", "看得见"), None))
        x, y, w, h = (int(v) for v in report["frame"])
        # The panel lies over the main window, which is below it in the stack.
        main = self.geometry(self.probe.main_window)
        self.assertLess(main["y"], y)
        self.assertGreater(main["y"] + main["h"], y)
        pixels = self.painted(report, "the panel painted over the main window").all_pixels()

        def share(test):
            return sum(1 for p in pixels if test(p)) / len(pixels)

        # Mostly the dark background, some white text, some lane-coloured labels.
        self.assertGreater(share(lambda p: max(p) < 60), 0.5)
        self.assertGreater(share(lambda p: min(p) > 230), 0.002)
        self.assertGreater(share(lambda p: p[0] > 230 and p[1] > 180 and p[2] < 80), 0.0005)

    def test_each_label_in_its_colour(self):
        # Text in white; the source label and the translation in the lane's colour.
        lane_colours = {0: (255, 219, 38), 1: (255, 242, 184)}
        report = self.shown(lines_text(("System words", "系统的话"), ("Microphone words", "麦克风的话")))
        self.assertEqual(len(report["labels"]), 6)
        shot = self.painted(report, "the panel painted with its six labels")
        for label in report["labels"]:
            wanted = (255, 255, 255) if label["kind"] == "text" else lane_colours[label["lane"]]
            # The fullest-covered pixel of a glyph is the label's own colour;
            # anti-aliased edges only mix it with the dark background.
            brightest = max(shot.pixels(*label_box(report, label)), key=sum)
            self.assertTrue(all(abs(a - b) <= 20 for a, b in zip(brightest, wanted)),
                            "%s label of lane %d: brightest pixel %s, wanted %s"
                            % (label["kind"], label["lane"], brightest, wanted))

    def test_line_separators_and_controls_keep_three_lines(self):
        many = "\u2028".join(["a line of its own"] * 24)
        paragraphs = "\u2029".join(["a paragraph that wraps after a while"] * 12)
        breaks = "\u0085\u000b\u000c".join(["break"] * 60)
        huge_latin = "Latin words go on " * 60000      # about a million characters
        huge_chinese = "中文字幕一直在说" * 120000     # about a million characters
        cases = [
            ("line separators", many, 3, True),
            ("paragraph separators", paragraphs, 3, True),
            ("NEL, VT and FF", breaks, 3, True),
            ("a million Latin characters", huge_latin, 3, True),
            ("a million Chinese characters", huge_chinese, 3, True),
            ("NUL inside", "before\u0000after", 1, False),
        ]
        for name, text, lines, ellipsized in cases:
            with self.subTest(name):
                report = self.shown(lines_text((text, text), None))
                for label in report["labels"]:
                    if label["kind"] == "source":
                        continue
                    self.assertEqual(label["lines"], lines, label["kind"])
                    self.assertEqual(label["ellipsized"], ellipsized, label["kind"])
                    self.assertFalse(any(ord(c) < 32 or c in "\u0085\u2028\u2029" for c in label["text"]),
                                     label["kind"])
                if name == "NUL inside":
                    self.assertEqual(report["labels"][0]["text"], "beforeafter")
                # What Pango laid out is what shows: the labels painted.
                self.painted(report, "the panel painted: " + name)

    # Stacking beside a full-screen window

    def stacking(self):
        out = self.run_x("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        return [int(w.strip().rstrip(","), 16) for w in out.split("#", 1)[-1].split(",") if w.strip()]

    def above(self, upper, lower):
        order = self.stacking()
        return upper in order and lower in order and order.index(upper) > order.index(lower)

    def transient_for(self, xid):
        out = self.run_x("xprop", "-id", str(xid), "WM_TRANSIENT_FOR")
        return int(out.split("#")[-1].strip(), 16) if "#" in out else None

    def full_screen_window(self):
        """Another client's window, made full-screen and active."""
        proc = subprocess.Popen(["xmessage", "-title", "Full screen", "a full-screen window"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            proc.kill()
            proc.wait()
        self.addCleanup(stop)

        def find():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Full screen$"], env=self.env,
                                 capture_output=True, text=True).stdout.split()
            return int(out[0]) if out else None
        xid = wait_for(find, "the full-screen window to map")
        self.run_x("wmctrl", "-i", "-r", str(xid), "-b", "add,fullscreen")
        self.run_x("wmctrl", "-i", "-a", str(xid))
        wait_for(lambda: self.geometry(xid)["w"] == SCREEN_W and self.geometry(xid)["h"] == SCREEN_H,
                 "the window to fill the screen")
        wait_for(lambda: self.active_window() == xid, "the full-screen window to be active")
        return xid

    def assert_visible_above(self, report, full_screen, what):
        xid = report["xid"]
        wait_for(lambda: self.above(xid, full_screen), what + ": the panel above the full-screen window")
        # Its pixels on screen, not the full-screen window's light ones.
        self.painted(report, what + ": the panel painted over the full-screen window")
        self.assertEqual(self.active_window(), full_screen, "the panel took the focus")

    def test_stays_above_a_focused_full_screen_window(self):
        first = self.shown(lines_text(("before the full-screen window", None), None))
        panel = first["xid"]
        full_screen = self.full_screen_window()
        # An update while it has the focus.
        report = self.shown(lines_text(("beside a full-screen window", "全屏旁边"), None))
        self.assert_visible_above(report, full_screen, "after an update")
        states, desktop = self.window_states(panel)
        self.assertIn("_NET_WM_STATE_ABOVE", states)
        self.assertTrue("_NET_WM_STATE_STICKY" in states or desktop == ALL_DESKTOPS, (states, desktop))

        # Another window active: no longer tied to the full-screen one, and
        # still above the main window.
        self.run_x("wmctrl", "-i", "-a", str(self.probe.main_window))
        wait_for(lambda: self.active_window() == self.probe.main_window, "the main window to be active")
        wait_for(lambda: self.transient_for(panel) is None, "the panel to let go of the full-screen window")
        wait_for(lambda: self.above(panel, self.probe.main_window), "the panel above the main window")

        # The full-screen window focused again: above it at once, no update needed.
        self.run_x("wmctrl", "-i", "-a", str(full_screen))
        wait_for(lambda: self.active_window() == full_screen, "the full-screen window to be active again")
        self.assert_visible_above(report, full_screen, "focused again")

    # Corners without and with a compositing manager

    def corners_show_what_is_under(self, report, what):
        """The panel's corner pixels show the main window under it, not black;
        just inside the rounding the panel's background shows."""
        x, y, w, h = (int(v) for v in report["frame"])
        under = self.screenshot(x - 3, y, 1, 1).pixel(0, 0)  # main window, beside the panel
        self.assertGreater(min(under), 150, "the main window's background")

        def corners_clear(shot):
            corners = [shot.pixel(0, 0), shot.pixel(w - 1, 0), shot.pixel(0, h - 1), shot.pixel(w - 1, h - 1)]
            return all(min(c) > 100 for c in corners)
        shot = self.painted(report, what, corners_clear)
        self.assertLess(max(shot.pixel(16, 16)), 60)

    def test_rounded_corners_without_a_compositor(self):
        report = self.shown(lines_text(("rounded corners", None), None))
        self.assertFalse(report["composited"])
        self.corners_show_what_is_under(report, "the corners to show the main window")

    def test_rounded_corners_with_a_compositor_and_after_it_goes(self):
        compositor = subprocess.Popen(["xcompmgr"], env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if compositor.poll() is None:
                compositor.terminate()
                compositor.wait(TIMEOUT)
        self.addCleanup(stop)
        self.shown(lines_text(("composited", None), None))
        wait_for(lambda: self.probe.report()["composited"], "the panel to see the compositing manager")
        report = self.shown(lines_text(("composited corners", None), None))
        self.corners_show_what_is_under(report, "composited corners to show the main window")

        stop()
        wait_for(lambda: not self.probe.report()["composited"], "the panel to see the compositor go")
        self.corners_show_what_is_under(report, "the corners once the compositor has gone")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
