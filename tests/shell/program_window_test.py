"""The program's own main window on a private X display: geometry, title,
icon, a painted page, automation only on request, closing, and no display."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

from shell_harness import XDisplay, WebDriver, wait_until
from webdriver import WebDriverError

PROGRAM = os.environ.get("SONALINE_PROGRAM", "")
BUILD_DIR = os.environ.get("SONALINE_BUILD_DIR", "")


def x(env, *args):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=30).stdout


def window_size(env, window):
    out = x(env, "xwininfo", "-id", window)
    return int(re.search(r"Width: (\d+)", out).group(1)), int(re.search(r"Height: (\d+)", out).group(1))


def colours_in(png_path):
    # Number of distinct colours in the picture; a blank window has one.
    out = subprocess.run(["convert", png_path, "-format", "%k", "info:"], capture_output=True, text=True,
                         timeout=30).stdout
    return int(out.strip() or 0)


class Program:
    """The program started directly (not through WebDriver), stopped however the test ends."""

    def __init__(self, env):
        self.proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.communicate()
        return False


class MainWindow(unittest.TestCase):
    def setUp(self):
        # A display of its own per test, so no window of another test is found.
        self.scratch = tempfile.TemporaryDirectory(prefix="program-window-")
        self.addCleanup(self.scratch.cleanup)
        self.display = XDisplay().__enter__()
        self.addCleanup(self.display.close)
        self.env = dict(self.display.env, XDG_DATA_HOME=os.path.join(self.scratch.name, "data"))

    def test_window_opens_with_its_configuration_and_closes_with_status_0(self):
        env = self.env
        with Program(env) as program:
            def find():
                if program.proc.poll() is not None:
                    raise AssertionError(f"the program ended: {program.proc.communicate()}")
                ids = x(env, "xdotool", "search", "--onlyvisible", "--name", "^Sonaline$").split()
                return ids[0] if ids else None
            window = wait_until(find, what="the main window")

            self.assertEqual(window_size(env, window), (940, 600))
            props = x(env, "xprop", "-id", window, "WM_NAME", "WM_CLASS", "_NET_WM_PID", "_NET_WM_ICON")
            self.assertIn('WM_NAME(STRING) = "Sonaline"', props)
            self.assertIn('"com.auralyne.desktop"', props)
            # The process started is the one showing the window (the desktop
            # executable replaces it), under the name it was started by.
            self.assertIn(f"_NET_WM_PID(CARDINAL) = {program.proc.pid}\n", props)
            with open(f"/proc/{program.proc.pid}/comm") as f:
                self.assertEqual(f.read(), "sonaline\n")
            icon_sizes = set(re.findall(r"Icon \((\d+) x \d+\)", props))
            self.assertTrue({"16", "32", "48", "64", "128"} <= icon_sizes, icon_sizes)

            # The page gets painted: the window is no longer one flat colour.
            shot = os.path.join(self.scratch.name, "window.png")

            def painted():
                subprocess.run(["import", "-window", window, shot], env=env, capture_output=True, timeout=30)
                return os.path.exists(shot) and colours_in(shot) > 2
            wait_until(painted, 60, what="a painted page")

            # Asked to shrink below the minimum, it stops at 650 x 390.
            x(env, "xdotool", "windowsize", window, "300", "200")
            wait_until(lambda: window_size(env, window) != (940, 600), what="the window to be resized")
            width, height = window_size(env, window)
            self.assertGreaterEqual(width, 650)
            self.assertGreaterEqual(height, 390)

            x(env, "xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4")
            # The sanitizer build's exit (leak check over WebKit's heap) is slow on a loaded machine.
            self.assertEqual(program.proc.wait(120), 0)

    def test_webdriver_takes_the_window_only_when_asked(self):
        # WebKit's snapshots hang after the first load with the DMA-BUF renderer
        # turned off, so this session keeps it.
        with WebDriver(env=dict(self.env, SONALINE_ALLOW_AUTOMATION="1", WEBKIT_DISABLE_DMABUF_RENDERER="0")) as driver:
            with driver.session(PROGRAM) as session:
                self.assertEqual(session.title(), "Sonaline")
                self.assertEqual(session.url(), "sonaline://localhost/index.html")
                rect = session.window_rect()
                self.assertEqual((rect["width"], rect["height"]), (940, 600))
                answer = session.execute_async("""
                    const done = arguments[0];
                    Promise.allSettled([window.sonaline.invoke("inputs", {}), window.sonaline.invoke("nope", {})])
                      .then((r) => done(r.map((x) => x.value ?? x.reason)));
                """)
                self.assertEqual(answer, ["[]", "Command nope not found"])
                # The page paints after its answers come back: wait for a picture with content.
                shot = os.path.join(self.scratch.name, "page.png")

                def painted():
                    with open(shot, "wb") as f:
                        f.write(session.screenshot())
                    return colours_in(shot) > 2
                wait_until(painted, 60, what="a painted page in the WebDriver screenshot")
        env = dict(self.env)
        env.pop("SONALINE_ALLOW_AUTOMATION", None)
        with WebDriver(env=env) as driver:
            # Without the variable the program never offers the window: no session
            # within a bound far above the few seconds one takes when allowed.
            with self.assertRaises((WebDriverError, OSError)):
                driver.session(PROGRAM, timeout=20).delete()


class WithoutDisplay(unittest.TestCase):
    def test_no_display_exits_101_with_the_runtime_error(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["GDK_BACKEND"] = "x11"
        done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertRegex(done.stderr, r"(?m)^desktop runtime: \S")
        self.assertEqual(done.stdout, "")


    def test_a_display_that_never_answers_exits_101_with_the_runtime_error(self):
        # A listening socket that is never read: connections complete, no answer comes.
        with socket.socket() as server:
            for port in range(6100, 6400):
                try:
                    server.bind(("127.0.0.1", port))
                    break
                except OSError:
                    continue
            else:
                self.skipTest("no free port for a display")
            server.listen(16)
            display = f"127.0.0.1:{port - 6000}"
            env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
            env.update(DISPLAY=display, GDK_BACKEND="x11")
            done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertIn(f"desktop runtime: the display {display} did not answer within 10 seconds\n", done.stderr)
        self.assertEqual(done.stdout, "")


class DesktopFiles(unittest.TestCase):
    def test_the_build_writes_the_desktop_entry_and_icon_beside_bin(self):
        entry = os.path.join(BUILD_DIR, "share", "applications", "com.auralyne.desktop.desktop")
        icon = os.path.join(BUILD_DIR, "share", "icons", "hicolor", "512x512", "apps", "com.auralyne.desktop.png")
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Name=Sonaline\n", text)
        self.assertIn("Icon=com.auralyne.desktop\n", text)
        self.assertIn(f"Exec={os.path.join(BUILD_DIR, 'bin', 'sonaline')}\n", text)
        size = subprocess.run(["identify", "-format", "%w %h %[channels]", icon], capture_output=True, text=True,
                              timeout=30).stdout
        self.assertTrue(size.startswith("512 512 srgba"), size)


if __name__ == "__main__":
    unittest.main()
