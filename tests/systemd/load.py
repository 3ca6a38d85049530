#!/usr/bin/env python3
"""A steady load of terminal status events, each on a connection of its own.

    load.py SECONDS WORKERS PAUSE_MS [PORT]

Each worker posts examples' status event to 127.0.0.1:PORT (46849 by
default), waits PAUSE_MS and posts again, until SECONDS have passed. Prints
"sent N answered N other N": the events sent, those answered 200, and those
answered otherwise or not at all (each such one is described on standard
error). Ends with status 0 whatever the counts.
"""
import http.client
import sys
import threading
import time

BODY = b'{"serialNumber":"T-LOAD","model":"NT4","uptime":1,"ts":"2026-12-15T10:24:31Z"}'


def main():
    seconds, workers, pause_ms = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 46849
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    counts = {"sent": 0, "answered": 0, "other": 0}

    def work():
        while time.monotonic() < deadline:
            outcome = "answered"
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("POST", "/api/v1/events/status", BODY, {"Content-Type": "application/json"})
                reply = conn.getresponse()
                reply.read()
                conn.close()
                if reply.status != 200:
                    outcome = "other"
                    print(f"status {reply.status}", file=sys.stderr)
            except (OSError, http.client.HTTPException) as e:
                outcome = "other"
                print(f"{type(e).__name__}: {e}", file=sys.stderr)
            with lock:
                counts["sent"] += 1
                counts[outcome] += 1
            time.sleep(pause_ms / 1000)

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"sent {counts['sent']} answered {counts['answered']} other {counts['other']}", flush=True)


if __name__ == "__main__":
    main()
