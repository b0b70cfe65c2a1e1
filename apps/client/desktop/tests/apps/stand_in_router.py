#!/usr/bin/python3
# A stand-in for the capture router: appends "start <BLOCKED_APPS>" to
# STAND_IN_ROUTER_LOG at each start, then every line of its standard input.
# While the file STAND_IN_ROUTER_DEAF exists at its start, it closes its
# standard input and stays alive, so that writes to it fail.
import os
import sys
import time

log = os.environ["STAND_IN_ROUTER_LOG"]
with open(log, "a") as f:
    f.write("start %s\n" % os.environ.get("BLOCKED_APPS", ""))
if os.path.exists(os.environ.get("STAND_IN_ROUTER_DEAF", "/nonexistent")):
    os.close(0)
    while True:
        time.sleep(60)
for line in sys.stdin:
    with open(log, "a") as f:
        f.write(line)
