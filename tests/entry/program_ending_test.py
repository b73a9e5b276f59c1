"""The real program ended in every way a desktop ends it while it downloads
the translation model: the end signals, the window's close, the display
going away and SIGKILL. The download runs against a local mirror reached
through https_proxy (the program's mirror URLs are fixed), stalled after its
first bytes so that curl is busy in the middle of the file."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))

from processes import Server, die_with_parent, stop_group, wait_until  # noqa: E402
from webdriver import WebDriver  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

PROGRAM = os.environ.get("SONALINE_PROGRAM", "")
MIRROR_SERVER = os.path.join(HERE, "..", "models", "mirror_server.py")
MODELS = os.path.join("com.auralyne.desktop", "models")
LOST_LINE = "desktop runtime: the display connection was lost"

START_DOWNLOAD = """
const progress = new window.sonaline.Channel();
progress.onmessage = () => {};
window.sonaline.invoke("download", { progress });
return null;
"""


def process_state(pid):
    """(state, ppid, name) from /proc, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    state, ppid = text[text.rindex(")") + 2:].split()[:2]
    return state, int(ppid), name


def running(pid):
    state = process_state(pid)
    return state is not None and state[0] not in "ZX"


def curl_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            state = process_state(entry)
            if state and state[1] == pid and state[2] == "curl":
                found.append(int(entry))
    return found


