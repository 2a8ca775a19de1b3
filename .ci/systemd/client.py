#!/usr/bin/env python3
"""Stream clients of the systemd checks.

  client.py once HOST PORT TIMEOUT_S
      one connect; prints "read PEER SECONDS LINE" (status 0) or
      "OUTCOME DETAIL" (status 1)
  client.py loop HOST PORT INTERVAL_S PROBE_INTERVAL_S STOP_FILE MAX_S
      a fresh connect INTERVAL_S after the last one ended, each reading one
      line (which may take up to a second), and beside them a connect alone
      every PROBE_INTERVAL_S, closed at once, until STOP_FILE exists or MAX_S
      have passed; one line per attempt: START CONNECTED END OUTCOME DETAIL
      (times in seconds since the epoch, CONNECTED "-" when the connect
      failed; OUTCOME read, accepted (a probe), refused, eof, reset,
      timeout, badline or error)
  client.py watch STOP_FILE MAX_S INTERVAL_S PORT...
      whether anything listens on each TCP port (any address, IPv4 or IPv6),
      read from /proc/net/tcp and tcp6 every INTERVAL_S: one line per port
      at the start and at each change: TIME PORT listening|closed
  client.py http URL TIMEOUT_S
      a GET of URL, retried until an answer comes or TIMEOUT_S have passed;
      prints "STATUS BODY" (the body's line feeds as blanks), status 0 for
      an answer of any status, 1 for none
"""
import errno
import os
import socket
import sys
import threading
import time
import urllib.error
import urllib.request

READ_TIMEOUT_S = 20.0
print_lock = threading.Lock()


def emit(text):
    with print_lock:
        print(text, flush=True)


def attempt(host, port, timeout_s, read_line=True):
    start = time.time()
    connected = None
    try:
        with socket.create_connection((host, port), timeout=timeout_s) as s:
            connected = time.time()
            if not read_line:
                return start, connected, "accepted", "-"
            peer = s.getpeername()[0]
            data = b""
            while b"\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return start, connected, "eof", "closed after %d bytes" % len(data)
                data += chunk
            line = data.split(b"\n", 1)[0].decode("utf-8", "replace")
            if not line.startswith('{"tmp":'):
                return start, connected, "badline", line
            return start, connected, "read", "%s %s" % (peer, line)
    except ConnectionRefusedError:
        return start, connected, "refused", "ECONNREFUSED"
    except ConnectionResetError:
        return start, connected, "reset", "ECONNRESET"
    except socket.timeout:
        return start, connected, "timeout", "connect" if connected is None else "no line"
    except OSError as e:
        return start, connected, "error", errno.errorcode.get(e.errno, str(e))


def once(host, port, timeout_s):
    start, _, outcome, detail = attempt(host, port, timeout_s)
    if outcome != "read":
        print(outcome, detail)
        return 1
    peer, line = detail.split(" ", 1)
    print("read", peer, "%.2f" % (time.time() - start), line)
    return 0


def attempts(host, port, interval_s, read_line, running):
    while running():
        start, connected, outcome, detail = attempt(host, port, READ_TIMEOUT_S if read_line else 5.0, read_line)
        emit("%.3f\t%s\t%.3f\t%s\t%s" % (start, "-" if connected is None else "%.3f" % connected,
                                          time.time(), outcome, detail))
        time.sleep(interval_s)


def loop(host, port, interval_s, probe_interval_s, stop_file, max_s):
    deadline = time.monotonic() + max_s
    running = lambda: not os.path.exists(stop_file) and time.monotonic() < deadline
    prober = threading.Thread(target=attempts, args=(host, port, probe_interval_s, False, running))
    prober.start()
    attempts(host, port, interval_s, True, running)
    prober.join()
    return 0


def listening_ports():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A":  # TCP_LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports


def watch(stop_file, max_s, interval_s, ports):
    deadline = time.monotonic() + max_s
    last = {}
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        now = time.time()
        open_ports = listening_ports()
        for port in ports:
            state = "listening" if port in open_ports else "closed"
            if last.get(port) != state:
                emit("%.3f\t%d\t%s" % (now, port, state))
                last[port] = state
        time.sleep(interval_s)
    return 0


def http(url, timeout_s):
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            with urllib.request.urlopen(url, timeout=max(deadline - time.monotonic(), 0.1)) as answer:
                status, body = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, body = error.code, error.read()
        except OSError as error:
            if time.monotonic() >= deadline:
                emit("none %s" % error)
                return 1
            time.sleep(0.2)
            continue
        emit("%d %s" % (status, body.decode(errors="replace").strip().replace("\n", " ")))
        return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "once":
        sys.exit(once(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    if len(sys.argv) == 8 and sys.argv[1] == "loop":
        sys.exit(loop(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6],
                      float(sys.argv[7])))
    if len(sys.argv) >= 6 and sys.argv[1] == "watch":
        sys.exit(watch(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), [int(p) for p in sys.argv[5:]]))
    if len(sys.argv) == 4 and sys.argv[1] == "http":
        sys.exit(http(sys.argv[2], float(sys.argv[3])))
    sys.exit(__doc__)
