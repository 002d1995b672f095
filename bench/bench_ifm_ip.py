"""A parameter read through `IfmIp.read` against the plain client a user
would write instead of the driver (`json.dumps`, a urllib3 POST,
`json.loads`), and against a bare urllib3 POST of the same request body, to
the same ifm master, in one run.

The master is the test peer (tests/peers/ifm_ip.py) on 127.0.0.1, in a
process of its own, so its work does not share the interpreter lock with the
measured side. The driver makes no pause on this path. Goal: driver/client
<= 1.10.

The layers between the HTTP POST and `IfmIp.read` are timed one by one as
well, each called with what the layer above would give it, so the closing
lines show where the driver's time goes.

Run: python bench/bench_ifm_ip.py [ROUNDS]   (after installing the package)
"""
import json
import multiprocessing
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from timing import interleaved, report, steps  # noqa: E402

PORT = 0
INDEX = 16
GOAL = 1.10


def serve(conn, stop):
    from peers.ifm_ip import IfmHttpPeer
    peer = IfmHttpPeer()
    conn.send(peer.address)
    stop.wait()
    peer.stop()


class Front:
    def __init__(self, Kolbrand):
        self._logger = Kolbrand.Logger(0, "bench")

    def _getIndexVar(self, index):
        return None


class PlainClient:
    """What a user writes instead of the driver: the request object as JSON,
    one POST, the reply parsed, its code checked and the value decoded."""

    def __init__(self, urllib3, address):
        self.pool = urllib3.PoolManager()
        self.url = "http://" + address

    def read(self, port, index, subindex=0):
        request = {"code": "request", "cid": -1,
                   "adr": "/iolinkmaster/port[%d]/iolinkdevice/iolreadacyclic" % (port + 1),
                   "data": {"index": index, "subindex": subindex}}
        reply = json.loads(self.pool.request("POST", self.url, body=json.dumps(request)).data)
        if reply.get("code") != 200:
            raise OSError("request failed: %r" % (reply,))
        return bytes.fromhex(reply["data"]["value"])

    def bare(self, body):
        return self.pool.request("POST", self.url, body=body).data


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    import urllib3
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(theirs, stop), name="ifm-bench-master")
    peer.start()
    base = client = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        address = ours.recv()
        from tarvix.base import Kolbrand, _Zentrope as zm
        front = Front(Kolbrand)
        Kolbrand.CommonDriverManager.iodd = front
        base = zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}]})
        master = base.connect(address)
        device = zm.IfmIp(master, PORT, front)
        device.connect()
        client = PlainClient(urllib3, address)
        expected = client.read(PORT, INDEX)
        if device.read(INDEX) != expected:
            raise RuntimeError("driver and client read different values")

        stat = device.stat
        adr = "/iolinkmaster/port[%d]/iolinkdevice/iolreadacyclic" % (PORT + 1)
        members = '"index":%d,"subindex":0' % INDEX
        body = '{"code":"request","cid":-1,"adr":"%s","data":{%s}}' % (adr, members)
        sendRcv = base._sendRcv
        url = "http://" + address
        figures = interleaved({
            "bare": (lambda: client.bare(body), 10),
            "client": (lambda: client.read(PORT, INDEX), 10),
            # the layers beneath, each as the one above calls it
            "pool": (lambda: base._http.request("POST", url, body=body, redirect=False,
                                                preload_content=False).read(), 10),
            "postHttp": (lambda: base.postHttp(address, body, None).data, 10),
            "_sendRcv": (lambda: sendRcv(address, body, stat), 10),
            "IfmCommDriver._getTlg": (lambda: zm.IfmCommDriver._getTlg(address, sendRcv, adr, stat, members), 10),
            "base._getTlg": (lambda: base._getTlg(address, adr, stat, members), 10),
            "master._getTlg": (lambda: master._getTlg(adr, stat, members), 10),
            "master._getTlgData": (lambda: master._getTlgData(adr, stat, members), 10),
            "master._getTlgValue": (lambda: master._getTlgValue(adr, stat, members), 10),
            "master.read": (lambda: master.read(PORT, INDEX, 0, stat), 10),
            "driver": (lambda: device.read(INDEX), 10),
        }, rounds)
        met = report("ifm IP parameter read (port %d, index %d), %d rounds, median per call:" % (PORT, INDEX, rounds),
                     figures, "client", "bare", GOAL, [("driver", "IfmIp.read", False)])
        print("  goal %s" % ("met" if met else "NOT met"))
        steps(figures, [("bare", "bare urllib3 POST (the client's pool)"),
                        ("pool", "the same POST on the driver's pool, one read"),
                        ("postHttp", "HttpBaseDriver.postHttp (the driver's pool)"),
                        ("_sendRcv", "IfmIpBaseDriver._sendRcv"),
                        ("IfmCommDriver._getTlg", "IfmCommDriver._getTlg (request, JSON, check)"),
                        ("base._getTlg", "IfmIpBaseDriver._getTlg"),
                        ("master._getTlg", "IfmIpMasterDriver._getTlg"),
                        ("master._getTlgData", "IfmMasterDriver._getTlgData"),
                        ("master._getTlgValue", "IfmMasterDriver._getTlgValue"),
                        ("master.read", "IfmMasterDriver.read"),
                        ("driver", "IfmIp.read")])
        rest = figures["driver"] - (figures["postHttp"] - figures["bare"])
        print("  without what postHttp adds to the bare POST: %.1f us, driver/client %.2f"
              % (rest * 1e6, rest / figures["client"]))
        device.disconnect()
        master.disconnect()
    finally:
        if client is not None:
            client.pool.clear()
        if base is not None:
            base.close()
            base._http.clear()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
