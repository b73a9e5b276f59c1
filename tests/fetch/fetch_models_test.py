#!/usr/bin/python3
"""scripts/fetch-models run with the real /usr/bin/curl against a local HTTPS
mirror (tests/models/mirror_server.py) that serves small stand-ins for the
four model files under their real paths. Nothing leaves 127.0.0.1."""

import ctypes
import hashlib
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "fetch-models"
MIRROR_SERVER = REPO / "tests" / "models" / "mirror_server.py"
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "ftp_proxy"}
RUN_TIMEOUT = 90


def die_with_parent(sig):
    """Child set-up: the child gets `sig` when the test process ends, however it ends."""
    def setup():
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, sig)  # PR_SET_PDEATHSIG
    return setup


def make_certificate(directory, name):
    cert, key = directory / f"{name}.pem", directory / f"{name}-key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return cert, key


class Mirror:
    """The shared HTTPS mirror server on a free port, stopped by stop() or with the test process."""

    def __init__(self, root, work):
        self.cert, key = make_certificate(work, "mirror")
        self.rules = work / "rules.json"
        self.log = work / "requests.log"
        self.set_rules({})
        self.log.write_text("")
        # The server's own complaints (clients that refuse its certificate) go to a file.
        with open(work / "mirror.stderr", "ab") as errors:
            self.process = subprocess.Popen(
                [sys.executable, str(MIRROR_SERVER), "--root", str(root), "--rules", str(self.rules),
                 "--log", str(self.log), "--cert", str(self.cert), "--key", str(key)],
                stdout=subprocess.PIPE, stderr=errors, preexec_fn=die_with_parent(signal.SIGKILL))
        line = self.process.stdout.readline()
        self.process.stdout.close()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the mirror server did not start")
        self.port = int(line)

    def url(self, mirror):
        return f"https://127.0.0.1:{self.port}/{mirror}"

    def set_rules(self, rules):
        staged = self.rules.with_suffix(".next")
        staged.write_text(json.dumps(rules))
        os.replace(staged, self.rules)  # the server never reads half a file

    def requests(self):
        return [line for line in self.log.read_text().splitlines() if line]

    def clear_requests(self):
        self.log.write_text("")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def curl_processes_writing_into(directory):
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue  # ended meanwhile
        if argv and argv[0].endswith(b"curl") and any(str(directory).encode() in a for a in argv):
            found.append(int(entry.name))
    return found


