#!/usr/bin/python3
"""From a window's text to a context proposal, in the real program.

The built `kestrin` runs on a private Xvfb inside a private session bus (so
the accessibility bus is there for `pellix`), driven through WebKitWebDriver,
with its real companions: the retrieval service is started first and is
already running, then the capture router. Each round shows a new sentence in
a text-editor window and gives it the focus, then times each step of the loop
as seconds since the text was on screen:

  capture      the router read the window ("Extracted: accessibility")
  payload      the program took the router's CONTENT_PAYLOAD line
  queue        the capture is in the program's queue ("QUEUED")
  index        the retrieval service ingested it ("Ingest result: status=Created")
  retrievable  a query to the retrieval service finds the sentence
  proposed     build_context, asked about it, proposes it

The goal is "retrievable" within 10 s of the text appearing (the router's
tick is 5 s by default, so a capture can wait up to one tick).

  bench/work_to_context_timing.py <build folder> [ROUNDS]
"""

import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
here = os.path.dirname(os.path.abspath(__file__))
window_script = os.path.join(here, "..", "apps", "client", "conduro", "tests", "program", "test_window.py")
kestrin = os.path.join(build, "apps/client/desktop/kestrin")
driver_program = "/usr/bin/WebKitWebDriver"
# How long one step may take before the round is reported as failed.
GUARD = 120.0
STEPS = ("capture", "payload", "queue", "index", "retrievable", "proposed")
# Rare words, so a sentence is found by its own words and by nothing else.
WORDS = ("quokka", "zeppelin", "marmalade", "archivist", "ptarmigan", "cairngorm", "vermilion", "gazebo", "walrus",
         "heron", "obsidian", "lanternfish", "tamarind", "quasar", "juniper", "bassoon")

# A stop by signal still ends every program the bench started.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
work = tempfile.mkdtemp(prefix="kestrin-loop-bench-")
procs = []
lines = []  # (monotonic time, text) of the program's output
lines_lock = threading.Lock()


def start(args, **kw):
    p = subprocess.Popen(args, start_new_session=True, **kw)
    procs.append(p)
    return p


def keep_lines(stream):
    for raw in iter(stream.readline, b""):
        with lines_lock:
            lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))


def first_line(since, *needles):
    """The time of the first output line after `since` holding every needle."""
    with lines_lock:
        for at, text in lines:
            if at >= since and all(n in text for n in needles):
                return at
    return None


def webdriver(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=GUARD) as r:
        return json.loads(r.read() or b"null")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=30)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(self.path)


def query(socket_path, text):
    """The texts of the retrieval service's hits for `text`; [] when it cannot answer."""
    try:
        c = UnixHTTP(socket_path)
        c.request("POST", "/query", json.dumps({"query": text, "top_k": 10}), {"Content-Type": "application/json"})
        reply = json.loads(c.getresponse().read())
        c.close()
        return [hit.get("text", "") for hit in reply.get("results", [])]
    except (OSError, ValueError, http.client.HTTPException):
        return []


def until(condition, guard=GUARD):
    end = time.monotonic() + guard
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


