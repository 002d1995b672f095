"""The web server of a Balluff master, for tests: the pages, JSON documents
and forms the Balluff master driver reads and posts, in the page layouts of
the three web firmware generations (2013, 2016 and 2017).

`BalluffWebModel` holds what the web server shows and takes: identification
rows, product name, PLC connection, the log page (web version or the
revision script that stands in for it, uptime, free flash space), the LEDs
and the log as JSON, the login password and the reboot credentials. Every
request is kept in `requests` (method, path, headers with lower-case
names, body) so a test sees
exactly what was sent. Knobs:

- `generation`: 2013, 2016 or 2017 (the page layout);
- `productName`: the start page's script value; None leaves the line out
  (2017 masters give it in "/js/BniData.js", `scriptProductName`);
- `webVersion`: the log page's row; None leaves the row out, and the
  revision script (`revisionText`, `revisionNumber`) is served instead
  when `revisionNumber` is not None;
- `uptime`: the text inside RunTimeManip(...); `freeFlash`;
- `dropRows`: labels whose rows the pages leave out;
- `pages`: path -> bytes served as they are, or None for a 404;
- `replies`: path -> bytes answered as they are (status 200) to a POST there;
- `forceStatus`: path -> (status, reason) answered to any request there;
- `trickle`: path -> "headers" or "body": the answer there comes one byte
  at a time (peers/trickle.py);
- `loginKey`: the result key the login page shows, in place of the real
  one ("1" for the right password, "2" otherwise).

The server handles one connection at a time: while it trickles, the next
connection waits for it. `done` counts the connections it is done with
(answered, or trickled until the client hung up or the trickle ran out);
`waitDone(count, seconds)` waits, bounded, until it reaches `count`.

`BalluffWebPeer(model, ip, port=80, netns=None)` serves a model over HTTP
from one thread; with `netns` (a path under /run/netns) that thread enters
the network namespace before it binds. Test code only.
"""
import base64
import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qsl

from peers.netns import setns
from peers.trickle import trickle_answer

LABELS_2013 = ["Order Code", "Module Description", "Module Location", "Firmware Revision", "Hardware Revision",
               "Device name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
               "Link Speed Port 2"]
LABELS_2016 = ["Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision",
               "Station name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
               "Link Speed Port 2"]
# The 2013 labels that show a value the later generations label otherwise.
OLD_LABEL = {"Module Description": "Name", "Module Location": "Location", "Device name": "Station name"}

LOGIN_MESSAGES = {"0": "Logged out.", "1": "Successfully logged in.", "2": "Wrong password."}


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes

    def form(self):
        return dict(parse_qsl(self.body.decode("ascii"), keep_blank_values=True))


