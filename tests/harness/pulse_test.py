"""The PulseAudio harness itself: its devices, its helpers, and that it
leaves no server behind."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pulse import PulseServer  # noqa: E402


def short(pulse, what):
    return [line.split("\t") for line in pulse.pactl("list", "short", what).stdout.splitlines()]


class PulseServerTest(unittest.TestCase):
    def test_devices_helpers_and_shutdown(self):
        with PulseServer() as pulse:
            pid = pulse.proc.pid
            sinks = [fields[1] for fields in short(pulse, "sinks")]
            self.assertEqual(sinks, ["test_internal", "test_bluetooth", "test_usb"])
            listing = pulse.pactl("list", "sinks").stdout
            for bus in ('device.bus = "pci"', 'device.bus = "bluetooth"', 'device.bus = "usb"'):
                self.assertIn(bus, listing)
            self.assertIn("Default Sink: test_internal", pulse.pactl("info").stdout)

            pulse.set_default_sink("test_usb")
            self.assertIn("Default Sink: test_usb", pulse.pactl("info").stdout)
            pulse.unload_sink("test_bluetooth")
            self.assertNotIn("test_bluetooth", [f[1] for f in short(pulse, "sinks")])

            with tempfile.TemporaryDirectory() as scratch:
                wav = os.path.join(scratch, "tone.wav")
                subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", wav, "synth", "0.2", "sine", "440"], check=True)
                pulse.play(wav)
                pulse.play(wav, sink="test_internal")

            # A recorder on the pipe source hears what is written to it.
            rec = subprocess.Popen(["parec", "--device=test_mic", "--format=float32le", "--channels=1",
                                    "--rate=48000", "--latency-msec=20"],
                                   env=pulse.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                pulse.write_mic(struct.pack("<4800f", *([0.5] * 4800)))
                heard = b""
                while len(heard) < 4800 * 4:
                    chunk = rec.stdout.read1(65536)
                    if not chunk:
                        break
                    heard += chunk
                values = struct.unpack("<%df" % (len(heard) // 4), heard[: len(heard) // 4 * 4])
                self.assertIn(0.5, values)
            finally:
                rec.kill()
                rec.wait()
            env = dict(pulse.env)
            directory = pulse.dir
        self.assertFalse(os.path.exists(directory))
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        self.assertNotEqual(subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL).returncode, 0)

    def test_restart_on_the_same_socket(self):
        with PulseServer() as pulse:
            first = pulse.proc.pid
            pulse.set_default_sink("test_usb")
            pulse.stop_server()
            with self.assertRaises(ProcessLookupError):
                os.kill(first, 0)
            self.assertNotEqual(pulse.pactl("info", check=False).returncode, 0)
            pulse.start_server()
            self.assertNotEqual(pulse.proc.pid, first)
            # As it was at first, on the socket the clients know.
            self.assertIn("Default Sink: test_internal", pulse.pactl("info").stdout)
            self.assertIn("test_mic", [f[1] for f in short(pulse, "sources")])
            second = pulse.proc.pid
        with self.assertRaises(ProcessLookupError):
            os.kill(second, 0)

    def test_with_pulse_restarts_the_server_on_request(self):
        harness = os.path.dirname(os.path.abspath(__file__))
        client = ("import os, socket, subprocess, sys\n"
                  "def ask(line):\n"
                  "    with socket.socket(socket.AF_UNIX) as s:\n"
                  "        s.settimeout(30)\n"
                  "        s.connect(os.environ['SONALINE_TEST_PULSE_CONTROL'])\n"
                  "        s.sendall(line.encode() + b'\\n')\n"
                  "        return s.makefile().readline().strip()\n"
                  "info = lambda: subprocess.run(['pactl', 'info'], capture_output=True).returncode\n"
                  "assert ask('stop') == 'ok' and info() != 0\n"
                  "assert ask('start') == 'ok' and info() == 0\n"
                  "assert ask('again').startswith('error: ')\n")
        result = subprocess.run([os.path.join(harness, "with-pulse"), "--", sys.executable, "-c", client],
                                timeout=90, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_failing_body_still_stops_the_server(self):
        with self.assertRaises(RuntimeError):
            with PulseServer() as pulse:
                pid = pulse.proc.pid
                raise RuntimeError("test body failed")
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()
