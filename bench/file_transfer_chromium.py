#!/usr/bin/env python3
"""The Chromium-to-Chromium reference: headless Chromium moves FILE between two peer
connections of one page over loopback. Prints one JSON line: bytes, seconds, mbps, sha256."""
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

here = os.path.dirname(os.path.abspath(__file__))


def main():
    path = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 300
    with open(path, "rb") as f:
        content = f.read()
    result = {}
    got = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/file"):
                body, kind = content, "application/octet-stream"
            else:
                with open(os.path.join(here, "file_transfer_chromium.html"), "rb") as f:
                    body, kind = f.read(), "text/html"
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            result.update(json.loads(self.rfile.read(n)))
            self.send_response(204)
            self.end_headers()
            got.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix="vorlan-bench-chromium-")
    browser = subprocess.Popen(
        [
            shutil.which("chromium") or "chromium",
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--user-data-dir=" + profile,
            "http://127.0.0.1:%d/" % server.server_address[1],
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        finished = got.wait(timeout)
    finally:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    if not finished or "error" in result:
        print(json.dumps({"error": result.get("error", "no result from Chromium in time")}))
        return 1
    result["mbps"] = result["bytes"] / 1e6 / result["seconds"]
    result["sha256_equal"] = result["sha256"] == hashlib.sha256(content).hexdigest()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
