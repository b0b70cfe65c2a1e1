#!/usr/bin/python3
# A stand-in for the capture router in the host's tests: writes its
# environment to FAKE_ROUTER_ENV, prints the lines of FAKE_ROUTER_LINES, then
# copies every line of its standard input to FAKE_ROUTER_STDIN (with the
# time it arrived, in seconds since the start) until its input ends.
import json
import os
import sys
import time

start = time.monotonic()
with open(os.environ["FAKE_ROUTER_ENV"], "w") as f:
    json.dump(dict(os.environ), f)
lines = os.environ.get("FAKE_ROUTER_LINES")
if lines:
    with open(lines) as f:
        for line in f:
            print(line.rstrip("\n"), flush=True)
print("[router] status line on stderr: Focus changed to: Editor (pid 7)", file=sys.stderr, flush=True)
out = os.environ.get("FAKE_ROUTER_STDIN")
for line in sys.stdin:
    if out:
        with open(out, "a") as f:
            f.write("%.2f %s" % (time.monotonic() - start, line))
