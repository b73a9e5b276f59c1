"""The shell's page side against a tiny shell application: calls and their
answers, channels, the content security policy and the asset scheme."""
import http.server
import subprocess
import threading
import unittest

from shell_harness import ShellAppTestCase, wait_until


class CallsAndChannels(ShellAppTestCase):
    def handled_calls(self):
        return [r for r in self.app.records() if r.startswith("call ")]

    def test_answers_and_rejections_come_back_exactly(self):
        cases = [
            # (command, args, settled ok, value)
            ("test_echo", {"text": "é中\u2028\"'\\</script>", "list": [True, None, 1.5, -3], "nested": {"a": {}}},
             True, {"text": "é中\u2028\"'\\</script>", "list": [True, None, 1.5, -3], "nested": {"a": {}}}),
            ("test_echo", None, True, None),
            ("test_fail", {"value": "Unknown source"}, False, "Unknown source"),
            ("test_fail", {"value": {"code": 3}}, False, {"code": 3}),
            ("test_fail", {}, False, None),
            ("test_later", {"from": "another thread"}, True, {"from": "another thread"}),
            ("test_drop", {}, False, "Command test_drop not found"),
            # A handler that throws lets its call go too; the page still hears back.
            ("test_throw", {}, False, "Command test_throw not found"),
            ("nope", {}, False, "Command nope not found"),
            ("Test_echo", {}, False, "Command Test_echo not found"),
        ]
        for command, args, ok, value in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.app.invoke(command, args), (ok, value))
        # The handler saw the arguments as the page sent them.
        self.assertIn({"from": "another thread"}, self.app.calls("test_later"))

    def test_a_click_on_the_page_calls_the_handler(self):
        session = self.app.session
        session.find("css selector", "#ask").click()
        answer = session.find("css selector", "#answer")
        self.assertEqual(wait_until(answer.text, what="the answer on the page"), '{"clicked":true}')
        self.assertEqual(len(session.find_all("css selector", "button, output")), 2)

    def test_byte_payloads_and_missing_arguments(self):
        answer = self.app.session.execute_async("""
            const done = arguments[0];
            Promise.all([window.sonaline.invoke("test_echo", new Uint8Array([1, 2, 3, 250])),
                         window.sonaline.invoke("test_echo")]).then(done, (e) => done("rejected " + e));
        """)
        self.assertEqual(answer, ["bytes:bytes:4", {}])

    def test_channel_messages_from_several_threads_arrive_once_in_order(self):
        result = self.app.session.execute_async("""
            const done = arguments[0];
            const channel = new window.sonaline.Channel();
            const got = [];
            channel.onmessage = (m) => got.push(m);
            window.sonaline.invoke("test_burst", { channel, threads: 4, each: 250 }).then((order) => {
              const check = () => got.length >= order.length ? done({ got, order }) : setTimeout(check, 5);
              check();
            }, (e) => done({ error: e }));
        """)
        self.assertNotIn("error", result)
        order, got = result["order"], result["got"]
        self.assertEqual(len(order), 1000)
        self.assertEqual(got, order)
        for thread in range(4):
            self.assertEqual([m["n"] for m in got if m["thread"] == thread], list(range(250)))

    def test_the_page_library_holds_back_early_messages_and_drops_repeats(self):
        got = self.app.session.execute("""
            const a = new window.sonaline.Channel(), b = new window.sonaline.Channel();
            const got = { a: [], b: [] };
            a.onmessage = (m) => got.a.push(m);
            window.__sonalineDeliver([[a.id, 2, '"third"'], [a.id, 0, '"first"'], [a.id, 0, '"first"'],
                                      [b.id, 0, '1'], [a.id, 1, '"second"'], [a.id, 1, '"second"'], [b.id, 1, '2']]);
            const before = got.b.length;
            b.onmessage = (m) => got.b.push(m);   // messages wait for a late handler
            return { a: got.a, b: got.b, before, ref: JSON.stringify({ output: a }) === '{"output":"__CHANNEL__:' + a.id + '"}' };
        """)
        self.assertEqual(got, {"a": ["first", "second", "third"], "b": [1, 2], "before": 0, "ref": True})

    def test_a_throwing_handler_holds_up_neither_its_channel_nor_the_others(self):
        result = self.app.session.execute_async("""
            const done = arguments[0];
            const a = new window.sonaline.Channel(), b = new window.sonaline.Channel();
            const got = { a: [], b: [] }, errors = [];
            window.addEventListener("error", (e) => errors.push(e.message));
            a.onmessage = (m) => { got.a.push(m.n); if (m.n === 0) throw new Error("boom in a"); };
            b.onmessage = (m) => got.b.push(m.n);
            window.sonaline.invoke("test_send", { a, b, to: ["a", "a", "b", "a", "b"] }).then(() => {
              // The answer comes behind the messages sent before it.
              if (got.a.length !== 3 || got.b.length !== 2) return done({ got, errors });
              // The handler's error still surfaces, outside the delivery.
              const check = () => errors.length ? done({ got, errors }) : setTimeout(check, 5);
              check();
            }, (e) => done({ error: e }));
        """)
        self.assertEqual(result["got"], {"a": [0, 1, 3], "b": [2, 4]})
        self.assertEqual(len(result["errors"]), 1, result["errors"])

    def test_posts_not_of_the_page_librarys_form_are_refused(self):
        refused = {"ok": False, "value": "the call is not of the page library's form"}
        calls_before = self.handled_calls()
        for message in ['{"command":1}', '{"command":null}', '{"command":["test_echo"]}', '{"args":{}}',
                        '[]', '"test_echo"', "not json", "", 42, {"command": "test_echo"}]:
            with self.subTest(message=message):
                answer = self.app.session.execute_async("""
                    const [message, done] = arguments;
                    window.webkit.messageHandlers.sonaline.postMessage(message).then(
                      (a) => done(JSON.parse(a)), (e) => done("failed " + e));
                """, message)
                self.assertEqual(answer, refused)
        # None of them reached the handler, and the program still answers.
        self.assertEqual(self.handled_calls(), calls_before)
        self.assertEqual(self.app.invoke("test_echo", {"after": "raw"}), (True, {"after": "raw"}))

    def test_calls_beyond_the_size_limit_are_refused_before_they_are_read(self):
        limit = 1024 * 1024
        result = self.app.session.execute_async("""
            const [limit, done] = arguments;
            const text = (n) => JSON.stringify({ command: "test_echo", args: { pad: "x".repeat(n) } });
            const n = limit - text(0).length;
            const post = (t) => window.webkit.messageHandlers.sonaline.postMessage(t).then(JSON.parse);
            Promise.all([post(text(n)), post(text(n + 1)), post(text(50 * limit))]).then(
              ([at, over, far]) => done({ at: at.ok && at.value.pad.length === n, over, far }),
              (e) => done({ error: String(e) }));
        """, limit)
        refusal = {"ok": False, "value": f"the call is larger than {limit} characters and was refused"}
        self.assertEqual(result, {"at": True, "over": refusal, "far": refusal})
        # Only the call at the limit reached the handler.
        self.assertEqual(len([r for r in self.app.records() if r.startswith('call test_echo {"pad":')]), 1)