class ProxyMirror(Server):
    """The model mirror as an HTTPS proxy for the program's fixed mirror hosts;
    each request gets its headers and the first 50,000 bytes, then nothing."""

    def __init__(self, work):
        self.work = work
        self.proc = None

    def _start(self):
        self.cert = os.path.join(self.work, "cert.pem")
        key = os.path.join(self.work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=mirror",
                        "-addext", "subjectAltName=DNS:www.modelscope.cn,DNS:huggingface.co",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True, timeout=60)
        root = os.path.join(self.work, "served")
        served = os.path.join(root, "Xenova", "opus-mt-zh-en", "resolve", "master")
        os.makedirs(served)
        with open(os.path.join(served, "tokenizer.json"), "wb") as f:
            f.write(b"{" * 100_000)
        rules = os.path.join(self.work, "rules.json")
        with open(rules, "w") as f:
            f.write('{"/models/*": {"mode": "stall", "after": 50000}}')
        self.log = os.path.join(self.work, "requests.log")
        self.proc = subprocess.Popen([sys.executable, MIRROR_SERVER, "--root", root, "--rules", rules, "--log",
                                      self.log, "--cert", self.cert, "--key", key, "--proxy"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=die_with_parent)
        self.port = int(self.proc.stdout.readline() or 0)
        if not self.port:
            raise RuntimeError("the mirror did not start")

    def close(self):
        proc, self.proc = self.proc, None
        stop_group(proc)
        if proc is not None:
            proc.stdout.close()


class RunningProgram:
    """The program on its own display under WebDriver, through a wrapper that
    records its pid, standard error and exit status, with a download under way."""

    def __init__(self, test, data_home, ignored=""):
        """`ignored`: signal names the program starts with ignored, as nohup does."""
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="program-ending-")
        test.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.display = XDisplay().__enter__()
        test.addCleanup(self.display.close)
        self.mirror = ProxyMirror(self.dir).__enter__()
        test.addCleanup(self.mirror.close)
        self.pid_path = os.path.join(self.dir, "pid")
        self.status_path = os.path.join(self.dir, "status")
        self.stderr_path = os.path.join(self.dir, "stderr")
        wrapper = os.path.join(self.dir, "sonaline-under-test")
        q = shlex.quote
        with open(wrapper, "w") as f:
            # In the foreground, so that no signal starts out ignored; the
            # inner shell records its pid and becomes the program.
            ignore = f'trap "" {ignored}; ' if ignored else ""
            f.write("#!/bin/sh\n"
                    f"/bin/sh -c '{ignore}"
                    "echo $$ >\"$0\".new && mv \"$0\".new \"$0\" && exec \"$@\"' "
                    f"{q(self.pid_path)} "
                    f"{q(PROGRAM)} \"$@\" 2>{q(self.stderr_path)}\n"
                    f"echo $? >{q(self.status_path)}.new && mv {q(self.status_path)}.new {q(self.status_path)}\n")
        os.chmod(wrapper, 0o755)
        env = {k: v for k, v in self.display.env.items()
               if k.lower() not in ("no_proxy", "http_proxy", "https_proxy", "all_proxy")}
        env.update({
            "XDG_DATA_HOME": data_home,
            "SONALINE_ALLOW_AUTOMATION": "1",
            "https_proxy": f"http://127.0.0.1:{self.mirror.port}",
            "CURL_CA_BUNDLE": self.mirror.cert,
        })
        self.driver = WebDriver(env=env).__enter__()
        test.addCleanup(self.driver.close)
        self.session = self.driver.session(wrapper)
        self.pid = int(wait_until(lambda: self._read(self.pid_path), 30, what="the program's pid"))
        test.addCleanup(self._kill)
        self.staging = os.path.join(data_home, MODELS, f"opus-mt-zh-en.part-{self.pid}")

    def _read(self, path):
        try:
            with open(path) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def _kill(self):
        if running(self.pid):
            os.kill(self.pid, signal.SIGKILL)

    def signals(self, kind):
        """The set of signal numbers in one mask of /proc/<pid>/status ("SigIgn", "SigCgt")."""
        with open(f"/proc/{self.pid}/status") as f:
            mask = int(re.search(rf"^{kind}:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
        return {n for n in range(1, 65) if mask >> (n - 1) & 1}

    def start_download(self):
        """Starts the download and returns the curl child busy on its first file."""
        self.session.execute(START_DOWNLOAD)
        partial = os.path.join(self.staging, "tokenizer.json")
        # curl's output is buffered: some of the bytes reach the file.
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 60,
                   what="curl in the middle of the first file")
        children = curl_children(self.pid)
        self.test.assertEqual(len(children), 1, children)
        return children[0]

    def status(self, timeout=60):
        return int(wait_until(lambda: self._read(self.status_path), timeout, what="the program's end"))

    def stderr(self):
        return self._read(self.stderr_path) or ""


@unittest.skipUnless(PROGRAM, "SONALINE_PROGRAM names the program")
class EndingDuringADownload(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="program-ending-data-")
        self.addCleanup(scratch.cleanup)
        self.data_home = scratch.name

    def assert_download_cleaned_up(self, program, curl):
        # Reaped by the program itself before it ended: not even a zombie is left.
        self.assertIsNone(process_state(curl), "the curl child is left")
        self.assertFalse(os.path.exists(program.staging), "the staging directory is left")

    def test_end_signals_close_the_window_cancel_the_download_and_exit_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                program = RunningProgram(self, self.data_home)
                curl = program.start_download()
                os.kill(program.pid, sig)
                self.assertEqual(program.status(), 0, program.stderr())
                self.assert_download_cleaned_up(program, curl)
                self.assertNotIn(LOST_LINE, program.stderr())

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As under nohup: the hang-up is no end; the others still are.
        program = RunningProgram(self, self.data_home, ignored="HUP")
        self.session_ready(program)
        self.assertIn(signal.SIGHUP, program.signals("SigIgn"))
        self.assertTrue({signal.SIGTERM, signal.SIGINT} <= program.signals("SigCgt"))

    def session_ready(self, program):
        wait_until(lambda: program.session.execute("return document.readyState") == "complete", 30,
                   what="the page")

    def test_closing_the_window_cancels_the_download_and_exits_0(self):
        program = RunningProgram(self, self.data_home)
        curl = program.start_download()
        # As the window's close button does: the window manager asks it to close.
        subprocess.run(["wmctrl", "-F", "-c", "Sonaline"], env=program.display.env, check=True, timeout=30)
        self.assertEqual(program.status(), 0, program.stderr())
        self.assert_download_cleaned_up(program, curl)

    def test_losing_the_display_cleans_up_and_exits_1_with_one_line(self):
        program = RunningProgram(self, self.data_home)
        curl = program.start_download()
        program.display.close()
        self.assertEqual(program.status(), 1, program.stderr())
        self.assert_download_cleaned_up(program, curl)
        lines = program.stderr().splitlines()
        self.assertEqual(lines.count(LOST_LINE), 1, lines)

    def test_sigkill_takes_curl_along_and_the_next_download_removes_the_staging(self):
        program = RunningProgram(self, self.data_home)
        curl = program.start_download()
        os.kill(program.pid, signal.SIGKILL)
        self.assertEqual(program.status(), 128 + signal.SIGKILL)
        wait_until(lambda: not running(curl), 30, what="the curl child to end with the program")
        self.assertTrue(os.path.isdir(program.staging), "nothing could remove it yet")

        # The next run's download removes what the killed one left, and keeps its own.
        again = RunningProgram(self, self.data_home)
        again.start_download()
        self.assertFalse(os.path.exists(program.staging))
        self.assertTrue(os.path.isdir(again.staging))
        models = os.listdir(os.path.join(self.data_home, MODELS))
        self.assertEqual(models, [os.path.basename(again.staging)])


if __name__ == "__main__":
    unittest.main()
