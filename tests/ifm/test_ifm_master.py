"""The ifm master on its data tree: port nodes, port modes and the port-count
probe, the read-only port configuration, parameter and process-data access
with their argument checks, the lost-device state and the rendering."""
import json

import pytest

from peers.ifm_ip import Device


def paths(master):
    return [json.loads(t)["adr"] for t in master.wire.texts]


def datas(master):
    return [json.loads(t).get("data") for t in master.wire.texts]


@pytest.fixture
def probed(ifm_master):
    ifm_master._getNumPorts()
    ifm_master.wire.calls.clear()
    ifm_master.stats.clear()
    return ifm_master


# -- nodes and modes ---------------------------------------------------------------

@pytest.mark.parametrize("port, node", [(0, "/iolinkmaster/port[1]/"), (3, "/iolinkmaster/port[4]/"),
                                        (15, "/iolinkmaster/port[16]/")])
def test_port_and_device_nodes(zm, port, node):
    assert zm.IfmMasterDriver._getPortAdr(port) == node
    assert zm.IfmMasterDriver._getDevAdr(port) == node + "iolinkdevice/"


@pytest.mark.parametrize("port, error", [(-1, ValueError), (255, ValueError), (1.5, TypeError), (None, TypeError),
                                         ("1", TypeError), (True, TypeError)])
def test_node_of_a_port_that_is_no_port_number(zm, port, error):
    for node in (zm.IfmMasterDriver._getPortAdr, zm.IfmMasterDriver._getDevAdr):
        with pytest.raises(error):
            node(port)


@pytest.mark.parametrize("value, mode", [(0, "INACTIVE"), (1, "SIO_INPUT"), (2, "SIO_OUTPUT"), (3, "OPERATE"),
                                         ("3", "OPERATE"), ("1", "SIO_INPUT"), (7, 7), ("-2", -2), (2 ** 80, 2 ** 80)])
def test_port_mode(zm, ifm_master, model, value, mode):
    model.ports[0].mode = value
    got = ifm_master.getPortMode(0)
    expected = getattr(zm.IoddMasterDriver.Mode, mode) if isinstance(mode, str) else mode
    assert got == expected and type(got) is type(expected)
    assert paths(ifm_master) == ["/iolinkmaster/port[1]/mode/getdata"]
    assert len(ifm_master.stats[0].receiveDuration.values) == 1


@pytest.mark.parametrize("value, error", [("x", ValueError), (None, TypeError), ([3], TypeError)])
def test_port_mode_that_is_no_number(ifm_master, model, value, error):
    model.ports[0].mode = value
    with pytest.raises(error):
        ifm_master.getPortMode(0)


def test_port_config_holds_only_the_mode(zm, ifm_master):
    config = ifm_master.getPortConfig(1, True)
    assert list(config) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"]
    assert config["modeCQ"] is zm.IoddMasterDriver.Mode.OPERATE
    assert [v for k, v in config.items() if k != "modeCQ"] == [None] * 8


def test_ports_cannot_be_configured(zm, K, ifm_master):
    with pytest.raises(K.NotSupportedError) as info:
        ifm_master.setPortConfig(0, zm.IoddMasterDriver.Mode.OPERATE)
    assert "ifm" in str(info.value) and info.value.args
    assert ifm_master.wire.calls == []


def test_connect_hooks_and_event_period(zm, ifm_master):
    assert ifm_master._readPortModes() is None
    assert ifm_master._activatePorts([0], {"x": 1}, True) is None
    assert ifm_master.wire.calls == []
    assert zm.IfmMasterDriver.getMinEventCheckPeriod() == 0


# -- the port-count probe ---------------------------------------------------------------

MODE_ROWS = [
    # modes the master reports, number of ports, activated flags
    (["OPERATE", "SIO_INPUT", "INACTIVE", "OPERATE"], 4, [True, False, False, True]),
    (["SIO_OUTPUT"], 1, [False]),
    ([7, "OPERATE"], 2, [False, True]),
    (["OPERATE"] * 8, 8, [True] * 8),
]


