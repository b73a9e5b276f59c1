#!/usr/bin/env python3
"""The built page in WebKitGTK, the engine of the real window: MiniBrowser
driven by WebKitWebDriver on a private X display, the page served with the
program's content security policy and a fake of the shell's library. Checks
that it loads with no policy violation or script error, that Start and the
source requests work, and that the download dialog opens and keeps its size.

    webkit_page_test.py PAGE_DIR
"""
import functools
import http.server
import os
import shutil
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
from processes import wait_until  # noqa: E402
from webdriver import WebDriver  # noqa: E402
from xdisplay import XDisplay  # noqa: E402

CSP = "default-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; style-src 'self' 'unsafe-inline'"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css"}


def serve(page_dir):
    fake = open(os.path.join(HERE, "webkit_fake_bridge.js"), "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/fake-bridge.js":
                body = fake
            else:
                name = "index.html" if path == "/" else path.lstrip("/")
                file = os.path.realpath(os.path.join(page_dir, name))
                if not file.startswith(os.path.realpath(page_dir)) or not os.path.isfile(file):
                    self.send_response(404)
                    self.end_headers()
                    return
                body = open(file, "rb").read()
                if name == "index.html":
                    # The shell injects its library before the page's script.
                    body = body.replace(b"<script type=\"module\"", b"<script src=\"/fake-bridge.js\"></script><script type=\"module\"", 1)
            self.send_response(200)
            self.send_header("Content-Type", TYPES.get(os.path.splitext(path)[1] or ".html", "application/octet-stream"))
            self.send_header("Content-Security-Policy", CSP)
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Page:
    """The few things the check does with the session, on the shared WebDriver client."""

    def __init__(self, session):
        self.session = session

    def js(self, script):
        return self.session.execute(script)

    def wait(self, script, what, timeout=60):
        wait_until(lambda: self.js(script), timeout, what=what)

    def click(self, css):
        self.session.find("css selector", css).click()


def check(driver):
    commands = "return window.__fake.calls.map(c => c.command)"
    driver.wait("return document.querySelectorAll('section.mic option').length === 3", "the device list")
    assert driver.js("return document.title") == "Sonaline"

    driver.click(".toolbar > button.primary")
    driver.wait("return window.__fake.calls.filter(c => c.command === 'source').length === 2", "the source requests")
    calls = driver.js("return window.__fake.calls.filter(c => c.command !== 'inputs')")
    assert [c["command"] for c in calls] == ["start", "source", "source"], calls
    start, mic, system = (c["args"] for c in calls)
    assert start["output"] == "channel" and start["pair"] == {"from": "en", "to": "zh"} and start["cc"] is False, start
    assert (mic["lane"], mic["uid"], mic["token"]) == (1, "builtin", 1), mic
    assert (system["lane"], system["uid"], system["token"]) == (0, "system", 2), system
    driver.wait("return document.querySelector('.toolbar > button.primary').textContent === 'Stop'", "the Stop button")
    assert driver.js("return document.querySelector('.indicator').textContent") == "Listening"

    driver.js("""
        const pick = (name, value) => {
          const s = document.querySelector(`select[aria-label="${name}"]`);
          s.value = value;
          s.dispatchEvent(new Event('change', { bubbles: true }));
        };
        pick('Spoken language', 'zh');
        setTimeout(() => pick('Translation', 'en'), 0);
    """)
    driver.wait("return document.querySelector('dialog').open", "the download dialog")
    sizes = driver.js("""
        const r = (s) => document.querySelector(s).getBoundingClientRect();
        return [r('dialog').width, r('.toolbar > button.primary').width, r('.toolbar > button.primary').height, r('.cc').width, r('.cc').height];
    """)
    assert sizes == [340, 100, 36, 44, 32], sizes
    assert "installed" in driver.js(commands)

    errors = driver.js("return window.__fake.errors")
    assert errors == [], errors


def main():
    page_dir = sys.argv[1]
    for tool in ("WebKitWebDriver", MINIBROWSER):
        if not shutil.which(tool):
            print(f"{tool} is not installed", file=sys.stderr)
            return 1
    server = serve(page_dir)
    try:
        with XDisplay() as display, WebDriver(env=display.env) as driver, \
                driver.session(MINIBROWSER, args=["--automation"]) as session:
            session.set_window_rect(width=940, height=600)
            session.navigate(f"http://127.0.0.1:{server.server_address[1]}/")
            check(Page(session))
    finally:
        server.shutdown()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
