"""Runs an application on the shell in a private X display under WebDriver,
and reads what the test application records."""
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))

from processes import wait_until  # noqa: E402
from webdriver import WebDriver  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

# Calls window.sonaline.invoke and reports how the promise settled.
INVOKE = """
const [command, args, done] = arguments;
window.sonaline.invoke(command, args).then(
  (value) => done({ ok: true, value }),
  (value) => done({ ok: false, value }));
"""


class ShellApp:
    """The binary in a WebDriver session on its own display; its records
    (SHELL_TEST_RECORD) and data directory live in a scratch folder."""

    def __init__(self, binary, extra_env=None, window_manager=True):
        self.binary = binary
        self.extra_env = extra_env or {}
        self.window_manager = window_manager

    def __enter__(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="shell-test-")
        self.dir = self._scratch.name
        self.record_path = os.path.join(self.dir, "record.txt")
        self._display = XDisplay(window_manager=self.window_manager)
        try:
            self._display.__enter__()
            env = dict(self._display.env)
            env.update({
                "SHELL_TEST_RECORD": self.record_path,
                "XDG_DATA_HOME": os.path.join(self.dir, "data"),
                "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
                "SONALINE_ALLOW_AUTOMATION": "1",
            })
            env.update(self.extra_env)
            self.env = env
            self._driver = WebDriver(env=env)
            self._driver.__enter__()
            self.session = self._driver.session(self.binary)
            self.session.set_script_timeout(60)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        session = getattr(self, "session", None)
        if session is not None:
            session.delete()
        driver = getattr(self, "_driver", None)
        if driver is not None:
            driver.close()
        self._display.close()
        self._scratch.cleanup()
        return False

    def invoke(self, command, args=None):
        answer = self.session.execute_async(INVOKE, command, args)
        return answer["ok"], answer["value"]

    def records(self):
        try:
            with open(self.record_path, encoding="utf-8") as f:
                # Only "\n" ends a record: a recorded call may hold U+2028.
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def wait_record(self, line, timeout=30.0):
        return wait_until(lambda: line in self.records(), timeout, what=f"record {line!r}")

    def calls(self, command):
        """The argument objects of each call of `command` the handler received."""
        prefix = f"call {command} "
        return [json.loads(r[len(prefix):]) for r in self.records() if r.startswith(prefix)]


class ShellAppTestCase(unittest.TestCase):
    """Tests that share one application (SHELL_TEST_APP, with `app_env`
    added to its environment), stopped however the class ends."""

    app_env = None

    @classmethod
    def setUpClass(cls):
        cls.app = ShellApp(os.environ.get("SHELL_TEST_APP", ""), cls.app_env).__enter__()
        cls.addClassCleanup(cls.app.__exit__, None, None, None)
