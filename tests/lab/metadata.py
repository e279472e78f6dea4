"""A stand-in for the EC2 instance metadata service on loopback.

The machine running the tests is no EC2 instance, and the real metadata
address must never be asked.  The server answers the instance identity
document path with the document (or the status) a test sets, and records the
paths it was asked for.  Code under test reaches it through the module
attribute that names the document's URL.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

DOCUMENT_PATH = "/latest/dynamic/instance-identity/document"


class MetadataServer:
    def __init__(self):
        self.document = {"accountId": "123456789012", "region": "us-east-1",
                         "instanceId": "i-0123456789abcdef0", "architecture": "x86_64"}
        self.status = 200
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                if self.path != DOCUMENT_PATH:
                    self.send_error(404)
                    return
                body = json.dumps(server.document).encode()
                self.send_response(server.status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}{DOCUMENT_PATH}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def metadata_server():
    server = MetadataServer()
    yield server
    server.stop()
