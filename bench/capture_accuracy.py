#!/usr/bin/python3
"""How much of a document the reader captures from real programs, and how much
of what it captures is not the document: mousepad and gedit (with its side
panel) on a text file, GTK 3 and GTK 4 notebooks with two tabs, and one
LibreOffice process holding a document, a spreadsheet and a deck, each read
by the real `pellix --app <id>` as the capture router runs it, in three
private sessions, each with a session bus and the accessibility bus: X11
(Xvfb), GNOME Wayland (headless mutter) and wlroots Wayland (headless sway,
run as the unprivileged user kestrin-compositor, made when missing; the
programs are native Wayland clients there). Run as root.

For each program:
  recall - the share of the document's distinct words found in the capture;
  noise  - the share of the captured words (counted with repeats) that are
           not words of the document (menus, tab labels, banners, panels).
Words are runs of letters and digits, compared in lower case. A text file's
document is its text; a notebook's is its shown tab's text; an office file's
is the text its document reader gives (the fixture's expected text).

  bench/capture_accuracy.py <build folder> [x11|mutter|sway ...]
"""

import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
sessions = sys.argv[2:] or ["x11", "mutter", "sway"]
COLUMNS = {"x11": "X11", "mutter": "GNOME Wayland", "sway": "wlroots Wayland"}
here = os.path.dirname(os.path.abspath(__file__))
pellix = os.path.join(build, "apps/client/pellix/pellix")
notebook = os.path.join(here, "..", "apps/client/pellix/tests/atspi/notebook_window.py")
fixtures = os.path.join(here, "..", "apps/client/pellix/tests/documents/fixtures/libreoffice")

NOTES = ("The norbrimwald survey counted plovers curlews and godwits along the northern estuary in March. "
         "Volunteers walked eleven transects at low tide and logged every flock within two hundred metres. "
         "Curlew numbers fell for the third year while godwits returned to the mudflats near the old sluice. "
         "Next season the team will add a dawn count and share the tallies with the regional trust.\n")
SHOWN = "Plover survey totals for March came to four hundred and twelve birds across the eastern marsh"
HIDDEN = "Second page kept behind its tab"

work = tempfile.mkdtemp(prefix="capture-accuracy-")
procs = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    procs.append(p)
    return p


def words(text):
    return re.findall(r"\w+", text.lower())


def read(env, app_id, wanted, limit=240):
    end = time.monotonic() + limit
    content = ""
    while time.monotonic() < end:
        run = subprocess.run([pellix, "--app", app_id], env=env, capture_output=True, text=True)
        if run.returncode == 0:
            content = json.loads(run.stdout).get("content", "")
            if wanted.lower() in content.lower():
                return content
        time.sleep(0.5)
    return content


results = {}


def report(session, name, document, captured):
    doc = set(words(document))
    got = words(captured)
    recall = len(doc & set(got)) / len(doc) if doc else 0.0
    noise = sum(1 for w in got if w not in doc) / len(got) if got else 0.0
    print("%-16s %-42s recall %5.1f %%   noise %5.1f %%   (%d document words, %d captured words)" %
          (COLUMNS[session], name, 100 * recall, 100 * noise, len(doc), len(got)), flush=True)
    results.setdefault(name, {})[session] = (recall, noise)


def wait_for(path_glob, proc, what, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = [p for p in glob.glob(path_glob) if not p.endswith(".lock")]
        if found:
            return found[0]
        if proc.poll() is not None:
            raise SystemExit("%s ended before it was ready" % what)
        time.sleep(0.1)
    raise SystemExit("%s was not ready within %d s" % (what, limit))


def sway_user():
    user = "kestrin-compositor"
    try:
        return pwd.getpwnam(user)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                        "/usr/sbin/nologin", user], check=True)
        return pwd.getpwnam(user)


