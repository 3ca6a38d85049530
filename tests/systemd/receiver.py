#!/usr/bin/env python3
"""A plate receiver for the systemd check, on 127.0.0.1.

    receiver.py PORT OUT                         # plain HTTP
    receiver.py PORT OUT --tls CERT KEY          # HTTPS with that certificate
    receiver.py PORT OUT --redirect URL          # answers 308 to URL, keeps nothing

Every plate event posted to /new-plate is appended to OUT as one line (its
JSON as received) and answered 200.
"""
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    port, out = int(sys.argv[1]), sys.argv[2]
    options = sys.argv[3:]
    redirect = options[1] if options[:1] == ["--redirect"] else None

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if redirect:
                self.send_response(308)
                self.send_header("Location", redirect)
            else:
                with open(out, "ab") as f:
                    f.write(body.replace(b"\n", b" ") + b"\n")
                self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, format, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    if options[:1] == ["--tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options[1], options[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
