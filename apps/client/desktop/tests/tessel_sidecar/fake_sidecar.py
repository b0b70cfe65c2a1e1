#!/usr/bin/python3
# A stand-in for the retrieval service in the manager's tests: binds the
# socket it is given and answers /health and /stop. FAKE_SIDECAR_MODE picks
# its behaviour: "ok", "never_ready" (health never "ok") or "crash" (exits at
# once after its "Error: " line). Each start appends "start <pid>" to
# FAKE_SIDECAR_LOG.
import os
import socket
import sys
import time

mode = os.environ.get("FAKE_SIDECAR_MODE", "ok")
log = os.environ.get("FAKE_SIDECAR_LOG")
if log:
    with open(log, "a") as f:
        f.write("start %d\n" % os.getpid())
print("fake sidecar starting", flush=True)
print("dyld[1]: move loaded to delayed", file=sys.stderr, flush=True)
print("loading model", file=sys.stderr, flush=True)
if mode == "crash":
    print("Error: the index cannot be used as it is", file=sys.stderr, flush=True)
    sys.exit(1)
time.sleep(float(os.environ.get("FAKE_SIDECAR_DELAY", "0.3")))
path = os.environ["TESSEL_SOCKET"]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o600)
server.listen(16)
print("Ready to accept connections", flush=True)
while True:
    conn, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    request = head.split(b"\r\n")[0].decode()
    stop = False
    if "/health" in request:
        reply = '{"status":"loading"}' if mode == "never_ready" else '{"status":"ok"}'
    elif "/stop" in request:
        reply = '{"status":"stopping"}'
        stop = True
    elif "/status" in request:
        reply = '{"status":"ok","uptime_seconds":3,"episodic_chunks":0,"directive_chunks":0}'
    else:
        reply = '{"error":"not here"}'
    status = "200 OK" if not reply.startswith('{"error"') else "404 Not Found"
    conn.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                  % (status, len(reply), reply)).encode())
    conn.close()
    if stop:
        if log:
            with open(log, "a") as f:
                f.write("stop %d\n" % os.getpid())
        time.sleep(0.1)
        sys.exit(0)
