"""A private X display for tests: Xvfb on a free display number, optionally
with a window manager, stopped however the test ends.

    with XDisplay() as d:          # d.env holds DISPLAY and the GTK settings
        subprocess.run(cmd, env=d.env)
"""
import os
import shutil
import subprocess
import time

from processes import Server, die_with_parent, stop_group

# GTK and WebKitGTK on a display without a GPU: X11 only, software rendering,
# no accessibility bus.
GUI_ENV = {
    "GDK_BACKEND": "x11",
    "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
    "LIBGL_ALWAYS_SOFTWARE": "1",
    "NO_AT_BRIDGE": "1",
}


class XDisplay(Server):
    def __init__(self, window_manager=True, size="1280x800x24", start_timeout=60.0):
        self.window_manager = window_manager
        self.size = size
        self.start_timeout = start_timeout
        self.xvfb = None
        self.wm = None
        self.display = None
        self.env = None

    def _start(self):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise RuntimeError("Xvfb is not installed")
        read_fd, write_fd = os.pipe()
        # -displayfd picks a free display number and writes it when ready.
        self.xvfb = subprocess.Popen(
            [xvfb, "-displayfd", str(write_fd), "-screen", "0", self.size,
             "-noreset", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + self.start_timeout
        with os.fdopen(read_fd, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.xvfb.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = pipe.read(16)
                if not chunk:
                    raise RuntimeError("Xvfb closed its display pipe without a number")
                number += chunk
        self.display = ":" + number.decode().strip()
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(GUI_ENV)
        env["DISPLAY"] = self.display
        self.env = env
        if self.window_manager:
            self._start_window_manager()

    def _start_window_manager(self):
        openbox = shutil.which("openbox")
        if not openbox:
            raise RuntimeError("openbox is not installed")
        self.wm = subprocess.Popen(
            [openbox, "--sm-disable"], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)
        # Ready once the root window names its window manager.
        deadline = time.monotonic() + self.start_timeout
        while True:
            out = subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                capture_output=True, text=True).stdout
            if "window id" in out:
                return
            if self.wm.poll() is not None:
                raise RuntimeError("openbox ended at start")
            if time.monotonic() > deadline:
                raise RuntimeError("openbox did not take the display")
            time.sleep(0.05)

    def close(self):
        stop_group(self.wm)
        self.wm = None
        stop_group(self.xvfb)
        self.xvfb = None