def open_session(kind, base):
    """A private session of `kind`: its environment for the programs."""
    env = dict(base)
    bus = start(["dbus-daemon", "--session", "--print-address=1", "--nofork"], stdout=subprocess.PIPE, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kind == "x11":
        r, w = os.pipe()
        start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
              pass_fds=(w,), **quiet)
        os.close(w)
        env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
        env["GDK_BACKEND"] = "x11"
        return env
    env.pop("DISPLAY", None)
    env["GDK_BACKEND"] = "wayland"
    env["XDG_SESSION_TYPE"] = "wayland"
    if kind == "mutter":
        p = start(["mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1600x1000",
                   "--wayland-display", "wayland-kestrin"], env=env, **quiet)
        env["WAYLAND_DISPLAY"] = wait_for(os.path.join(env["XDG_RUNTIME_DIR"], "wayland-kestrin"), p, "mutter")
        return env
    entry = sway_user()
    runtime = tempfile.mkdtemp(prefix="kestrin-sway-")
    os.chown(runtime, entry.pw_uid, entry.pw_gid)
    config = os.path.join(runtime, "config")
    with open(config, "w") as f:
        f.write("xwayland disable\noutput HEADLESS-1 resolution 1600x1000\n")
    os.chmod(config, 0o644)
    sway_env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime, "HOME": runtime, "WLR_BACKENDS": "headless",
                "WLR_RENDERER": "pixman", "WLR_HEADLESS_OUTPUTS": "1", "WLR_LIBINPUT_NO_DEVICES": "1"}
    p = start(["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups", "sway", "-c",
               config], env=sway_env, **quiet)
    env["WAYLAND_DISPLAY"] = wait_for(os.path.join(runtime, "wayland-[0-9]*"), p, "sway")
    return env


def close_session():
    for p in reversed(procs):
        try:
            os.killpg(p.pid, 9) if p.args[0] == "soffice" else p.kill()
        except (ProcessLookupError, PermissionError):
            pass
        p.wait()
    procs.clear()


try:
    for sub in ("config", "runtime", "home", "data", "cache", "docs"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    base = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
                XDG_RUNTIME_DIR=os.path.join(work, "runtime"), XDG_DATA_HOME=os.path.join(work, "data"),
                XDG_CACHE_HOME=os.path.join(work, "cache"), SAL_USE_VCLPLUGIN="gtk3")
    for name in ("WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_MODULES", "AT_SPI_BUS_ADDRESS", "KESTRIN_AX_DESKTOP",
                 "XDG_SESSION_TYPE"):
        base.pop(name, None)

    notes = os.path.join(work, "docs", "norbrimwald.txt")
    with open(notes, "w") as f:
        f.write(NOTES)
    office = [("report.docx", "libreoffice-writer"), ("calc.xlsx", "libreoffice-calc"),
              ("deck.pptx", "libreoffice-impress")]
    paths = []
    for file, _ in office:
        shutil.copy(os.path.join(fixtures, file), os.path.join(work, "docs", file))
        paths.append(os.path.join(work, "docs", file))

    for session in sessions:
        env = open_session(session, base)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        subprocess.run(["gsettings", "set", "org.gnome.gedit.preferences.ui", "side-panel-visible", "true"], **quiet)
        single = [
            ("mousepad, text file", ["mousepad", notes], "org.xfce.mousepad", NOTES),
            ("gedit, text file, side panel open", ["gedit", notes], "org.gnome.gedit", NOTES),
            ("GTK 3 notebook, two tabs", ["/usr/bin/python3", notebook, "--gtk", "3", "--unique", "--app-id",
                                         "org.example.Three", "--title", "Drafts", "--tab", "First=" + SHOWN,
                                         "--tab", "Second=" + HIDDEN], "org.example.Three", SHOWN),
            ("GTK 4 notebook, two tabs", ["/usr/bin/python3", notebook, "--gtk", "4", "--unique", "--app-id",
                                         "org.example.Four", "--title", "Drafts", "--tab", "First=" + SHOWN,
                                         "--tab", "Second=" + HIDDEN], "org.example.Four", SHOWN),
        ]
        for name, args, app_id, document in single:
            p = start(args, **quiet)
            report(session, name, document, read(env, app_id, words(document)[1]))
            p.kill()
            p.wait()
            procs.remove(p)
        start(["soffice", "--norestore", "--nologo", "--nodefault", "--nofirststartwizard"] + paths,
              start_new_session=True, **quiet)
        for file, app_id in office:
            with open(os.path.join(fixtures, file + ".expected.txt")) as f:
                document = f.read()
            report(session, "LibreOffice %s (one soffice.bin)" % file, document, read(env, app_id, document[:20]))
        close_session()

    print()
    print("%-42s" % "recall / noise" + "".join("%24s" % COLUMNS[s] for s in sessions))
    for name, by_session in results.items():
        cells = []
        for s in sessions:
            got = by_session.get(s)
            cells.append("%24s" % ("%5.1f %% / %5.1f %%" % (100 * got[0], 100 * got[1]) if got else "-"))
        print("%-42s" % name + "".join(cells))
finally:
    close_session()
    for runtime in glob.glob(os.path.join(tempfile.gettempdir(), "kestrin-sway-*")):
        shutil.rmtree(runtime, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
