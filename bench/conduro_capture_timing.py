#!/usr/bin/python3
"""The capture router on a private Xvfb with the real readers:

  idle CPU   - two windows that never change, the router at its default
               5 s tick, CPU time over SECONDS after a warm-up: the router's
               own and that of the reader programs it ran meanwhile;
  latency    - the time from a focus change (the window takes the keyboard
               focus) to the capture line of the newly focused window,
               over several switches.

  bench/conduro_capture_timing.py <build folder> [SECONDS] [SWITCHES]
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
switches = int(sys.argv[3]) if len(sys.argv) > 3 else 6
here = os.path.dirname(os.path.abspath(__file__))
window_script = os.path.join(here, "..", "apps", "client", "conduro", "tests", "program", "test_window.py")
conduro = os.path.join(build, "apps/client/conduro/conduro")
pellix = os.path.join(build, "apps/client/pellix/pellix")
glyphon = os.path.join(build, "apps/client/glyphon/glyphon")

work = tempfile.mkdtemp(prefix="conduro-bench-")
procs = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


try:
    for sub in ("config", "runtime", "home"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"), GDK_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    r, w = os.pipe()
    xvfb = start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    bus = start(["dbus-daemon", "--session", "--print-address=1", "--nofork"], stdout=subprocess.PIPE, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()

    def window(title, text, app_id):
        p = start(["/usr/bin/python3", window_script, "--title", title, "--text", text, "--app-id", app_id],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        p.stdout.readline()  # "window <id> pid <pid>"
        return p

    def command(p, line):
        p.stdin.write((line + "\n").encode())
        p.stdin.flush()
        p.stdout.readline()  # "done"

    a = window("Alpha", "Alpha notes about the quarterly plan", "org.example.Alpha")
    b = window("Board", "The quick brown fox jumps", "org.example.Board")
    command(a, "focus")
    router_env = dict(env, PELLIX_PATH=pellix, GLYPHON_PATH=glyphon,
                      CONDURO_CHROME_SOCKET=os.path.join(work, "runtime", "chrome.sock"),
                      TESSEL_SOCKET=os.path.join(work, "runtime", "none.sock"))
    router = start([conduro], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=router_env)
    buffered = b""

    def next_payload(limit):
        global buffered
        end = time.monotonic() + limit
        while True:
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                if line.startswith(b"CONTENT_PAYLOAD:"):
                    return time.monotonic(), line
            left = end - time.monotonic()
            if left <= 0:
                return None, None
            ready, _, _ = select.select([router.stdout], [], [], left)
            if ready:
                chunk = os.read(router.stdout.fileno(), 65536)
                if not chunk:
                    return None, None
                buffered += chunk

    def drain(limit):
        while next_payload(limit)[0] is not None:
            pass

    next_payload(120)  # the initial extraction
    drain(15)          # and whatever the first visual checks bring

    def cpu(pid):
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / tck, (int(fields[13]) + int(fields[14])) / tck

    own0, kids0 = cpu(router.pid)
    drain(seconds)
    own1, kids1 = cpu(router.pid)
    print("idle %.0f s, 5 s tick, two unchanged 640x360 windows: router %.2f s CPU (%.3f %% of one core); "
          "reader programs it ran %.2f s CPU (%.2f %%)" % (seconds, own1 - own0, 100 * (own1 - own0) / seconds,
                                                          kids1 - kids0, 100 * (kids1 - kids0) / seconds))

    latencies = []
    for i in range(switches):
        target = b if i % 2 == 0 else a
        # New words, so the capture is not skipped as unchanged text.
        command(target, "text Switch number %d brings fresh words" % i)
        command(target, "focus")
        t0 = time.monotonic()
        t1, line = next_payload(120)
        if t1 is None:
            print("switch %d: no capture line within 120 s" % i)
            continue
        latencies.append(t1 - t0)
        drain(6)
    if latencies:
        latencies.sort()
        print("focus change to capture line over %d switches: min %.2f s, median %.2f s, max %.2f s" %
              (len(latencies), latencies[0], latencies[len(latencies) // 2], latencies[-1]))
finally:
    for p in reversed(procs):
        p.kill()
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
