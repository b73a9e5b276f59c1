"""A private PulseAudio server for tests, stopped however the test ends.

    with PulseServer() as pulse:   # pulse.env holds PULSE_SERVER and a private HOME
        pulse.play("speech.wav")               # into the default sink
        pulse.set_default_sink(pulse.SINKS[1].name)
        pulse.write_mic(raw_float32_mono_bytes)

The server loads only what test.pa names: the native protocol on a socket in
a temporary directory, three null sinks that look like an internal, a
Bluetooth and a USB output, and a pipe source that plays the microphone.
Nothing of the user's configuration is read.
"""
import os
import shutil
import subprocess
import tempfile
import threading
import time
from collections import namedtuple

from processes import Server, die_with_parent, stop_group

Sink = namedtuple("Sink", "name description properties")

SINKS = (
    Sink("test_internal", "Internal Speakers",
         {"device.bus": "pci", "device.form_factor": "internal"}),
    Sink("test_bluetooth", "Bluetooth Headphones",
         {"device.bus": "bluetooth", "device.api": "bluez", "device.form_factor": "headphone"}),
    Sink("test_usb", "USB Headset", {"device.bus": "usb", "device.form_factor": "headset"}),
)
MIC_NAME = "test_mic"
MIC_DESCRIPTION = "Pipe Microphone"
MIC_RATE = 48000


def _prop_list(description, properties):
    items = {"device.description": description, **properties}
    # The module argument parser takes double quotes around a value.
    return " ".join('%s="%s"' % (k, v) for k, v in items.items())


class PulseServer(Server):
    SINKS = SINKS
    MIC_NAME = MIC_NAME

    def __init__(self, start_timeout=60.0):
        self.start_timeout = start_timeout
        self.dir = None
        self.proc = None
        self.env = None
        self.socket = None
        self.fifo = None
        self._fifo_fd = None
        self._lock = threading.Lock()

    def _script(self):
        lines = ["load-module module-native-protocol-unix auth-anonymous=1 socket=%s" % self.socket]
        for sink in SINKS:
            lines.append("load-module module-null-sink sink_name=%s rate=48000 channels=2 sink_properties='%s'"
                         % (sink.name, _prop_list(sink.description, sink.properties)))
        lines.append("load-module module-pipe-source source_name=%s file=%s format=float32le rate=%d channels=1 "
                     "source_properties='%s'"
                     % (MIC_NAME, self.fifo, MIC_RATE, _prop_list(MIC_DESCRIPTION, {"device.bus": "usb"})))
        lines.append("set-default-sink %s" % SINKS[0].name)
        lines.append("set-default-source %s" % MIC_NAME)
        return "\n".join(lines) + "\n"

    def _start(self):
        daemon = shutil.which("pulseaudio")
        if not daemon:
            raise RuntimeError("pulseaudio is not installed")
        self.dir = tempfile.mkdtemp(prefix="sonaline-pulse-")
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.socket = os.path.join(self.dir, "native")
        self.fifo = os.path.join(self.dir, "mic.fifo")
        script = os.path.join(self.dir, "test.pa")
        with open(script, "w") as f:
            f.write(self._script())
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "XDG_", "DBUS_"))}
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "PULSE_SERVER": "unix:" + self.socket,
            "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
            "PULSE_STATE_PATH": os.path.join(home, "state"),
            "PULSE_CLIENTCONFIG": os.path.join(self.dir, "client.conf"),
        })
        with open(env["PULSE_CLIENTCONFIG"], "w") as f:
            f.write("autospawn = no\n")
        self.env = env
        self._script_path = script
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self._launch()
        # The pipe source opens the FIFO for reading; keep a writer open so
        # it never sees the end of the file, and write without blocking.
        self._fifo_fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)

    def _launch(self):
        daemon = shutil.which("pulseaudio")
        script = self._script_path
        env = self.env
        self.proc = subprocess.Popen(
            [daemon, "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
             "--disallow-exit", "--use-pid-file=no", "--system=no", "--log-target=stderr"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True, preexec_fn=die_with_parent)
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("pulseaudio exited: " + self.server_log())
            if os.path.exists(self.socket) and self.pactl("info", check=False).returncode == 0:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start: " + self.server_log())
            time.sleep(0.05)

    def stop_server(self):
        """Ends the server as a restart by the desktop does; the socket,
        the FIFO and the environment stay for start_server()."""
        stop_group(self.proc)
        self.proc = None

    def start_server(self):
        """Starts the server again on the same socket, as it was at first."""
        if self.proc is None:
            self._launch()

    def server_log(self):
        try:
            with open(os.path.join(self.dir, "server.log"), "rb") as f:
                return f.read().decode(errors="replace")[-4000:]
        except OSError:
            return ""

    def close(self):
        if self._fifo_fd is not None:
            os.close(self._fifo_fd)
            self._fifo_fd = None
        stop_group(self.proc)
        self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # -- helpers ---------------------------------------------------------
    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def play(self, wav, sink=None, wait=True):
        """Plays a WAV file with paplay into a sink (default: the default sink)."""
        cmd = ["paplay", "--latency-msec=20"]
        if sink:
            cmd.append("--device=" + sink)
        cmd.append(wav)
        proc = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait:
            _, err = proc.communicate(timeout=60)
            if proc.returncode != 0:
                raise RuntimeError("paplay failed: " + err.decode(errors="replace"))
        return proc

    def default_sink(self):
        return self.pactl("get-default-sink").stdout.strip()

    def set_default_sink(self, name):
        self.pactl("set-default-sink", name)

    def sink_module(self, name):
        """The index of the module that made the null sink `name`."""
        for line in self.pactl("list", "short", "modules").stdout.splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and fields[1] == "module-null-sink" and ("sink_name=%s " % name) in fields[2] + " ":
                return int(fields[0])
        raise KeyError(name)

    def unload_sink(self, name):
        self.pactl("unload-module", str(self.sink_module(name)))

    def write_mic(self, data):
        """Writes raw float32 little-endian mono samples at MIC_RATE to the pipe source."""
        view = memoryview(data)
        deadline = time.monotonic() + 30
        while view:
            try:
                written = os.write(self._fifo_fd, view)
                view = view[written:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the pipe source reads nothing")
                time.sleep(0.005)
