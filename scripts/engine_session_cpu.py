#!/usr/bin/env python3
"""What ZolvEngine's threads cost while audio runs in the default session.

Starts a private PulseAudio server laid out as the tests' small desktop (a microphone fed with a
1 kHz sine at -23 dBFS, speakers, a headset), starts ZolvEngine in isolated storage on it, connects
as its control client (reading every state push, as the desktop program does), starts audio from
the microphone to the speakers and the headset, waits, then samples every engine thread's share of
a core with scripts/engine_thread_cpu.sh, and the server's share over the same seconds. In the same
repetition it starts the same server layout again with the server's own module-loopback from the
microphone to the speakers and to the headset (latency_msec 10) instead of the engine, and samples
the server's share; then it runs the same session offline (bench_engine_graph's
BM_DefaultSessionThroughEngineBlock at the engine's block size: the default session through the
engine's block path) for its share of a core, and the same server layout once more with
pulse_client_floor (bench/engine) carrying the microphone to both sinks at the engine's period
from the sound library's own thread: what the library and the kernel cost for those streams alone;
and, last, thread_wake_cost (bench/engine): what one thread wake costs the host at the engine's 2 ms
cycle, in processor time.

Each repetition prints its main thread's share, the engine and device threads' share (every thread
but the main thread, the thread pool and the D-Bus thread) against the goal 1.2 x the offline cost
+ 2 % of a core, the sound library's floor for the same streams, the host's cost of a wake and what
the engine and device threads' wakes come to at that cost, the engine process's share beside
module-loopback's (the server's share with the
loopback, beside the server's share under the engine), and the load average; the summary gives the
median and range of each over the repetitions, and per thread name.

  python3 scripts/engine_session_cpu.py [--engine build/bin/ZolvEngine] [--repetitions 7]
      [--settle 5] [--seconds 20] [--cores 14] [--bench build/bench/bench_engine_graph]
      [--floor build/bench/pulse_client_floor] [--wake build/bench/thread_wake_cost]
      [--streams] [--server-log FILE]

Engine, sound servers, feeder, client and the offline bench run on --cores (taskset). Nothing is
left behind: the servers and the engine run in temporary folders and end with the run.
"""

import argparse
import base64
import hashlib
import json
import math
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT_S = 20.0
# Threads of the engine that neither carry audio nor serve the control client.
IDLE_THREADS = ("Thread_(pooled)", "QDBusConnection")
LOOPBACK_LATENCY_MS = 10
# The private sound server of every run (--server).
SERVER = "pulseaudio"


def endpoint_id(kind, name):
    return base64.b64encode(f"pulse:{kind}:{name}".encode()).decode()


def pinned(cores, command):
    return ["taskset", "-c", cores] + command