def pinned_list(base):
    """(name, size, digest, path under the base URL) of each file the script fetches by default."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SONALINE_MODELS_")}
    env["SONALINE_MODELS_BASE_URL"] = base
    out = subprocess.run([str(SCRIPT), "--list"], env=env, check=True, capture_output=True, text=True).stdout
    entries = []
    for line in out.splitlines():
        name, size, digest, url = line.split(" ")
        assert url.startswith(base + "/"), url
        entries.append((name, int(size), digest, url[len(base) + 1:]))
    return entries


class FetchModelsTest(unittest.TestCase):
    # Stand-in sizes: the speech model large enough to be cut into several pieces.
    SIZES = {"ggml-small.bin": 40000, "tokenizer.json": 3000,
             "encoder_model_quantized.onnx": 5000, "decoder_model_quantized.onnx": 7000}

    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="fetch-models-test-"))
        root = cls.work / "root"
        cls.files = {}  # name -> (bytes, path under the base URL)
        lines = []
        randomness = random.Random(14)
        for name, _, _, path in pinned_list("https://mirror.invalid"):
            body = randomness.randbytes(cls.SIZES[name])
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_bytes(body)
            cls.files[name] = (body, path)
            lines.append(f"{name} {len(body)} {hashlib.sha256(body).hexdigest()} {path}")
        cls.manifest = cls.work / "manifest"
        cls.manifest.write_text("\n".join(lines) + "\n")
        cls.stranger_cert, _ = make_certificate(cls.work, "stranger")
        try:
            cls.mirror = Mirror(root, cls.work)
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mirror.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.mirror.set_rules({})
        self.mirror.clear_requests()
        self.dest = Path(tempfile.mkdtemp(prefix="dest-", dir=self.work))

    def env(self, **overrides):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in PROXY_VARIABLES and not k.startswith("SONALINE_MODELS_")
               and k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        env.update(no_proxy="127.0.0.1", HOME=str(self.work),
                   SONALINE_MODELS_BASE_URL=self.mirror.url("m"),
                   SONALINE_MODELS_MANIFEST=str(self.manifest),
                   SONALINE_MODELS_CACERT=str(self.mirror.cert))
        env.update(overrides)
        return env

    def command(self, *args):
        return [str(SCRIPT), "--into", str(self.dest), *args]

    def fetch(self, **overrides):
        return subprocess.run(self.command(), env=self.env(**overrides), capture_output=True, text=True,
                              timeout=RUN_TIMEOUT, preexec_fn=die_with_parent(signal.SIGTERM))

    def request_path(self, name):
        return "/m/" + self.files[name][1]

    def requests_for(self, name):
        return self.mirror.requests().count(self.request_path(name))

    def assert_in_place(self, name):
        self.assertEqual((self.dest / name).read_bytes(), self.files[name][0], name)

    def leftovers(self):
        return sorted(p.name for p in self.dest.iterdir())

    def test_fetches_the_missing_files_once(self):
        listed = subprocess.run(self.command("--missing"), env=self.env(), capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual(listed.splitlines(), [f"{n} {len(b)}" for n, (b, _) in self.files.items()])

        run = self.fetch()
        self.assertEqual(run.returncode, 0, run.stderr)
        for name in self.files:
            self.assert_in_place(name)
            self.assertEqual(self.requests_for(name), 1, name)
        self.assertEqual(self.leftovers(), sorted(self.files))

        self.assertEqual(subprocess.run(self.command("--missing"), env=self.env(), capture_output=True,
                                        text=True, check=True).stdout, "")
        self.mirror.clear_requests()
        again = self.fetch()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.mirror.requests(), [])

    def test_keeps_a_file_already_there(self):
        (self.dest / "tokenizer.json").write_text("my own tokenizer")
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.dest / "tokenizer.json").read_text(), "my own tokenizer")
        self.assertEqual(self.requests_for("tokenizer.json"), 0)
        self.assertIn("tokenizer.json is there with 16 bytes", run.stderr)
        self.assert_in_place("ggml-small.bin")

    def test_rejects_a_bad_file_and_leaves_nothing_under_its_name(self):
        cases = [
            ("changed byte", {"mode": "wrong"}, "does not match its pinned size and SHA-256"),
            ("longer than pinned", {"mode": "oversize"}, "more bytes than the pinned size"),
            ("HTTP error", {"mode": "status", "status": 404}, "answered with an error status"),
        ]
        bad = "encoder_model_quantized.onnx"
        for label, rule, message in cases:
            with self.subTest(label):
                self.setUp()
                self.mirror.set_rules({self.request_path(bad): rule})
                run = self.fetch()
                self.assertNotEqual(run.returncode, 0)
                self.assertRegex(run.stderr, re.escape(bad) + ".*" + re.escape(message))
                self.assertNotIn(bad, self.leftovers())
                self.assertNotIn(bad + ".part", self.leftovers())
                # The other files do not depend on it.
                for name in set(self.files) - {bad}:
                    self.assert_in_place(name)

    def test_reports_an_unreachable_mirror_and_creates_nothing(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        # Nothing listens on closed_port now: the socket was never listening and is closed.
        cases = [
            ("nothing listening", {"SONALINE_MODELS_BASE_URL": f"https://127.0.0.1:{closed_port}/m"}),
            ("certificate not trusted", {"SONALINE_MODELS_CACERT": str(self.stranger_cert)}),
        ]
        for label, overrides in cases:
            with self.subTest(label):
                self.setUp()
                run = self.fetch(**overrides)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("cannot reach 127.0.0.1", run.stderr)
                # One line of its own, and the other files are not attempted.
                self.assertEqual(run.stderr.count("fetch-models: cannot reach"), 1, run.stderr)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(self.mirror.requests(), [])

    def test_resumes_a_transfer_that_is_cut_short(self):
        name = "ggml-small.bin"
        piece = 6000
        self.mirror.set_rules({self.request_path(name): {"mode": "cut", "after": piece}})
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_in_place(name)
        # Every response stops after `piece` bytes, so only continuing each
        # time where the last one stopped can finish, in exactly this many requests.
        self.assertEqual(self.requests_for(name), math.ceil(self.SIZES[name] / piece))
        self.assertNotIn(name + ".part", self.leftovers())

    def test_an_interrupted_run_keeps_its_part_and_the_next_run_resumes_it(self):
        name = "ggml-small.bin"
        sent = 20000
        interruptions = [
            ("Ctrl-C to the process group", lambda p: os.killpg(p.pid, signal.SIGINT)),
            ("TERM to the script alone", lambda p: p.send_signal(signal.SIGTERM)),
        ]
        for label, interrupt in interruptions:
            with self.subTest(label):
                self.setUp()
                part = self.dest / (name + ".part")
                self.mirror.set_rules({self.request_path(name): {"mode": "stall", "after": sent}})
                process = subprocess.Popen(self.command(), env=self.env(), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True, start_new_session=True,
                                           preexec_fn=die_with_parent(signal.SIGTERM))
                try:
                    # curl writes through a buffer: some of what was sent is on disk.
                    wait_for(lambda: part.exists() and part.stat().st_size > 0, "the first bytes")
                    interrupt(process)
                    _, stderr = process.communicate(timeout=30)
                finally:
                    if process.poll() is None:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
                self.assertEqual(process.returncode, 130, stderr)
                self.assertIn("interrupted", stderr)
                wait_for(lambda: not curl_processes_writing_into(self.dest), "curl to end")
                self.assertEqual(self.leftovers(), [name + ".part"])
                arrived = part.stat().st_size
                self.assertLessEqual(arrived, sent)

                # From where it stopped, one response cut after the rest's length
                # completes it; a fresh start would need a second request.
                self.mirror.clear_requests()
                self.mirror.set_rules({self.request_path(name): {"mode": "cut", "after": self.SIZES[name] - arrived}})
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assert_in_place(name)
                self.assertEqual(self.requests_for(name), 1)
                self.assertIn(f"resuming at {arrived}", run.stderr)

    def test_a_second_run_waits_for_the_first_and_then_resumes_its_part(self):
        name = "ggml-small.bin"
        part = self.dest / (name + ".part")
        self.mirror.set_rules({self.request_path(name): {"mode": "stall", "after": 20000}})
        spawn = lambda: subprocess.Popen(self.command(), env=self.env(), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                                         preexec_fn=die_with_parent(signal.SIGTERM))
        first = spawn()
        second = None
        try:
            wait_for(lambda: part.exists() and part.stat().st_size > 0, "the first run's bytes")
            second = spawn()
            self.assertIn("waiting for it", second.stderr.readline())
            self.assertEqual(self.mirror.requests(), [self.request_path(name)])
            self.mirror.set_rules({})
            os.killpg(first.pid, signal.SIGINT)
            first.communicate(timeout=30)
            _, stderr = second.communicate(timeout=RUN_TIMEOUT)
        finally:
            for process in (first, second):
                if process and process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.assertEqual(second.returncode, 0, stderr)
        self.assertIn("resuming at", stderr)
        for name in self.files:
            self.assert_in_place(name)

    def test_starts_afresh_when_the_kept_bytes_do_not_fit(self):
        name = "ggml-small.bin"
        size = self.SIZES[name]
        cases = [
            # A resume completes the file, the digest check fails, one fresh fetch follows.
            ("bytes of another revision", random.Random(1).randbytes(8000), 2, "fetching it afresh"),
            ("longer than the pinned size", random.Random(2).randbytes(size + 10), 1, "starting again"),
        ]
        for label, kept, requests, message in cases:
            with self.subTest(label):
                self.setUp()
                (self.dest / (name + ".part")).write_bytes(kept)
                run = self.fetch()
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assert_in_place(name)
                self.assertEqual(self.requests_for(name), requests)
                self.assertIn(message, run.stderr)
                self.assertEqual(self.leftovers(), sorted(self.files))

    def test_pinned_list_agrees_with_the_models_readme(self):
        readme = (REPO / "resources" / "models" / "README.md").read_text()
        rows = {}
        for line in readme.splitlines():
            match = re.match(r"\| `([^`]+)` \|(.*)", line)
            if match:
                rows[match.group(1)] = match.group(2)
        pinned = pinned_list("https://mirror.invalid")
        self.assertEqual(sorted(rows), sorted(name for name, _, _, _ in pinned))
        for name, size, digest, path in pinned:
            with self.subTest(name):
                self.assertIn(f"{size:,} bytes", rows[name])
                self.assertIn(f"SHA-256 {digest}", rows[name])
                self.assertTrue(path.endswith(("onnx/" if name.endswith(".onnx") else "") + name), path)
                revision = re.search(r"/resolve/([0-9a-f]{40})/", path)
                self.assertIsNotNone(revision, path)
                if name == "ggml-small.bin":
                    self.assertIn(revision.group(1), rows[name])
                else:
                    self.assertIn(revision.group(1), rows["tokenizer.json"])


if __name__ == "__main__":
    unittest.main()