class _Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        _Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"reached")

    def log_message(self, *args):
        pass


class ContentSecurityPolicy(ShellAppTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def test_own_module_script_and_style_sheet_load(self):
        state = self.app.session.execute("""
            return { module: window.moduleRan === true,
                     background: getComputedStyle(document.body).backgroundColor,
                     text: document.getElementById("root").textContent };
        """)
        self.assertEqual(state, {"module": True, "background": "rgb(255, 219, 37)", "text": "shell test page"})

    def test_inline_and_evaluated_script_is_blocked(self):
        state = self.app.session.execute("""
            const inserted = document.createElement("script");
            inserted.textContent = "window.insertedRan = true;";
            document.head.append(inserted);
            let evaluated;
            try { evaluated = eval("'ran'"); } catch (e) { evaluated = "blocked"; }
            return { inline: window.inlineRan === true, inserted: window.insertedRan === true, evaluated };
        """)
        self.assertEqual(state, {"inline": False, "inserted": False, "evaluated": "blocked"})

    def test_the_page_connects_nowhere(self):
        # Calls go through the message handler, so no address is open to the
        # page: not the loopback listener, not a *.localhost name (which
        # resolves to loopback). The last URL is refused under any policy that
        # keeps other origins out, so its report marks the end of the reports.
        listener = f"http://127.0.0.1:{self.server.server_address[1]}/probe"
        urls = ["http://ipc.localhost/", f"http://ipc.localhost:{self.server.server_address[1]}/probe",
                "shelltest://localhost/index.html", listener]
        result = self.app.session.execute_async("""
            const [urls, done] = arguments;
            const reports = [];
            document.addEventListener("securitypolicyviolation", (e) => reports.push([e.blockedURI, e.effectiveDirective]));
            const last = urls[urls.length - 1];
            Promise.all(urls.map((url) => fetch(url).then((r) => "fetched " + r.status, () => "refused"))).then((fetches) => {
              const check = () => reports.some(([u]) => u === last) ? done({ fetches, reports }) : setTimeout(check, 5);
              check();
            });
        """, urls)
        self.assertEqual(result["fetches"], ["refused"] * len(urls))
        # (The page's own refused inline script may report late, so only these URLs count.)
        reports = [r for r in result["reports"] if r[0] in urls]
        self.assertEqual(sorted(reports), sorted([[url, "connect-src"] for url in urls]))
        self.assertEqual(_Recorder.hits, [])

    def test_frames_and_plugins_are_refused(self):
        # A same-origin frame would get the message handler of its own.
        result = self.app.session.execute_async("""
            const done = arguments[0];
            const reports = [];
            document.addEventListener("securitypolicyviolation", (e) => {
              if (e.blockedURI.endsWith("/index.html")) reports.push(e.effectiveDirective);
            });
            const frame = document.createElement("iframe");
            frame.src = "/index.html";
            const plugin = document.createElement("object");
            plugin.type = "text/html";
            plugin.data = "/index.html";
            document.body.append(frame, plugin);
            const check = () => {
              const inFrame = !!frame.contentDocument?.getElementById("root");
              if (inFrame || reports.length >= 2) {
                const inObject = !!plugin.contentDocument?.getElementById("root");
                frame.remove();
                plugin.remove();
                return done({ reports: reports.sort(), inFrame, inObject });
              }
              setTimeout(check, 5);
            };
            check();
        """)
        self.assertEqual(result, {"reports": ["frame-src", "object-src"], "inFrame": False, "inObject": False})


class AssetScheme(ShellAppTestCase):
    """Navigates the window, so it has an application of its own."""

    def test_paths_outside_the_assets_are_not_found(self):
        session = self.app.session
        for path in ["/nope.html", "/INDEX.HTML", "/assets/", "/assets/test.js.map", "/index.html/"]:
            with self.subTest(path=path):
                session.navigate("shelltest://localhost" + path)
                self.assertEqual(session.execute("return document.body.innerText.trim()"), "Not Found")
        session.navigate("shelltest://localhost/index.html")
        self.assertEqual(session.find("css selector", "#root").text(), "shell test page")

    def test_the_window_does_not_leave_its_own_pages(self):
        session = self.app.session
        session.navigate("shelltest://localhost/index.html")
        session.execute("window.location.href = 'http://127.0.0.1:9/elsewhere'; return null;")
        # The page stays and keeps answering calls.
        self.assertEqual(self.app.invoke("test_echo", {"still": "here"}), (True, {"still": "here"}))
        self.assertEqual(session.url(), "shelltest://localhost/index.html")


class RightClickMenu(ShellAppTestCase):
    """Reloading or leaving the page from its menu would orphan a running
    session, so the menu offers neither. Drives the real menu with the pointer
    and each entry's underlined letter."""

    def x(self, *args):
        return subprocess.run(args, env=self.app.env, capture_output=True, text=True, timeout=30).stdout

    def popup_menus(self):
        menus = set()
        for window in self.x("xdotool", "search", "--onlyvisible", "--name", "").split():
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.x("xprop", "-id", window, "_NET_WM_WINDOW_TYPE"):
                menus.add(window)
        return menus

    def test_the_menu_neither_reloads_nor_leaves_the_page(self):
        session = self.app.session
        window = wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Shell Test$").split(),
                            what="the window")[0]
        session.execute("""
            window.marker = "first load";
            window.menusAsked = 0;
            document.addEventListener("contextmenu", () => window.menusAsked++);
            return null;
        """)
        link = session.execute("""
            const r = document.getElementById("again").getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        """)
        # (where, letter of the entry it would take, whether a menu opens): on the
        # link "Copy Link Address" is left, so a menu opens; on the bare page none.
        for where, letter, menu_opens in [(link, "o", True), ([5, 5], "r", False)]:
            with self.subTest(where=where, letter=letter):
                asked = session.execute("return window.menusAsked")
                self.x("xdotool", "mousemove", "--window", window, str(where[0]), str(where[1]), "click", "3")
                wait_until(lambda: session.execute("return window.menusAsked") > asked, what="the menu request")
                if menu_opens:
                    wait_until(self.popup_menus, what="the menu")
                self.x("xdotool", "key", letter)
                self.x("xdotool", "key", "Escape")
                wait_until(lambda: not self.popup_menus(), what="the menu to close")
                self.assertEqual(self.app.invoke("test_echo", {"still": "here"}), (True, {"still": "here"}))
                self.assertEqual(session.execute("return window.marker"), "first load")
                self.assertEqual(session.url(), "shelltest://localhost/index.html")


if __name__ == "__main__":
    unittest.main()