@pytest.mark.parametrize("modes, count, flags", MODE_ROWS)
def test_probe_counts_the_ports_that_answer(zm, ifm_master, model, front, modes, count, flags):
    model.ports = model.__class__(modes=modes).ports
    ifm_master._getNumPorts()
    assert ifm_master.numPorts == count
    assert ifm_master._portsActivated == flags
    assert ifm_master._status == [0] * count and ifm_master._inspLevels == [None] * count
    assert [str(m) for m in ifm_master._portModes] == [str(m) for m in modes]
    # n + 1 mode requests, the last refused by the master.
    assert paths(ifm_master) == ["/iolinkmaster/port[%d]/mode/getdata" % (p + 1) for p in range(count + 1)]
    assert front.log.has("192.168.0.10: %d ports detected" % count)


def test_probe_of_a_master_answering_every_port_counts_16(ifm_master, model):
    model.answerEveryPort = True
    ifm_master._getNumPorts()
    assert ifm_master.numPorts == 16
    assert len(ifm_master._portModes) == 16 and len(ifm_master.wire.calls) == 16


def test_probe_without_any_port_is_a_malfunction(K, ifm_master, model, front):
    model.ports = []
    with pytest.raises(K.MasterMalfunctionException) as info:
        ifm_master._getNumPorts()
    assert str(info.value) == ('ifm-IP: master malfunction detected: "AL1350" (192.168.0.10). '
                               'Please restart the master.')
    assert ifm_master.numPorts == 0 and ifm_master._portModes == []
    assert front.log.has("192.168.0.10: 0 ports detected")


@pytest.mark.parametrize("fault, error", [
    ({"code": 531, "error": "8011"}, "IOLinkException"),  # an IO-Link error is no missing port
    ({"status": 500}, "DriverException"),  # nor is an HTTP status
    ({"body": b"not json"}, json.JSONDecodeError),
    ({"reply": [1, 2]}, "DriverException"),  # nor an answer that is no reply
])
def test_probe_interrupted_by_other_failures_changes_nothing(K, ifm_master, model, fault, error):
    model.fault("/iolinkmaster/port[3]/mode/getdata", **fault)

    if "status" in fault:
        # The IP transport's failure for an HTTP status: a DriverException
        # without a reply code.
        wire = ifm_master.wire

        def send(address, data, stat, noLock=False):
            if "port[3]" in data:
                raise K.DriverException("Failed to read request for %s: 500" % address)
            return wire(address, data, stat, noLock=noLock)

        ifm_master.wire = send
    before = (ifm_master.numPorts, ifm_master._portModes, ifm_master._portsActivated)
    error = getattr(K, error) if isinstance(error, str) else error
    with pytest.raises(error):
        ifm_master._getNumPorts()
    assert (ifm_master.numPorts, ifm_master._portModes, ifm_master._portsActivated) == before


def test_probe_with_the_count_known_keeps_status_and_cache(ifm_master, model):
    ifm_master._getNumPorts()
    ifm_master._status[1] = 5
    ifm_master._inspLevels[2] = (1, 2)
    model.ports[0].mode = 1
    ifm_master._getNumPorts()
    assert ifm_master._status[1] == 5 and ifm_master._inspLevels[2] == (1, 2)
    assert ifm_master._portsActivated == [False, True, True, True]


# -- parameters and process data -----------------------------------------------------------

def test_read_parameter(probed, model):
    model.ports[0].device.params[(16, 0)] = bytes.fromhex("4E6F")
    assert probed.read(0, 16) == b"\x4e\x6f"
    assert paths(probed) == ["/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic"]
    assert probed.wire.texts[0].endswith('"data":{"index":16,"subindex":0}}')
    # The port's own statistics, no statistics object given.
    assert len(probed.stats[0].receiveDuration.values) == 1


def test_read_with_statistics_and_either_lock_flag(probed, model, stat):
    model.ports[2].device.params[(0x40, 3)] = b""
    assert probed.read(2, 0x40, 3, stat, None, True) == b""
    assert probed.read(2, 0x40, 3, stat, None, False) == b""
    assert datas(probed) == [{"index": 64, "subindex": 3}] * 2
    assert len(stat.receiveDuration.values) == 2 and 2 not in probed.stats


def test_write_parameter(probed, model):
    assert probed.write(1, 0x40, 2, b"\x0a\xff", None) == 0
    assert paths(probed) == ["/iolinkmaster/port[2]/iolinkdevice/iolwriteacyclic"]
    assert probed.wire.texts[0].endswith('"data":{"index":64,"subindex":2,"value":"0aff"}}')
    assert model.ports[1].device.params[(64, 2)] == b"\x0a\xff"
    assert len(probed.stats[1].receiveDuration.values) == 1


