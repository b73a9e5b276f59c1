"""A small W3C WebDriver client (plain HTTP and JSON) for WebKitWebDriver.

    with WebDriver() as driver:                       # starts WebKitWebDriver on a free port
        with driver.session(binary, args=[], env=...) as s:   # the browser is our program
            s.find("css selector", "h1").text()
            s.execute("return document.title")
            s.execute_async("arguments[0](42)")

Everything it starts is stopped however the block ends. The browser inherits
the environment WebKitWebDriver was started with (pass env= to WebDriver).

Screenshots: with WEBKIT_DISABLE_DMABUF_RENDERER=1 (as XDisplay sets it)
WebKitGTK answers only a screenshot taken while the first page loads and hangs
on later ones; a session that takes screenshots sets it to "0", which works
under Xvfb with software rendering.
"""
import base64
import json
import shutil
import subprocess
import urllib.error
import urllib.request

from processes import Server, die_with_parent, free_port, stop_group, wait_until

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _url(self, suffix=""):
        return f"/element/{self.id}{suffix}"

    def click(self):
        self.session.command("POST", self._url("/click"), {})

    def text(self):
        return self.session.command("GET", self._url("/text"))

    def attribute(self, name):
        return self.session.command("GET", self._url(f"/attribute/{name}"))

    def property(self, name):
        return self.session.command("GET", self._url(f"/property/{name}"))

    def send_keys(self, text):
        self.session.command("POST", self._url("/value"), {"text": text})

    def find(self, using, value):
        return self.session._element(self.session.command("POST", self._url("/element"),
                                                          {"using": using, "value": value}))

    def screenshot(self):
        return base64.b64decode(self.session.command("GET", self._url("/screenshot")))


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.delete()
        return False

    def command(self, method, path, body=None, timeout=60.0):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def _element(self, value):
        return Element(self, value[ELEMENT_KEY])

    def find(self, using, value):
        return self._element(self.command("POST", "/element", {"using": using, "value": value}))

    def find_all(self, using, value):
        return [self._element(v) for v in self.command("POST", "/elements", {"using": using, "value": value})]

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60.0):
        """The script's last argument is the callback that ends it."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 10)

    def set_script_timeout(self, seconds):
        self.command("POST", "/timeouts", {"script": int(seconds * 1000)})

    def title(self):
        return self.command("GET", "/title")

    def url(self):
        return self.command("GET", "/url")

    def navigate(self, url):
        self.command("POST", "/url", {"url": url})

    def window_rect(self):
        return self.command("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.command("POST", "/window/rect", rect)

    def screenshot(self):
        """PNG bytes of the page's viewport."""
        return base64.b64decode(self.command("GET", "/screenshot"))

    def close_window(self):
        """Closes the current window; returns the handles still open."""
        return self.command("DELETE", "/window")

    def delete(self):
        if self.id is None:
            return
        try:
            self.driver.request("DELETE", f"/session/{self.id}", None, 30.0)
        except (WebDriverError, OSError):
            pass  # the browser may already be gone
        self.id = None


class WebDriver(Server):
    def __init__(self, env=None, program="WebKitWebDriver", start_timeout=60.0):
        self.env = env
        self.program = program
        self.start_timeout = start_timeout
        self.proc = None
        self.port = None

    def _start(self):
        path = shutil.which(self.program)
        if not path:
            raise RuntimeError(f"{self.program} is not installed")
        self.port = free_port()
        self.proc = subprocess.Popen([path, f"--port={self.port}"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, preexec_fn=die_with_parent)

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.program} ended at start")
            try:
                return self.request("GET", "/status", None, 2.0).get("ready", True)
            except OSError:
                return False
        wait_until(ready, self.start_timeout, what=f"{self.program} to listen")

    def request(self, method, path, body=None, timeout=60.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
        return payload.get("value")

    def session(self, binary, args=(), capabilities=None, timeout=90.0):
        """A new session whose browser is `binary` started with `args`."""
        always = {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}
        always.update(capabilities or {})
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": always}}, timeout)
        return Session(self, value["sessionId"])

    def close(self):
        proc, self.proc = self.proc, None
        stop_group(proc)