class BalluffWebModel:
    def __init__(self, generation=2016, numPorts=4):
        self.generation = generation
        self.productName = "BNI PNT-508-105-Z015" if generation != 2017 else None
        self.scriptProductName = "BNI PNT-508-105-Z015"
        self.values = {
            "Order Code": "BNI005H",
            "Name": "Press 4",
            "Location": "Hall 2",
            "Contact": "J. Doe",
            "Firmware Revision": "V1.5",
            "Hardware Revision": "V2",
            "Station name": "bni-press-4",
            "IP Address": "192.0.2.10",
            "Subnet Mask": "255.255.255.0",
            "Gateway Address": "0.0.0.0",
            "MAC Address": "00:19:31:0B:4C:FF",
            "Link Speed Port 1": "100 MBit/s FD",
            "Link Speed Port 2": "no link",
        }
        self.plcConnection = "Not connected"
        self.webVersion = "2.0.8"
        self.revisionText = "1.1."
        self.revisionNumber = None
        self.uptime = "123456"
        self.freeFlash = "1536 kB"
        self.leds = {"p%02dLed" % n: "bkst" for n in range(2 * numPorts)}
        self.leds.update({"US": "gnst", "UA": "gnst", "MODST": "bkst", "NETST": "bkst", "US2": "bkst", "UA2": "bkst"})
        self.log = [[1, 6, "2021-10-13 08:00:00", 9, "System start"],
                    [2, 3, "2021-10-13 08:00:05", 4, "Port 1: device lost"]]
        self.password = "s3cret pass"
        self.rebootUser = "admin"
        self.rebootPassword = "r00t:pw"
        self.loggedIn = False
        self.reboots = 0
        self.dropRows = set()
        self.pages = {}
        self.replies = {}
        self.forceStatus = {}
        self.trickle = {}
        self.loginKey = None
        self.requests = []
        self.done = 0
        self._doneChanged = threading.Condition()

    # --- pages -------------------------------------------------------------

    def rows(self, labels):
        out = []
        for label in labels:
            if label in self.dropRows:
                continue
            out.append('<tr><td class="label">%s:</td>' % label)
            out.append('<td class="value">%s</td></tr>' % self.values[OLD_LABEL.get(label, label)])
        out.append('<tr><td class="label">PLC Connection:</td>')
        out.append('<td class="value" id="plcConnection">%s</td></tr>' % self.plcConnection)
        return out

    def startPage(self):
        lines = ["<!DOCTYPE html>", "<html><head><title>BNI</title>", '<script type="text/javascript">']
        if self.productName is not None:
            lines.append('var productName = "%s";' % self.productName)
        lines += ["</script></head>", '<body onload="init()">', "<p>\u00a9 Balluff GmbH \u2013 Neuhausen</p>"]
        if self.generation == 2013:
            lines.append('<iframe src="home.htm"></iframe>')
        else:
            lines += ["<table>"] + self.rows(LABELS_2016) + ["</table>"]
        lines.append("</body></html>")
        return "\r\n".join(lines).encode("utf-8")

    def homePage(self):
        lines = ["<html><body><table>"] + self.rows(LABELS_2013) + ["</table></body></html>"]
        return "\n".join(lines).encode("utf-8")

    def logPage(self):
        uptimeLabel = "System uptime" if self.generation >= 2017 else "System Uptime"
        lines = ["<html><head>"]
        if self.webVersion is None:
            lines += ["<script>", "function AddSvnRev()", "{", '  var rev = document.getElementById("rev");',
                      '  rev.textContent = "%s";' % self.revisionText, "}", "</script>"]
        lines += ["</head><body><table>"]
        if self.webVersion is not None:
            lines += ["<tr><td>Web Version:</td>", "<td>%s</td></tr>" % self.webVersion]
        lines += ["<tr><td>%s:</td>" % uptimeLabel,
                  "<td><script>document.write(RunTimeManip(%s))</script></td></tr>" % self.uptime,
                  "<tr><td>Free flash space:</td>", "<td>%s</td></tr>" % self.freeFlash,
                  "</table></body></html>"]
        return "\n".join(lines).encode("utf-8")

    def loginPage(self, key):
        lines = ["<html><head><script>", "function chkDialog()", "{", '  switch ("%s")' % key, "  {"]
        for case, message in LOGIN_MESSAGES.items():
            lines += ['    case "%s":' % case, "      showDialog();", '      title.textContent = "Login";',
                      '      text.textContent = "%s";' % message, "      break;"]
        lines += ["  }", "}", '</script></head><body onload="chkDialog()"></body></html>']
        return "\n".join(lines).encode("utf-8")

    def get(self, path):
        """(status, reason, content type, body) of a GET."""
        if self.generation >= 2017 and path == "/js/BniData.js":
            return 200, "OK", "text/javascript", ('Bni.tmpProductName = "%s";\n' % self.scriptProductName).encode()
        if path == "/js/SvnRev.js" and self.revisionNumber is not None:
            return 200, "OK", "text/javascript", ('var SvnRevision="%s";\n' % self.revisionNumber).encode()
        pages = {
            "/": self.startPage,
            "/log.htm": self.logPage,
            "/index.jsn": lambda: json.dumps([self.leds]).encode(),
            "/log.jsn": lambda: json.dumps(self.log or ["Log is empty"]).encode(),
        }
        if self.generation == 2013:
            pages["/home.htm"] = self.homePage
        if path in pages:
            kind = "application/json" if path.endswith(".jsn") else "text/html"
            return 200, "OK", kind, pages[path]()
        return 404, "Not Found", "text/html", b"<html>Not Found</html>"

    def post(self, path, headers, body):
        text = body.decode("utf-8", "replace")
        form = dict(parse_qsl(text, keep_blank_values=True))
        if path == "/config.htm":
            fields = {"ModuleDesc": "Name", "ModuleLoca": "Location", "ModuleCont": "Contact"}
            for field, key in fields.items():
                if field in form:
                    self.values[key] = form[field]
            return 200, "OK", "text/html", b"<html>Configuration saved</html>"
        if path == "/user.htm":
            if text == "Logout=Logout":
                self.loggedIn = False
                return 200, "OK", "text/html", self.loginPage("0")
            self.loggedIn = form.get("Password") == self.password
            key = self.loginKey if self.loginKey is not None else ("1" if self.loggedIn else "2")
            return 200, "OK", "text/html", self.loginPage(key)
        if path == "/reset":
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (self.rebootUser, self.rebootPassword)).encode()).decode()
            if headers.get("authorization") != expected or text != "cnf=true":
                return 401, "Unauthorized", "text/html", b"<html>Unauthorized</html>"
            self.reboots += 1
            return 200, "OK", "text/html", b"<html>Rebooting</html>"
        if path == "/intf.jsn" and text == "command=ClearLog":
            self.log = []
            return 200, "OK", "application/json", b'{"result": "OK"}'
        return 404, "Not Found", "text/html", b"<html>Not Found</html>"

    def connectionDone(self):
        with self._doneChanged:
            self.done += 1
            self._doneChanged.notify_all()

    def waitDone(self, count, seconds):
        """Whether the server was done with `count` connections within `seconds`."""
        with self._doneChanged:
            return self._doneChanged.wait_for(lambda: self.done >= count, seconds)

    def answer(self, method, path, headers, body):
        self.requests.append(Request(method, path, headers, body))
        if path in self.forceStatus:
            status, reason = self.forceStatus[path]
            return status, reason, "text/html", ("<html>%s</html>" % reason).encode()
        if method == "GET" and path in self.pages:
            page = self.pages[path]
            if page is None:
                return 404, "Not Found", "text/html", b"<html>Not Found</html>"
            return 200, "OK", "text/html", page
        if method == "POST" and path in self.replies:
            return 200, "OK", "text/html", self.replies[path]
        if method == "GET":
            return self.get(path)
        return self.post(path, headers, body)


class _Handler(BaseHTTPRequestHandler):
    server_version = "BNI-Web/1.0"

    def handle(self):
        try:
            super().handle()
        finally:
            self.server.model.connectionDone()

    def _serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        phase = self.server.model.trickle.get(self.path)
        if phase is not None:
            self.close_connection = True
            trickle_answer(self.wfile.write, phase, self.server.stopping)
            return
        status, reason, kind, data = self.server.model.answer(method, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
        self.send_response(status, reason)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="BNI"')
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def log_message(self, format, *args):
        pass


class BalluffWebPeer:
    def __init__(self, model, ip, port=80, netns=None):
        self.model = model
        self.address = (ip, port)
        self._server = None
        self._error = None
        self._ready = threading.Event()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(netns,), name="balluff-web", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error is not None:
            self._thread.join(5)
            raise self._error

    def _run(self, netns):
        try:
            if netns:
                setns(netns)
            server = HTTPServer(self.address, _Handler)
            server.model = self.model
            server.stopping = self._stopping
            self._server = server
        except BaseException as exc:  # reported to the constructor
            self._error = exc
            self._ready.set()
            return
        self._ready.set()
        server.serve_forever(poll_interval=0.05)

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._thread.join(5)
            self._server.server_close()
            self._server = None