@pytest.mark.parametrize("data, text", [(b"", ""), (bytearray(b"\x01\xab"), "01ab"),
                                        (memoryview(b"xyz")[1:], "797a")])
def test_write_takes_bytes_like_data(probed, stat, data, text):
    probed.write(0, 100, 0, data, stat)
    assert datas(probed)[0]["value"] == text


def test_process_data(probed, model, stat):
    model.ports[0].device.pdin = b"\x12\x34"
    model.ports[3].device.pdout = b"\xab"
    assert probed.readProcessData(0, stat) == b"\x12\x34"
    assert probed.getWriteProcessData(3, stat) == b"\xab"
    assert probed.writeProcessData(0, b"\x01\x02", stat) == 0
    assert probed._readProcessData(0, None, "pdout") == b"\x01\x02"
    assert paths(probed) == ["/iolinkmaster/port[1]/iolinkdevice/pdin/getdata",
                             "/iolinkmaster/port[4]/iolinkdevice/pdout/getdata",
                             "/iolinkmaster/port[1]/iolinkdevice/pdout/setdata",
                             "/iolinkmaster/port[1]/iolinkdevice/pdout/getdata"]
    assert datas(probed)[2] == {"newvalue": "0102"}
    assert len(stat.receiveDuration.values) == 3


def test_transfer_returns_the_input_read_before_the_write(probed, model, stat):
    model.ports[1].device.pdin = b"\x07"
    assert probed.transferProcessData(1, b"\x09", stat) == b"\x07"
    assert paths(probed)[-2:] == ["/iolinkmaster/port[2]/iolinkdevice/pdin/getdata",
                                  "/iolinkmaster/port[2]/iolinkdevice/pdout/setdata"]
    assert model.ports[1].device.pdout == b"\x09"


def test_transfer_writes_nothing_when_the_read_fails(K, probed, model, stat):
    model.fault("/iolinkmaster/port[2]/iolinkdevice/pdin/getdata", code=530)
    with pytest.raises(K.DriverException, match=r"invalid \(530\)"):
        probed.transferProcessData(1, b"\x09", stat)
    assert len(probed.wire.calls) == 1


ACCESS = {
    "read": lambda m, port=0, index=16, sub=0: m.read(port, index, sub),
    "write": lambda m, port=0, index=16, sub=0, data=b"\x01": m.write(port, index, sub, data, None),
    "readProcessData": lambda m, port=0: m.readProcessData(port, None),
    "writeProcessData": lambda m, port=0, data=b"\x01": m.writeProcessData(port, data, None),
    "transferProcessData": lambda m, port=0, data=b"\x01": m.transferProcessData(port, data, None),
    "getWriteProcessData": lambda m, port=0: m.getWriteProcessData(port, None),
    "getLostDeviceInfo": lambda m, port=0: m.getLostDeviceInfo(port),
}
ACCESS_WITH_DATA = ["write", "writeProcessData", "transferProcessData"]
ACCESS_WITH_INDEX = ["read", "write"]

BAD_ARGUMENTS = (
    [(op, {"port": port}, error) for op in ACCESS
     for port, error in [(4, ValueError), (-1, ValueError), (255, ValueError), (None, TypeError), (1.0, TypeError),
                         ([0], TypeError), ("0", TypeError)]]
    + [(op, {"index": index}, error) for op in ACCESS_WITH_INDEX
       for index, error in [(-1, ValueError), (65536, ValueError), (2 ** 64, ValueError), ("0x40", TypeError),
                            ('16,"subindex":3', TypeError), (16.0, TypeError), (None, TypeError)]]
    + [(op, {"sub": sub}, error) for op in ACCESS_WITH_INDEX
       for sub, error in [(-1, ValueError), (256, ValueError), ("0", TypeError), (None, TypeError)]]
    + [(op, {"data": data}, TypeError) for op in ACCESS_WITH_DATA
       for data in [1.0, "0102", [1, 2], 5, None]]
)