try:
    for sub in ("home", "config", "data", "cache", "state", "runtime", "tmp"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_STATE_HOME=os.path.join(work, "state"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
               TMPDIR=os.path.join(work, "tmp"), GDK_BACKEND="x11")
    for outside in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES"):
        env.pop(outside, None)
    service_socket = os.path.join(work, "runtime", "tessel.sock")
    env["TESSEL_SOCKET"] = service_socket
    env["CONDURO_CHROME_SOCKET"] = os.path.join(work, "runtime", "chrome.sock")

    r, w = os.pipe()
    start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
          pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    # The session bus activates the accessibility bus when a program asks for it.
    bus = start(["dbus-daemon", "--session", "--print-address=1", "--nofork"], stdout=subprocess.PIPE, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()

    port = free_port()
    driver = start([driver_program, "--port=%d" % port], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    threading.Thread(target=keep_lines, args=(driver.stdout,), daemon=True).start()
    def driver_ready():
        if driver.poll() is not None:
            sys.exit("WebKitWebDriver ended")
        try:
            return webdriver(port, "GET", "/status")
        except OSError:
            return None

    if not until(driver_ready, 20):
        sys.exit("WebKitWebDriver did not answer")
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": kestrin, "args": ["--automation"]}}}}
    try:
        session = "/session/" + webdriver(port, "POST", "/session", caps)["value"]["sessionId"]
    except (OSError, KeyError, ValueError) as e:
        with lines_lock:
            sys.exit("no session with the program (%s); its output:\n  %s" % (e, "\n  ".join(t for _, t in lines[-40:])))

    def script(source, kind="sync"):
        return webdriver(port, "POST", session + "/execute/" + kind, {"script": source, "args": []})["value"]

    def invoke(command, args=None):
        reply = script("const done = arguments[arguments.length - 1];"
                       "window.__KESTRIN_INTERNALS__.invoke(%s, %s).then(v => done({resolved: v}), e => done({rejected: e}));"
                       % (json.dumps(command), json.dumps(args or {})), "async")
        if "rejected" in reply:
            raise RuntimeError("%s: %s" % (command, reply["rejected"]))
        return reply["resolved"]

    if not until(lambda: script("return typeof window.__KESTRIN_INTERNALS__ === 'object' && document.readyState === 'complete';")):
        sys.exit("the main window did not load")
    # The retrieval service runs before the loop starts; then the router.
    invoke("start_tessel_sidecar")
    if not until(lambda: invoke("is_tessel_sidecar_running")):
        sys.exit("the retrieval service did not start")
    invoke("start_router")
    if not until(lambda: invoke("get_router_status").get("running")):
        sys.exit("the capture router did not start")

    results = []
    for n in range(rounds):
        words = [WORDS[(n * 5 + k) % len(WORDS)] for k in range(4)]
        marker = "benchmark%d%s" % (n, uuid.uuid4().hex[:6])
        sentence = "The %s %s saw %s near the %s %s." % (words[0], words[1], marker, words[2], words[3])
        title = "Bench note %d" % n
        window = start(["/usr/bin/python3", window_script, "--title", title, "--text", sentence,
                        "--app-id", "org.gnome.TextEditor"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        window.stdout.readline()  # "window <id> pid <pid>": drawn with its text
        window.stdin.write(b"focus\n")
        window.stdin.flush()
        window.stdout.readline()  # "done": focused and drawn again
        t0 = time.monotonic()
        at = {step: None for step in STEPS}
        prompt = "What did the %s %s see near the %s %s? %s" % (words[0], words[1], words[2], words[3], marker)

        def proposed():
            result = invoke("build_context", {"conversationId": str(uuid.uuid4()), "turnId": str(uuid.uuid4()),
                                              "userMessage": prompt, "contextEnabled": True, "maxChunks": 8})
            items = (result.get("chunks") or []) + (result.get("proposals") or [])
            return any(marker in (i.get("content") or "") for i in items)

        # Every step is watched at once, so a late or missing one delays no other.
        watch = {
            "capture": lambda: first_line(t0, "Extracted: accessibility - " + title),
            "payload": lambda: first_line(t0, "[router] CONTENT_PAYLOAD:"),
            "queue": lambda: first_line(t0, "QUEUED: " + title),
            "index": lambda: first_line(t0, "Ingest result: status=Created"),
            "retrievable": lambda: time.monotonic() if any(
                marker in h for h in query(service_socket, marker + " " + " ".join(words))) else None,
            # Asked only once the service finds it, as a user asks after the fact.
            "proposed": lambda: time.monotonic() if at["retrievable"] and proposed() else None,
        }
        end = t0 + GUARD
        while time.monotonic() < end and any(at[s] is None for s in STEPS):
            for step in STEPS:
                if at[step] is None:
                    at[step] = watch[step]()
            time.sleep(0.05)
        if any(at[s] is None for s in STEPS):
            with lines_lock:
                seen = [text for when, text in lines if when >= t0 and ("ingest" in text.lower() or "[router]" in text)]
            print("round %d missed a step; the program's output meanwhile:\n  " % n + "\n  ".join(seen[-40:]),
                  file=sys.stderr)
        row = {step: (at[step] - t0 if at[step] else None) for step in STEPS}
        results.append(row)
        print("round %d: " % n + "  ".join("%s %s" % (s, "%.2f s" % row[s] if row[s] is not None else "never")
                                          for s in STEPS), flush=True)
        window.kill()
        window.wait()

    print("\nseconds since the text appeared (median / worst of %d rounds):" % rounds)
    for step in STEPS:
        values = [r[step] for r in results if r[step] is not None]
        missing = len(results) - len(values)
        if values:
            print("  %-12s %6.2f / %6.2f%s" % (step, statistics.median(values), max(values),
                                              "  (%d never)" % missing if missing else ""))
        else:
            print("  %-12s never" % step)
    worst = [r["retrievable"] for r in results]
    ok = all(v is not None and v <= 10.0 for v in worst)
    print("goal (retrievable within 10 s): %s" % ("met" if ok else "NOT met"))
    try:
        webdriver(port, "DELETE", session)
    except OSError:
        pass
finally:
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.killpg(p.pid, 15)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, 9)
                p.wait()
    shutil.rmtree(work, ignore_errors=True)
