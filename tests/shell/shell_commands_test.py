"""The program's nine commands called from a page through the shell, into
dispatch_command, with the capture stand-in; and what closing the window does."""
import os
import unittest

from shell_harness import ShellApp, ShellAppTestCase, wait_until

APP = os.environ.get("SHELL_TEST_APP", "")
CURL = os.environ.get("SHELL_TEST_CURL", "")

# Makes channels on the page from "__channel__" placeholders, then invokes.
INVOKE_WITH_CHANNELS = """
const [command, args, done] = arguments;
window.testChannels = window.testChannels || [];
const fill = (value) => {
  if (value === "__channel__") {
    const channel = new window.sonaline.Channel();
    channel.messages = [];
    channel.onmessage = (m) => channel.messages.push(m);
    window.testChannels.push(channel);
    return channel;
  }
  if (value && typeof value === "object" && !Array.isArray(value))
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v)]));
  return value;
};
window.sonaline.invoke(command, fill(args)).then(
  (value) => done({ ok: true, value }), (value) => done({ ok: false, value }));
"""


def invoke(app, command, args):
    answer = app.session.execute_async(INVOKE_WITH_CHANNELS, command, args)
    return answer["ok"], answer["value"]


def channel_messages(app):
    return app.session.execute("return (window.testChannels || []).map((c) => c.messages)")


class NineCommands(ShellAppTestCase):
    app_env = {"SHELL_TEST_CURL": CURL}

    def test_each_command_reaches_the_dispatcher_and_answers_exactly(self):
        missing_cc = "invalid args `cc` for command `start`: command start missing required key cc"
        cases = [
            # (command, arguments, settled ok, answer)
            ("inputs", {}, True, '[{"uid":"mic-1","name":"Desk Mic","primary":true}]'),
            ("overlay", {"enabled": True}, True, None),
            ("start", {"cc": True, "session": 7, "pair": {"from": "en", "to": "zh"}, "output": "__channel__"},
             True, None),
            ("languages", {"session": 7, "pair": ["zh", "en"]}, True, None),
            ("source", {"session": 7, "lane": 1, "token": 1, "uid": "mic-1"}, True, None),
            ("source", {"session": 7, "lane": 2, "token": 2, "uid": None}, False, "Unknown source"),
            ("source", {"session": 7, "lane": 0, "token": 1.5}, False,
             "invalid args `token` for command `source`: invalid type: floating point `1.5`, expected u64"),
            ("start", {"session": 8, "pair": ["en", None], "output": "__channel__"}, False, missing_cc),
            ("start", {"cc": False, "session": 8, "pair": ["en", None], "output": "not a channel"}, False,
             "invalid args `output` for command `start`: expected a channel reference"),
            ("stop", {}, True, None),
            ("installed", {}, True, False),
            ("cancel_download", {}, True, None),
            ("download", {"progress": 5}, False,
             "invalid args `progress` for command `download`: expected a channel reference"),
            ("start ", {}, False, "Command start  not found"),
        ]
        for command, args, ok, value in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(invoke(self.app, command, args), (ok, value))
        # Every call reached the handler with the arguments the page sent, its
        # channels as references.
        starts = self.app.calls("start")
        self.assertEqual(starts[0]["output"].split(":")[0], "__CHANNEL__")
        self.assertEqual({k: v for k, v in starts[0].items() if k != "output"},
                         {"cc": True, "session": 7, "pair": {"from": "en", "to": "zh"}})
        self.assertEqual(self.app.calls("source")[0], {"session": 7, "lane": 1, "token": 1, "uid": "mic-1"})
        self.assertEqual(self.app.calls("languages"), [{"session": 7, "pair": ["zh", "en"]}])


class ClosingTheWindow(unittest.TestCase):
    def test_closing_cancels_the_download_and_stops_the_session(self):
        with ShellApp(APP, {"SHELL_TEST_CURL": CURL}) as app:
            self.assertEqual(invoke(app, "start", {"cc": False, "session": 3, "pair": ["en", None],
                                                   "output": "__channel__"}), (True, None))
            self.assertEqual(invoke(app, "source", {"session": 3, "lane": 0, "token": 1, "uid": "system"}),
                             (True, None))
            # The download's answer comes only when it ends; its progress shows it running.
            app.session.execute("""
                const progress = new window.sonaline.Channel();
                progress.messages = [];
                progress.onmessage = (m) => progress.messages.push(m);
                window.testChannels = [progress];
                window.sonaline.invoke("download", { progress }).then((v) => progress.answer = v);
                return null;
            """)
            wait_until(lambda: 1000 in channel_messages(app)[0], what="download progress")
            app.session.close_window()
            app.wait_record("exit")
            records = app.records()
        self.assertIn("event main destroyed", records)
        self.assertIn('download rejected "Cancelled"', records)
        captures = [r for r in records if r.startswith("capture ")]
        started = [r for r in captures if r.startswith("capture start ")]
        self.assertEqual(len(started), 1)
        capture_id = started[0].split()[2]
        self.assertIn(f"capture stop {capture_id}", captures)


if __name__ == "__main__":
    unittest.main()
