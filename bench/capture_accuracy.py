#!/usr/bin/python3
"""How much of a document the reader captures from real programs, and how much
of what it captures is not the document: mousepad and gedit (with its side
panel) on a text file, GTK 3 and GTK 4 notebooks with two tabs, and one
LibreOffice process holding a document, a spreadsheet and a deck, each read
by the real `pellix --app <id>` as the capture router runs it, on a private
Xvfb with a session bus and the accessibility bus.

For each program:
  recall - the share of the document's distinct words found in the capture;
  noise  - the share of the captured words (counted with repeats) that are
           not words of the document (menus, tab labels, banners, panels).
Words are runs of letters and digits, compared in lower case. A text file's
document is its text; a notebook's is its shown tab's text; an office file's
is the text its document reader gives (the fixture's expected text).

  bench/capture_accuracy.py <build folder>
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1])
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


def report(name, document, captured):
    doc = set(words(document))
    got = words(captured)
    recall = len(doc & set(got)) / len(doc) if doc else 0.0
    noise = sum(1 for w in got if w not in doc) / len(got) if got else 0.0
    print("%-34s recall %5.1f %%   noise %5.1f %%   (%d document words, %d captured words)" %
          (name, 100 * recall, 100 * noise, len(doc), len(got)))


try:
    for sub in ("config", "runtime", "home", "data", "cache", "docs"):
        os.makedirs(os.path.join(work, sub), mode=0o700)
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"), XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), GDK_BACKEND="x11", SAL_USE_VCLPLUGIN="gtk3")
    for name in ("WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_MODULES", "AT_SPI_BUS_ADDRESS", "KESTRIN_AX_DESKTOP"):
        env.pop(name, None)
    r, w = os.pipe()
    start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
          pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    bus = start(["dbus-daemon", "--session", "--print-address=1", "--nofork"], stdout=subprocess.PIPE, env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    notes = os.path.join(work, "docs", "norbrimwald.txt")
    with open(notes, "w") as f:
        f.write(NOTES)
    subprocess.run(["gsettings", "set", "org.gnome.gedit.preferences.ui", "side-panel-visible", "true"], **quiet)

    single = [
        ("mousepad, text file", ["mousepad", notes], "org.xfce.mousepad", NOTES),
        ("gedit, text file, side panel open", ["gedit", notes], "org.gnome.gedit", NOTES),
        ("GTK 3 notebook, two tabs", ["/usr/bin/python3", notebook, "--gtk", "3", "--app-id", "org.example.Three",
                                     "--title", "Drafts", "--tab", "First=" + SHOWN, "--tab", "Second=" + HIDDEN],
         "org.example.Three", SHOWN),
        ("GTK 4 notebook, two tabs", ["/usr/bin/python3", notebook, "--gtk", "4", "--app-id", "org.example.Four",
                                     "--title", "Drafts", "--tab", "First=" + SHOWN, "--tab", "Second=" + HIDDEN],
         "org.example.Four", SHOWN),
    ]
    for name, args, app_id, document in single:
        p = start(args, **quiet)
        report(name, document, read(env, app_id, words(document)[1]))
        p.kill()
        p.wait()

    office = [("report.docx", "libreoffice-writer"), ("calc.xlsx", "libreoffice-calc"),
              ("deck.pptx", "libreoffice-impress")]
    paths = []
    for file, _ in office:
        shutil.copy(os.path.join(fixtures, file), os.path.join(work, "docs", file))
        paths.append(os.path.join(work, "docs", file))
    soffice = start(["soffice", "--norestore", "--nologo", "--nodefault", "--nofirststartwizard"] + paths,
                    start_new_session=True, **quiet)
    for file, app_id in office:
        with open(os.path.join(fixtures, file + ".expected.txt")) as f:
            document = f.read()
        report("LibreOffice %s (one soffice.bin)" % file, document, read(env, app_id, document[:20]))
finally:
    for p in reversed(procs):
        try:
            os.killpg(p.pid, 9) if p.args[0] == "soffice" else p.kill()
        except (ProcessLookupError, PermissionError):
            pass
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
