#!/usr/bin/env python3
"""The startup page over HTTP for `chromium --app`, for bench/window_bench.sh.

  page_server.py SPLASH_DIR REPORT_LOG

Serves index.html, splash.css and splash.js from SPLASH_DIR on 127.0.0.1 (any free port,
printed as "port N"), with one script added before the page's own: bench-stub.js, a stub of the
shell's page API (`ostrin.invoke` resolving, `ostrin.Channel`) that also reports the page's
load event and its paint entries (first-paint, first-contentful-paint) as wall-clock times in
ms since the epoch. Each report is appended to REPORT_LOG as "NAME EPOCH_MS" on arrival.
"""

import http.server
import os
import sys
import urllib.parse

STUB = b"""globalThis.ostrin = {
  invoke: () => Promise.resolve(null),
  Channel: class Channel { constructor() { this.onmessage = null; } },
};
(() => {
  const report = (name, t) => fetch(`/bench-report?${name}=${(performance.timeOrigin + t).toFixed(1)}`,
                                    { cache: "no-store" }).catch(() => {});
  addEventListener("load", () => report("load", performance.now()));
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) report(entry.name, entry.startTime);
  }).observe({ type: "paint", buffered: true });
})();
"""

TYPES = {"/index.html": "text/html; charset=utf-8", "/splash.css": "text/css",
         "/splash.js": "text/javascript", "/bench-stub.js": "text/javascript"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/bench-report":
            with open(sys.argv[2], "a", encoding="utf-8") as log:
                for name, value in urllib.parse.parse_qsl(url.query):
                    log.write(f"{name} {value}\n")
            return self.answer(b"", "text/plain")
        if url.path == "/bench-stub.js":
            return self.answer(STUB, TYPES[url.path])
        if url.path not in TYPES:
            self.send_error(404)
            return
        with open(os.path.join(sys.argv[1], url.path.lstrip("/")), "rb") as f:
            body = f.read()
        if url.path == "/index.html":
            body = body.replace(b'<script type="module"', b'<script src="bench-stub.js"></script>\n<script type="module"', 1)
        self.answer(body, TYPES[url.path])

    def answer(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
