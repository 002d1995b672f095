"""Web servers on loopback for the download tests: HTTPS with a certificate
made for the test, or plain HTTP, serving what the test puts into `routes`.

`make_certificate(directory, addresses)` makes a self-signed certificate (its
own authority) for the given IP addresses with the `openssl` command and
returns (certificate path, key path), or None when there is no `openssl`.
A client trusts it by naming the certificate as its CA file; nothing here
turns verification off.

`WebPeer(host, certificate=None)` serves on (host, a free port) from a
thread: `routes` maps a path to a function(handler) that writes the whole
answer (`handler.answer(status, body, headers)` for a plain one), `requests`
keeps every path asked for, `stopping` is set by `close()` so a slow answer
ends, and `url(path)` is the address of a path on it. Test code only.
"""
import http.server
import shutil
import socket
import ssl
import subprocess
import threading


def make_certificate(directory, addresses=("127.0.0.1",)):
    openssl = shutil.which("openssl")
    if openssl is None:
        return None
    certificate, key = directory / "certificate.pem", directory / "key.pem"
    names = ",".join("IP:" + address for address in addresses)
    subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(certificate), "-days", "1", "-subj", "/CN=tarvix test",
                    "-addext", "subjectAltName=" + names],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return str(certificate), str(key)


class WebPeer:
    def __init__(self, host="127.0.0.1", certificate=None):
        peer = self
        self.routes = {}
        self.requests = []
        self.stopping = threading.Event()
        self._connections = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                peer._connections.append(self.connection)

            def do_GET(self):
                peer.requests.append(self.path)
                route = peer.routes.get(self.path)
                if route is None:
                    self.answer(404, b"no such file")
                else:
                    route(self)

            def answer(self, status, body, headers=()):
                try:
                    self.send_response(status)
                    for name, value in headers:
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client hung up

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that hangs up, or one that refuses the certificate

        self._httpd = Server((host, 0), Handler)
        scheme = "http"
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
            scheme = "https"
        self.base = "%s://%s:%d" % (scheme, host, self._httpd.server_address[1])
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="web peer %s" % self.base, daemon=True)
        self._thread.start()

    def url(self, path):
        return self.base + path

    def close(self):
        self.stopping.set()
        self._httpd.shutdown()
        for connection in self._connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._httpd.server_close()
        self._thread.join(5)
