#!/usr/bin/env python3
"""A plate receiver for trying nodra-server: prints every plate event it gets.

    python3 examples/plate_receiver.py [PORT]    # default port 8080

Then start the service with PLATE_RECEIVER_HOST=localhost:PORT. Each event
posted to /new-plate is printed as one line of JSON and answered with 200.
Only Python's standard library is used.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class PlateHandler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/new-plate":
            self.reply(404, b"not found\n")
            return
        try:
            event = json.loads(body)
        except ValueError:
            self.reply(400, b"not JSON\n")
            return
        print(json.dumps(event, sort_keys=True), flush=True)
        self.reply(200, b"stored\n")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass  # only the plate events are printed


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    server = ThreadingHTTPServer(("", port), PlateHandler)
    print(f"plate receiver listening on port {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