class SoundServer:
    """The tests' small desktop: speakers, a headset and a microphone that remaps the monitor of the
    null sink "micfeed"."""

    # Bus facts make the speakers and the microphone's feed devices: the engine takes a bare null sink
    # for a virtual endpoint, which it refuses as the headphones.
    MODULES = [
        "module-null-sink sink_name=speakers rate=48000 format=float32le "
        "sink_properties='device.description=Speakers device.bus=pci'",
        "module-null-sink sink_name=headset rate=48000 format=s16le sink_properties='device.description=Headset "
        "device.form_factor=headset device.bus=bluetooth device.string=00:11:22:33:44:55'",
        "module-null-sink sink_name=micfeed rate=48000 format=float32le sink_properties=device.bus=pci",
        "module-remap-source master=micfeed.monitor source_name=microphone "
        "source_properties='device.description=Microphone device.form_factor=microphone'",
    ]

    def __init__(self, folder, cores, loopback=False, log=None):
        self.loopback = loopback
        self.log = log
        self.folder = folder
        self.cores = cores
        self.socket = os.path.join(folder, "native")
        self.address = "unix:" + self.socket
        self.process = None
        self.feeder = None

    def environment(self):
        env = dict(os.environ)
        for name in ("HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            env[name] = self.folder
        env.pop("PULSE_SERVER", None)
        return env

    # WirePlumber opens none of the machine's devices (its settings read after the packaged ones).
    PIPEWIRE_NO_DEVICES = {
        "wireplumber/main.lua.d/51-zolv-no-devices.lua":
            "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n",
        "wireplumber/bluetooth.lua.d/51-zolv-no-bluetooth.lua": "bluez_monitor.enabled = false\n",
    }

    def start(self):
        if SERVER == "pipewire":
            self.start_pipewire()
            return
        arguments = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--realtime=no", "--high-priority=no", "--log-target=stderr"]
        if self.log:
            arguments.append("--log-level=debug")
        arguments += ["--load=" + module for module in self.MODULES]
        if self.loopback:
            # The server's own microphone-to-speakers and microphone-to-headset, as the engine plays.
            arguments += [f"--load=module-loopback source=microphone sink={sink} latency_msec={LOOPBACK_LATENCY_MS} "
                          "source_dont_move=true sink_dont_move=true" for sink in ("speakers", "headset")]
        arguments.append(f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}")
        self.process = subprocess.Popen(pinned(self.cores, arguments), env=self.environment(), cwd=self.folder,
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(self.log, "a") if self.log else subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not come up")
            time.sleep(0.01)
        self.pactl("set-default-sink", "speakers")
        self.pactl("set-default-source", "microphone")

    def start_pipewire(self):
        """The same layout on a private PipeWire world: a message bus, pipewire, WirePlumber and
        pipewire-pulse in this folder, the modules loaded through pactl. `process` is pipewire, which
        runs the sinks and the streams' graph; the server's share counts pipewire-pulse beside it."""
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        for path, text in self.PIPEWIRE_NO_DEVICES.items():
            os.makedirs(os.path.dirname(os.path.join(self.folder, path)), exist_ok=True)
            with open(os.path.join(self.folder, path), "w") as settings:
                settings.write(text)
        bus_config = os.path.join(self.folder, "bus.conf")
        with open(bus_config, "w") as config:
            config.write("<busconfig><listen>unix:path=%s</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                         "<allow receive_sender=\"*\"/></policy></busconfig>\n" % os.path.join(self.folder, "bus"))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + bus_config, "--nofork"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = self.environment()
        env.update(XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.folder, "bus"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.folder, "bus"))
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        log = open(self.log, "a") if self.log else subprocess.DEVNULL
        deadline = time.monotonic() + 10
        def wait_for(path):
            while not os.path.exists(path):
                if time.monotonic() > deadline or any(p.poll() is not None for p in self.parts):
                    raise RuntimeError("the PipeWire world did not come up")
                time.sleep(0.01)
        self.parts = []
        time.sleep(0.1)
        self.process = subprocess.Popen(pinned(self.cores, ["pipewire"]), env=env, cwd=self.folder,
                                        stdout=subprocess.DEVNULL, stderr=log)
        self.parts.append(self.process)
        wait_for(os.path.join(runtime, "pipewire-0"))
        for program in ("wireplumber", "pipewire-pulse"):
            self.parts.append(subprocess.Popen(pinned(self.cores, [program]), env=env, cwd=self.folder,
                                               stdout=subprocess.DEVNULL, stderr=log))
        self.pulse = self.parts[-1]
        self.socket = os.path.join(runtime, "pulse", "native")
        self.address = "unix:" + self.socket
        wait_for(self.socket)
        while "wireplumber" not in self.pactl_output("list", "short", "clients"):
            if time.monotonic() > deadline:
                raise RuntimeError("WirePlumber did not connect")
            time.sleep(0.05)
        modules = list(self.MODULES)
        if self.loopback:
            modules += [f"module-loopback source=microphone sink={sink} latency_msec={LOOPBACK_LATENCY_MS} "
                        "source_dont_move=true sink_dont_move=true" for sink in ("speakers", "headset")]
        for module in modules:
            name, _, module_arguments = module.partition(" ")
            self.pactl("load-module", name, module_arguments)
        while "microphone" not in self.pactl_output("list", "short", "sources"):
            if time.monotonic() > deadline:
                raise RuntimeError("PipeWire did not list the microphone")
            time.sleep(0.05)
        self.pactl("set-default-sink", "speakers")
        self.pactl("set-default-source", "microphone")

    def server_pids(self):
        """The processes whose share is the server's: pulseaudio, or pipewire and pipewire-pulse."""
        return [self.process.pid] + ([self.pulse.pid] if SERVER == "pipewire" else [])

    def pactl_output(self, *arguments):
        env = dict(os.environ, PULSE_SERVER=self.address)
        return subprocess.run(["pactl", *arguments], env=env, capture_output=True, text=True).stdout

    def pactl(self, *arguments):
        env = dict(os.environ, PULSE_SERVER=self.address)
        subprocess.run(["pactl", *arguments], env=env, check=True, stdout=subprocess.DEVNULL)

    def stream_latencies(self):
        """Each client stream's latencies as the server reports them: one line a stream."""
        env = dict(os.environ, PULSE_SERVER=self.address)
        lines = []
        for kind in ("sink-inputs", "source-outputs"):
            listing = subprocess.run(["pactl", "list", kind], env=env, check=True, capture_output=True,
                                     text=True).stdout
            for block in listing.split("\n\n"):
                fields = [line.strip() for line in block.splitlines()]
                device = next((field for field in fields if field.startswith(("Sink:", "Source:"))), "")
                latencies = [field for field in fields if "Latency:" in field]
                if latencies:
                    lines.append(f"{kind} {device}: " + ", ".join(latencies))
        return lines

    def feed_sine(self, seconds):
        """Plays a 1 kHz sine at -23 dBFS into the microphone's feed for `seconds`."""
        rate, amplitude = 48000, 10 ** (-23 / 20)
        period = [amplitude * math.sin(2 * math.pi * 1000 * frame / rate) for frame in range(48)]
        one_period = struct.pack("<96f", *[value for value in period for _ in range(2)])
        path = os.path.join(self.folder, "feed.raw")
        with open(path, "wb") as feed:
            feed.write(one_period * (1000 * int(seconds)))
        env = dict(os.environ, PULSE_SERVER=self.address)
        # One step below full volume: the feed's sink then mixes it into blocks of the server's own, as
        # a capture device's are. At full volume the feeder's blocks pass through the sink, its monitor
        # and the remap to the engine's record stream untouched; PulseAudio cannot hand another
        # client's shared blocks on by reference, so it copies each fragment through the connection,
        # which signals the engine once for the frame's header and often again for its data.
        with open(path, "rb") as feed:
            self.feeder = subprocess.Popen(
                pinned(self.cores, ["pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                    "--latency-msec=300", "--volume=65535", "--playback", "--device=micfeed"]),
                env=env, stdin=feed, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        parts = list(reversed(getattr(self, "parts", []))) + [getattr(self, "bus", None)]
        for process in [self.feeder, self.process] + parts:
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(2)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class Engine:
    """ZolvEngine in isolated storage on the sound server, and its one control client."""

    def __init__(self, program, folder, server_address, cores):
        self.home = os.path.join(folder, "home")
        root = os.path.realpath(os.path.join(folder, "root"))
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        os.chmod(os.path.join(self.home, "run"), 0o700)
        os.makedirs(os.path.join(root, "ui"))
        name = "Zolv.Engine.v1." + hashlib.sha256((root + "/ui/location-18").encode()).hexdigest()[:16]
        self.socket_path = os.path.join(self.home, "run", "zolv", name)
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data",
                   XDG_CONFIG_HOME=self.home + "/config", XDG_RUNTIME_DIR=self.home + "/run",
                   ZOLV_TEST_ROOT=root, PULSE_SERVER=server_address)
        env.pop("ZOLV_AUDIO_WORLD", None)
        self.process = subprocess.Popen(
            pinned(cores, [program, "--isolated-test-settings", "--audio-host", "server", "--socket", name]),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.connection = None
        self.buffer = b""
        self.first_state = None
        self.next_id = 1
        self.latest_state = {}
        self.pushes = 0
        self.reader = None
        self.reading = False

    def connect(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            try:
                self.connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.connection.connect(self.socket_path)
                break
            except OSError:
                self.connection.close()
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the engine's control socket did not come up")
                time.sleep(0.05)
        self.first_state = self.read_message()["state"]

    def read_message(self):
        while b"\n" not in self.buffer:
            chunk = self.connection.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the engine closed the control connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, op, args=None):
        safety = self.first_state["audioSafety"]
        request_id = self.next_id
        self.next_id += 1
        line = json.dumps({"id": request_id, "op": op, "args": args or {}, "engineInstance": safety["engineInstance"],
                           "ownerGeneration": safety["ownerGeneration"]}, separators=(",", ":"))
        self.connection.sendall(line.encode() + b"\n")
        while True:
            message = self.read_message()
            if message.get("type") == "state":
                self.latest_state = message["state"]
            elif message.get("type") == "ack" and message.get("id") == request_id:
                return message

    def start_audio(self):
        arguments = {"input": endpoint_id("source", "microphone"), "monitor": endpoint_id("sink", "speakers"),
                     "output": endpoint_id("sink", "headset")}
        waiting = ("所选输入设备当前不可用", "所选输出设备或声道当前不可用，请检查连接并重新选择")
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            reply = self.request("start", arguments)
            if reply.get("code") != "device_inventory_pending" and reply.get("error") not in waiting:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the devices never became available: " + reply.get("error", ""))
            time.sleep(0.2)
        if not reply.get("ok"):
            raise RuntimeError("start was refused: " + reply.get("error", ""))
        while not self.latest_state.get("running") or not self.block_frames():
            if time.monotonic() > deadline:
                raise RuntimeError("audio did not start")
            message = self.read_message()
            if message.get("type") == "state":
                self.latest_state = message["state"]

    def block_frames(self):
        """The engine's nominal block size as its status reports it, 0 before its first block. (The last
        block's size varies: a block cut short to what the capture holds is smaller.)"""
        io = self.latest_state.get("audioIo", {})
        if not int(io.get("processBlockFrames", {}).get("last", 0)):
            return 0
        return int(io.get("nominalBlockFrames", 0)) or int(io["processBlockFrames"]["last"])

    def keep_reading(self):
        """Reads (and drops) every later message, as a client that keeps up does."""
        self.reading = True

        def drain():
            while self.reading:
                try:
                    chunk = self.connection.recv(1 << 20)
                except OSError:
                    return
                if not chunk:
                    return
                self.pushes += chunk.count(b"\n")

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()

    def stop(self):
        self.reading = False
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.connection:
            self.connection.close()


def sample_threads(pid, seconds):
    """{thread name: share %} and {thread name: wakes a second} (threads of one name added up), the main
    thread as "main", plus the total and the load average."""
    output = subprocess.run(["bash", os.path.join(SCRIPTS, "engine_thread_cpu.sh"), str(pid), str(seconds)],
                            check=True, capture_output=True, text=True).stdout
    shares, wakes, total, load = {}, {}, 0.0, ""
    for line in output.splitlines():
        parts = line.split()
        if parts[0] == "total":
            total = float(parts[1])
        elif parts[0] == "load":
            load = " ".join(parts[1:])
        else:
            name = "main" if "(main)" in parts else parts[3]
            shares[name] = shares.get(name, 0.0) + float(parts[0])
            wakes[name] = wakes.get(name, 0.0) + float(parts[-1].removesuffix("/s"))
    return shares, wakes, total, load


def process_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # After the name: utime is field 14 and stime 15 of the whole line.
    return int(fields[11]) + int(fields[12])


class ProcessShare:
    """Whole processes' share of one core between start() and stop(), summed."""

    def __init__(self, *pids):
        self.pids = pids

    def start(self):
        self.ticks = sum(process_ticks(pid) for pid in self.pids)
        self.time = time.monotonic()

    def stop(self):
        ticks = sum(process_ticks(pid) for pid in self.pids) - self.ticks
        return 100.0 * ticks / os.sysconf("SC_CLK_TCK") / (time.monotonic() - self.time)


def loopback_run(arguments):
    """The server's share of a core while its module-loopback plays the fed microphone."""
    folder = tempfile.mkdtemp(prefix="zolv-loopback-cpu-")
    server = SoundServer(os.path.join(folder, "server"), arguments.cores, loopback=True)
    os.makedirs(server.folder)
    try:
        server.start()
        server.feed_sine(arguments.settle + arguments.seconds + 10)
        time.sleep(arguments.settle)
        share = ProcessShare(*server.server_pids())
        share.start()
        time.sleep(arguments.seconds)
        return share.stop()
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def floor_run(arguments, block_frames):
    """The share of a core of the least client that carries the fed microphone to the speakers and the
    headset at the engine's period (bench/engine/pulse_client_floor.cpp)."""
    folder = tempfile.mkdtemp(prefix="zolv-floor-cpu-")
    server = SoundServer(os.path.join(folder, "server"), arguments.cores)
    os.makedirs(server.folder)
    try:
        server.start()
        server.feed_sine(arguments.settle + arguments.seconds + 10)
        period_ms = max(1, round(block_frames * 1000 / 48000))
        output = subprocess.run(
            pinned(arguments.cores, [arguments.floor, "microphone", str(period_ms), str(arguments.settle),
                                     str(arguments.seconds), "speakers", "headset"]),
            env=dict(os.environ, PULSE_SERVER=server.address), check=True, capture_output=True, text=True).stdout
        fields = dict(word.split("=", 1) for word in output.split())
        return float(fields["floor_percent"])
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def wake_cost(arguments):
    """{"woken_us", "waker_us", "timer_us"}: the processor time of one wake on --cores (a thread asleep on
    an eventfd that another thread writes, the write itself, a thread sleeping to the clock)."""
    output = subprocess.run(pinned(arguments.cores, [arguments.wake, "5"]), check=True, capture_output=True,
                            text=True).stdout
    fields = dict(word.split("=", 1) for word in output.split()[1:])
    return {name: float(fields[name]) for name in ("woken_us", "waker_us", "timer_us")}


def offline_share(arguments, block_frames):
    """The default session rendered offline through the engine's block path, as a share of a core:
    the CPU time of one block over the block's duration."""
    output = subprocess.run(
        pinned(arguments.cores, [arguments.bench, f"--benchmark_filter=BM_DefaultSessionThroughEngineBlock/{block_frames}$",
                                 "--benchmark_min_time=2", "--benchmark_format=json"]),
        check=True, capture_output=True, text=True).stdout
    if not output.strip():
        raise RuntimeError(f"the bench has no row for {block_frames} frames")
    runs = [run for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
    if not runs:
        raise RuntimeError(f"the bench has no row for {block_frames} frames")
    multiplier = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return 100.0 * runs[0]["cpu_time"] * multiplier / (block_frames / 48000.0)


def one_run(arguments):
    folder = tempfile.mkdtemp(prefix="zolv-engine-cpu-")
    log = os.path.abspath(arguments.server_log) if arguments.server_log else None
    server = SoundServer(os.path.join(folder, "server"), arguments.cores, log=log)
    os.makedirs(server.folder)
    engine = None
    try:
        server.start()
        server.feed_sine(arguments.settle + arguments.seconds + START_TIMEOUT_S + 10)
        engine = Engine(arguments.engine, folder, server.address, arguments.cores)
        engine.connect()
        engine.start_audio()
        engine.keep_reading()
        time.sleep(arguments.settle)
        # taskset's child is the engine itself (taskset execs it).
        pushes_before = engine.pushes
        server_share = ProcessShare(*server.server_pids())
        server_share.start()
        shares, wakes, total, load = sample_threads(engine.process.pid, arguments.seconds)
        server_percent = server_share.stop()
        if arguments.streams:
            for line in server.stream_latencies():
                print("  " + line, flush=True)
        pushes = (engine.pushes - pushes_before) / arguments.seconds
        return shares, wakes, total, load, pushes, server_percent, engine.block_frames()
    finally:
        if engine:
            engine.stop()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(SCRIPTS, "..", "build", "bin", "ZolvEngine"))
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds between audio start and sampling")
    parser.add_argument("--seconds", type=float, default=20.0, help="seconds sampled")
    parser.add_argument("--cores", default="14", help="cores for engine, server, feeder and client (taskset)")
    parser.add_argument("--bench", default=os.path.join(SCRIPTS, "..", "build", "bench", "bench_engine_graph"),
                        help="the offline render bench")
    parser.add_argument("--floor", default=os.path.join(SCRIPTS, "..", "build", "bench", "pulse_client_floor"),
                        help="the sound library's floor probe")
    parser.add_argument("--wake", default=os.path.join(SCRIPTS, "..", "build", "bench", "thread_wake_cost"),
                        help="the host's wake cost probe")
    parser.add_argument("--streams", action="store_true",
                        help="print each stream's latencies as the server reports them, after each run's sampling")
    parser.add_argument("--server-log", help="append the engine runs' server log at debug level to this file "
                                             "(the buffer attributes each stream asked for and was granted)")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio",
                        help="the private sound server: PulseAudio, or PipeWire with WirePlumber and pipewire-pulse")
    arguments = parser.parse_args()
    global SERVER
    SERVER = arguments.server
    if not os.access(arguments.engine, os.X_OK):
        sys.exit(f"engine_session_cpu: no engine at {arguments.engine}")
    if not os.access(arguments.bench, os.X_OK):
        sys.exit(f"engine_session_cpu: no offline bench at {arguments.bench}")
    if not os.access(arguments.floor, os.X_OK):
        sys.exit(f"engine_session_cpu: no floor probe at {arguments.floor}")
    if not os.access(arguments.wake, os.X_OK):
        sys.exit(f"engine_session_cpu: no wake cost probe at {arguments.wake}")

    def spread(values):
        return f"{statistics.median(values):6.2f} % [{min(values):.2f}, {max(values):.2f}]"

    runs = []
    for repetition in range(arguments.repetitions):
        shares, wakes, total, load, pushes, server_percent, block_frames = one_run(arguments)
        loopback_percent = loopback_run(arguments)
        offline = offline_share(arguments, block_frames)
        floor = floor_run(arguments, block_frames)
        wake = wake_cost(arguments)
        main_share = shares.get("main", 0.0)
        audio = sum(share for name, share in shares.items() if name != "main" and name not in IDLE_THREADS)
        goal = 1.2 * offline + 2.0
        audio_wakes = sum(woken for name, woken in wakes.items() if name != "main" and name not in IDLE_THREADS)
        # Each wake at the woken thread's cost and that of the write that woke it.
        wake_share = audio_wakes * (wake["woken_us"] + wake["waker_us"]) / 1e4
        runs.append({"shares": shares, "wakes": wakes, "total": total, "main": main_share, "audio": audio, "offline": offline,
                     "goal": goal, "floor": floor, "server": server_percent, "loopback": loopback_percent,
                     "wake": wake, "audio_wakes": audio_wakes, "wake_share": wake_share})
        print(f"run {repetition + 1}: main {main_share:.2f} %  engine+device threads {audio:.2f} % "
              f"(goal {goal:.2f} % = 1.2 x offline {offline:.2f} % at {block_frames} frames + 2 %; "
              f"the sound library's floor for these streams {floor:.2f} %)  "
              f"wakes {audio_wakes:.0f}/s at {wake['woken_us']:.1f} + {wake['waker_us']:.1f} us = {wake_share:.2f} %  "
              f"engine process {total:.2f} % (server beside it {server_percent:.2f} %)  "
              f"module-loopback {loopback_percent:.2f} % of the server  messages {pushes:.1f}/s  load {load}",
              flush=True)

    names = sorted({name for run in runs for name in run["shares"]},
                   key=lambda name: -statistics.median(run["shares"].get(name, 0.0) for run in runs))
    print(f"share of one core over {arguments.seconds:g} s, {len(runs)} runs: median [min, max]; wakes a second")
    for name in names:
        woken = [run["wakes"].get(name, 0.0) for run in runs]
        print(f"  {name:22} {spread([run['shares'].get(name, 0.0) for run in runs])}  "
              f"{statistics.median(woken):6.0f}/s [{min(woken):.0f}, {max(woken):.0f}]")
    print(f"  {'main thread':22} {spread([run['main'] for run in runs])}  (goal below 1 %)")
    print(f"  {'engine+device threads':22} {spread([run['audio'] for run in runs])}")
    print(f"  {'goal 1.2 x offline + 2':22} {spread([run['goal'] for run in runs])}")
    print(f"  {'offline render':22} {spread([run['offline'] for run in runs])}")
    print(f"  {'sound library floor':22} {spread([run['floor'] for run in runs])}  (pulse_client_floor, same streams)")
    above = [run["audio"] - run["offline"] for run in runs]
    print(f"  {'threads above offline':22} {spread(above)}  (the goal allows 0.2 x offline + 2 %)")
    print(f"  {'engine+device wakes':22} {statistics.median(run['audio_wakes'] for run in runs):6.0f}/s  at the host's cost "
          f"{spread([run['wake_share'] for run in runs])}")
    for name, label in (("woken_us", "a wake, woken thread"), ("waker_us", "a wake, the write"),
                        ("timer_us", "a timer-paced wake")):
        values = [run["wake"][name] for run in runs]
        print(f"  {label:22} {statistics.median(values):6.1f} us [{min(values):.1f}, {max(values):.1f}]  (thread_wake_cost)")
    ratios = [run["audio"] / run["offline"] for run in runs if run["offline"] > 0]
    print(f"  {'threads / offline':22} {statistics.median(ratios):6.2f}   [{min(ratios):.2f}, {max(ratios):.2f}]")
    print(f"  {'engine process':22} {spread([run['total'] for run in runs])}")
    print(f"  {'module-loopback':22} {spread([run['loopback'] for run in runs])}  (the server's share)")
    print(f"  {'server beside engine':22} {spread([run['server'] for run in runs])}")
    with open("/proc/loadavg") as load:
        print("load " + " ".join(load.read().split()[:3]))


if __name__ == "__main__":
    main()