@pytest.mark.parametrize("op, kwargs, error", BAD_ARGUMENTS)
def test_bad_argument_is_refused_and_nothing_is_sent(probed, op, kwargs, error):
    with pytest.raises(error):
        ACCESS[op](probed, **kwargs)
    assert probed.wire.calls == []


@pytest.mark.parametrize("op", ["read", "write"])
def test_index_and_subindex_limits_are_accepted(probed, model, op):
    model.ports[0].device.params[(65535, 255)] = b"\x01"
    ACCESS[op](probed, index=65535, sub=255)
    assert datas(probed)[0]["index"] == 65535 and datas(probed)[0]["subindex"] == 255


@pytest.mark.parametrize("fault, error, text", [
    ({"code": 503}, "DriverException", "Request failed for 192.168.0.10: Service Unavailable (503)"),
    ({"code": 531, "error": "8023"}, "IOLinkException", "IO-Link error code 0x8023"),
])
def test_access_failure_passes_unchanged(K, probed, model, fault, error, text):
    model.fault(**fault)
    for op in ACCESS:
        with pytest.raises(getattr(K, error)) as info:
            ACCESS[op](probed)
        assert str(info.value) == text


@pytest.mark.parametrize("value", ["4E6", "zz", "4E 6F G"])
def test_value_that_is_no_hex_text(probed, model, value):
    model.fault(reply={"code": 200, "data": {"value": value}})
    with pytest.raises(ValueError):
        probed.read(0, 16)


def test_read_of_a_missing_index_is_an_io_link_error(K, probed):
    with pytest.raises(K.IOLinkException) as info:
        probed.read(0, 999)
    assert info.value.code == 0x8011


@pytest.mark.parametrize("status, lost", [(0, True), (3, True), ("3", True), ("0", True), (1, False), (2, False),
                                          (4, False)])
def test_lost_device(probed, model, status, lost):
    model.ports[2].device.status = status
    assert probed.getLostDeviceInfo(2) is lost
    assert paths(probed) == ["/iolinkmaster/port[3]/iolinkdevice/status/getdata"]


# -- rendering and commands ---------------------------------------------------------------------

def test_rendering(probed, model):
    probed._masterInfo = None
    record = json.loads(repr(probed))
    assert list(record) == ["IoddMasterDriver"]
    data = record["IoddMasterDriver"]
    assert list(data) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert data["portInfo"] == ["OPERATE"] * 4
    assert data["masterInfo"]["Product Code"] == "AL1350"
    assert repr(probed).startswith('{\n    "IoddMasterDriver": {\n        "address"')


def test_rendering_of_an_unprobed_and_an_invalid_master(ifm_master):
    ifm_master._masterInfo = None
    ifm_master.getMasterInfo = lambda: None
    data = json.loads(repr(ifm_master))["IoddMasterDriver"]
    assert data["portInfo"] == [] and data["masterInfo"] == "undefined"
    ifm_master._portModes = [7, None]
    assert json.loads(repr(ifm_master))["IoddMasterDriver"]["portInfo"] == ["7", "None"]
    ifm_master.valid = False
    assert repr(ifm_master) == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)


def test_tree_request(ifm_master, model, stat):
    assert ifm_master._getTree("ignored", stat, ("u", "p"), 9) == model.tree
    request = json.loads(ifm_master.wire.texts[0])
    assert request["adr"] == "gettree" and request["cid"] == 9 and "data" not in request
    assert request["auth"] == {"user": "dQ==", "passwd": "cA=="}


def test_request_wrappers_pass_their_arguments_on(ifm_master):
    got = []

    def fake(adr, stat, data=None, auth=None, cid=-1, noLock=False):
        got.append((adr, stat, data, auth, cid, noLock))
        return {"code": 200, "data": {"value": "v"}}

    ifm_master._getTlg = fake
    assert ifm_master._getTlgValue("a", 1, "d", "u", 3, True) == "v"
    assert ifm_master._getTlgData("b", 2) == {"value": "v"}
    assert got == [("a", 1, "d", "u", 3, True), ("b", 2, None, None, -1, False)]


def test_device_without_process_data_is_still_asked(probed, model):
    # The master decides: an empty port answers 503.
    model.ports[0].device = None
    with pytest.raises(Exception, match=r"503"):
        probed.readProcessData(0, None)
    model.ports[0].device = Device()
    assert probed.readProcessData(0, None) == b"\x2a"
