"""A parameter read through IfmIp.read against a bare urllib3 POST of the same
request body to the same ifm peer on 127.0.0.1, measured in one run.

Run: python bench/bench_ifm_ip.py     goal: ratio driver/bare <= 1.2
"""
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "peers"))
from ifm_ip import IfmHttpPeer  # noqa: E402


class Front:
    def __init__(self, Kolbrand):
        self._logger = Kolbrand.Logger(0, "bench")

    def _getIndexVar(self, index):
        return None


def main():
    import urllib3
    from tarvix.base import Kolbrand, _Zentrope as zm

    front = Front(Kolbrand)
    Kolbrand.CommonDriverManager.iodd = front
    peer = IfmHttpPeer()
    base = zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}]})
    bare = urllib3.PoolManager(maxsize=10, block=True)
    try:
        master = base.connect(peer.address)
        device = zm.IfmIp(master, 0, front)
        device.connect()
        peer.model.log.clear()
        device.read(16)
        body = peer.model.log[-1]
        url = "http://" + peer.address

        def driver_read():
            device.read(16)

        def bare_post():
            bare.request("POST", url, body=body).data

        def transport_post():
            base.postHttp(peer.address, body, None).data

        number, repeat = 1000, 7
        driver_times, bare_times, transport_times = [], [], []
        for _ in range(repeat):  # interleaved, so all meet the same machine
            bare_times.append(timeit.timeit(bare_post, number=number))
            transport_times.append(timeit.timeit(transport_post, number=number))
            driver_times.append(timeit.timeit(driver_read, number=number))
        t_driver, t_bare, t_transport = min(driver_times), min(bare_times), min(transport_times)
        print("parameter read  IfmIp.read %7.1f us   bare urllib3 POST %7.1f us   ratio driver/bare %.2f"
              % (t_driver / number * 1e6, t_bare / number * 1e6, t_driver / t_bare))
        # The share of the HTTP base driver's POST (no redirects, bounded
        # body) and of the ifm layers above it.
        print("                HttpBaseDriver.postHttp %7.1f us   ratio driver/postHttp %.2f"
              % (t_transport / number * 1e6, t_driver / t_transport))
        device.disconnect()
        master.disconnect()
    finally:
        base.close()
        base._http.clear()
        bare.clear()
        peer.stop()


if __name__ == "__main__":
    main()
