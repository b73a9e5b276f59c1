"""The real program on a private desktop, for the end-to-end test and the
program benchmark.

    with DesktopSession(program, speech_model, translator_dir, runtime) as app:
    (speech_model None: a layout without "ggml-small.bin")
        app.press("Start"); app.pulse.play(wav); app.bubbles("system")

It lays out a private copy of the installed program (bin/, with the program
and the desktop executable it runs, beside Resources/models/, holding the
given models), starts Xvfb with openbox, a private PulseAudio server and
WebKitWebDriver, and opens a WebDriver session whose browser is the program. The program runs under a small wrapper that
records its exit status and its standard error and marks its environment, so
that every process it leaves behind can be found. Everything is stopped
however the block ends.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from pulse import PulseServer
from webdriver import WebDriver, WebDriverError
from xdisplay import XDisplay

MAIN_TITLE = "Sonaline"
PANEL_TITLE = "Sonaline CC"
MODEL_FILES = ("tokenizer.json", "encoder_model_quantized.onnx", "decoder_model_quantized.onnx")
MIC_RATE = 48000
# Beside the program in bin/, which executes it for the desktop mode.
DESKTOP_EXECUTABLE = "sonaline-desktop"


class StepFailed(Exception):
    def __init__(self, app, what):
        super().__init__(app.describe_failure(what))


def report(run, args):
    """Runs one end-to-end scenario and prints the plain closing line; the
    process status: 0 passed, 1 failed."""
    try:
        run(args)
    except (StepFailed, RuntimeError) as failure:
        print(failure, file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    return 0


def wait_for(probe, app, timeout, accept, interval=0.1, quiet=False):
    """Polls probe() until accept(value); returns the value. On time-out
    raises StepFailed naming the last value, unless quiet (then returns it)."""
    deadline = time.monotonic() + timeout
    value = None
    while True:
        try:
            value = probe()
        except (WebDriverError, OSError, subprocess.SubprocessError) as error:
            value = error
        if not isinstance(value, Exception) and accept(value):
            return value
        if time.monotonic() > deadline:
            if quiet:
                return value
            raise StepFailed(app, "timed out after %ss; last seen: %r" % (timeout, value))
        time.sleep(interval)


class DesktopSession:
    MIC_DESCRIPTION = "Pipe Microphone"

    def __init__(self, program, speech_model, translator_dir, runtime):
        self.program = program
        self.speech_model = speech_model
        self.translator_dir = translator_dir
        self.runtime = runtime
        self.step = "start-up"
        self.dir = None
        self.display = None
        self.pulse = None
        self.driver = None
        self.page = None
        self.marker = "sonaline-e2e-" + uuid.uuid4().hex

    @staticmethod
    def add_arguments(parser):
        """The command-line options that name the program and its models."""
        parser.add_argument("--program", required=True)
        parser.add_argument("--speech-model", required=True)
        parser.add_argument("--translator", required=True, help="directory of the translation model")
        parser.add_argument("--runtime", required=True, help="the ONNX Runtime library")

    @classmethod
    def from_arguments(cls, args):
        return cls(args.program, args.speech_model, args.translator, args.runtime)

    # -- set-up and tear-down ------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except StepFailed:
            self.close()
            raise
        except BaseException as error:
            message = self.describe_failure("could not start: %s" % error)
            self.close()
            raise RuntimeError(message) from error
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _layout(self):
        app = os.path.join(self.dir, "app")
        models = os.path.join(app, "Resources", "models")
        os.makedirs(os.path.join(app, "bin"))
        os.makedirs(models)
        # Copies, not links: the program finds its resources next to its own
        # path, and the desktop executable it hands the desktop mode to beside it.
        self.binary = os.path.join(app, "bin", "sonaline")
        shutil.copy2(self.program, self.binary)
        shutil.copy2(os.path.join(os.path.dirname(self.program), DESKTOP_EXECUTABLE),
                     os.path.join(app, "bin", DESKTOP_EXECUTABLE))
        # No speech model leaves the layout as a first run whose fetch failed.
        if self.speech_model is not None:
            os.symlink(os.path.abspath(self.speech_model), os.path.join(models, "ggml-small.bin"))
        os.symlink(os.path.abspath(self.runtime), os.path.join(models, "libonnxruntime.so"))
        for name in MODEL_FILES:
            os.symlink(os.path.abspath(os.path.join(self.translator_dir, name)), os.path.join(models, name))
        self.stdout_path = os.path.join(self.dir, "program.stdout")
        self.stderr_path = os.path.join(self.dir, "program.stderr")
        self.status_path = os.path.join(self.dir, "program.status")
        self.wrapper = os.path.join(self.dir, "sonaline-under-test")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "SONALINE_TEST_MARK=%s; export SONALINE_TEST_MARK\n"
                    "%s \"$@\" >>%s 2>>%s\n"
                    "echo $? >%s.new && mv %s.new %s\n"
                    % (self.marker, shlex.quote(self.binary), shlex.quote(self.stdout_path), shlex.quote(self.stderr_path),
                       shlex.quote(self.status_path), shlex.quote(self.status_path),
                       shlex.quote(self.status_path)))
        os.chmod(self.wrapper, 0o755)

    def _start(self):
        self.dir = tempfile.mkdtemp(prefix="sonaline-desktop-")
        self._layout()
        self.display = XDisplay().__enter__()
        self.pulse = PulseServer().__enter__()
        env = dict(self.display.env)
        for key in ("HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                    "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG"):
            env[key] = self.pulse.env[key]
        env["XDG_DATA_HOME"] = os.path.join(self.dir, "data")
        env["XDG_CACHE_HOME"] = os.path.join(self.dir, "cache")
        env["SONALINE_ALLOW_AUTOMATION"] = "1"
        self.env = env
        self.driver = WebDriver(env=env).__enter__()
        self.page = self.driver.session(self.wrapper)
        self.page.set_script_timeout(60)
        wait_for(lambda: self.page.execute("return document.readyState"), self, 60,
                 lambda state: state == "complete")

    def close(self):
        if self.page is not None:
            self.page.delete()
            self.page = None
        for part in ("driver", "pulse", "display"):
            server = getattr(self, part)
            if server is not None:
                try:
                    server.close()
                except Exception:
                    pass
                setattr(self, part, None)
        self._kill_leftovers()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    @property
    def step(self):
        return self._step

    @step.setter
    def step(self, name):
        # Printed as it begins, so a run's log shows how far it came.
        self._step = name
        print("step " + name, flush=True)

    # -- what the page shows ---------------------------------------------------
    def js(self, script, *args):
        return self.page.execute(script, *args)

    def option_labels(self, list_name):
        return self.js("const s = document.querySelector(`select[aria-label=\"${arguments[0]}\"]`);"
                       "return s ? [...s.options].map(o => o.textContent) : [];", list_name)

    def button_text(self):
        return self.js("return [...document.querySelectorAll('button')].map(b => b.textContent.trim())"
                       ".find(t => t === 'Start' || t === 'Stop') || '';")

    def press(self, label):
        buttons = self.page.find_all("xpath", "//button[normalize-space()='%s']" % label)
        if not buttons:
            raise StepFailed(self, "no button reads %r" % label)
        buttons[0].click()

    def choose(self, list_name, value):
        """Picks an option of one of the page's selection lists, as a user's click would."""
        self.js("const s = document.querySelector(`select[aria-label=\"${arguments[0]}\"]`);"
                "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[1]);"
                "s.dispatchEvent(new Event('change', {bubbles: true}));", list_name, value)

    def press_cc(self):
        self.page.find("css selector", 'button[aria-label="Show floating captions"]').click()

    def picker_label(self, list_name):
        """What the label over one of the page's selection lists reads."""
        return self.js("const s = document.querySelector(`select[aria-label=\"${arguments[0]}\"]`);"
                       "return s ? s.parentElement.querySelector('.current').textContent : '';", list_name)

    def dialog_open(self):
        return self.js("const d = document.querySelector('dialog'); return !!(d && d.open);")

    def key(self, name):
        """A real key press on the main window, through the X server."""
        self._x("xdotool", "windowactivate", "--sync", str(self.main_window()))
        self._x("xdotool", "key", "--clearmodifiers", name)

    def bubbles(self, source):
        return self.js(
            "const feed = document.querySelector('.feed');"
            "const middle = feed ? feed.getBoundingClientRect().left + feed.clientWidth / 2 : 0;"
            "return [...document.querySelectorAll('article.' + arguments[0])].map(a => {"
            "  const r = a.getBoundingClientRect();"
            "  const t = a.querySelector('.translation');"
            "  return {text: (a.querySelector('.text') || a).textContent,"
            "          translation: t ? t.textContent : '',"
            "          final: a.getAttribute('aria-busy') !== 'true',"
            "          label: a.getAttribute('aria-label'),"
            "          right: r.left > middle - 1 || (r.right > middle && r.left > feed.getBoundingClientRect().left + 30)};"
            "});", source)

    def status(self, source):
        return self.js("const s = document.querySelector(`section.${arguments[0]} [role=\"status\"]`);"
                       "return s ? s.textContent : '';", source)

    def page_text(self):
        try:
            return self.js("return document.body ? document.body.innerText : ''")
        except Exception as error:  # the page may be gone
            return "(page not readable: %s)" % error

    def close_window(self):
        # As a user does: the window manager's close.
        subprocess.run(["wmctrl", "-F", "-c", MAIN_TITLE], env=self.env, check=True, timeout=60)

    def close_and_check_clean_exit(self):
        """Closes the window; the program must exit 0 and leave nothing running."""
        self.close_window()
        status = wait_for(self.exit_status, self, 60, lambda s: s is not None)
        if status != 0:
            raise StepFailed(self, "the program exited with status %d" % status)
        left = wait_for(self.leftover_processes, self, 60, lambda procs: not procs, quiet=True)
        if left:
            raise StepFailed(self, "processes left behind: %s" % left)

    # -- the program's processes ------------------------------------------------
    def exit_status(self):
        try:
            with open(self.status_path) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def processes(self):
        """Pids of the program and every process it started (they carry the mark)."""
        found = []
        needle = ("SONALINE_TEST_MARK=" + self.marker).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def leftover_processes(self):
        left = []
        for pid in self.processes():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state != "Z":
                left.append("%d %s" % (pid, cmd))
        return left

    def _kill_leftovers(self):
        for pid in self.processes() if self.marker else []:
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def page_problems(self):
        """What went wrong on the page: content the policy blocked, uncaught
        errors, unhandled rejections (recorded by the program under automation)."""
        return self.js("return window.__sonalineProblems ? [...window.__sonalineProblems] : ['no record']")

    def program_stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # -- windows on the display --------------------------------------------------
    def _x(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True, timeout=60).stdout

    def _window_by_title(self, title):
        for wid in self._x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title).split():
            return int(wid)
        return None

    def panel_window(self):
        return self._window_by_title(PANEL_TITLE)

    def main_window(self):
        return self._window_by_title(MAIN_TITLE)

    def window_state(self, wid):
        return self._x("xprop", "-id", str(wid), "_NET_WM_STATE")

    def stacked_above(self, upper, lower):
        """True when `upper` is above `lower` in the window manager's stacking order."""
        if upper is None or lower is None:
            return False
        out = self._x("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        order = [int(w.strip().rstrip(","), 16) for w in out.split("#", 1)[-1].split(",") if w.strip()]
        frames = {w: i for i, w in enumerate(order)}
        return upper in frames and lower in frames and frames[upper] > frames[lower]

    def window_screenshot(self, wid):
        return subprocess.run(["import", "-window", str(wid), "png:-"], env=self.env,
                              capture_output=True, timeout=60, check=True).stdout

    @staticmethod
    def image_has_content(png):
        if not png:
            return False
        out = subprocess.run(["convert", "png:-", "-colorspace", "gray", "-format",
                              "%[fx:standard_deviation]", "info:"], input=png,
                             capture_output=True, timeout=60).stdout
        try:
            return float(out.strip() or 0) > 0.02
        except ValueError:
            return False

    # -- the microphone ------------------------------------------------------------
    def feed_mic(self, wav, trailing_silence=1.5):
        raw = subprocess.run(["sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-L",
                              "-r", str(MIC_RATE), "-c", "1", "-", "pad", "0.2", str(trailing_silence)],
                             capture_output=True, check=True, timeout=30).stdout
        # A microphone delivers in real time; the pipe source takes whatever
        # is written at once, so pace the writes.
        chunk = MIC_RATE // 50 * 4
        start = time.monotonic()
        for n, offset in enumerate(range(0, len(raw), chunk)):
            self.pulse.write_mic(raw[offset:offset + chunk])
            delay = start + (n + 1) / 50 - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    # -- failure reports -------------------------------------------------------------
    def describe_failure(self, what):
        lines = ["step %s failed: %s" % (self.step, what)]
        if self.page is not None:
            lines.append("the page showed:\n" + str(self.page_text()))
        stderr = self.program_stderr() if self.dir else ""
        lines.append("the program's standard error:\n" + (stderr or "(nothing)"))
        return "\n".join(lines)
