"""Port count detection (`_getNumPorts`) over the TMG master model."""

import pytest

from peers.tmg_master import TmgDevice, TmgMasterModel

WARNING = ("Failed to detect number of ports. Either a master firmware not supporting port number detection or "
           "master is malfunctioning. In case of a malfunction (function failure), please restart the master. "
           "Otherwise please report Master: %s (codes: %s). Setting ports to default number: %s.")


def model_with(numPorts, devices=(0,), **knobs):
    m = TmgMasterModel(numPorts=numPorts, **knobs)
    for port in devices:
        m.plug(port, TmgDevice())
    return m


def probes(m, drv=None):
    """The ports probed, in order: every probe reads index 24, subindex 0,
    charged to the port's own statistics."""
    assert all(r[3] == 0x02 and r[5:8] == bytes([24, 0, 0]) for r in m.requests)
    ports = [r[4] for r in m.requests]
    if drv is not None:
        assert drv.stats == [("port stat", p) for p in ports]
    return ports


@pytest.mark.parametrize("missing", [(0x04, 0x00), (0x00, 0x04)])
@pytest.mark.parametrize("numPorts", [1, 4, 8, 16])
def test_first_missing_port_ends_the_count(probing_master, logged, numPorts, missing):
    m = model_with(numPorts, missingPortError=missing)
    drv = probing_master(m)
    drv._getNumPorts()
    assert drv.numPorts == numPorts
    assert probes(m, drv) == list(range(numPorts + 1))
    assert (drv._portsActivated, drv._portModes, drv._status, drv._inspLevels) == (
        [False] * numPorts, [None] * numPorts, [0] * numPorts, [None] * numPorts)
    assert logged("debug") == ["tmg-inproc: %d ports detected" % numPorts]
    assert logged("warning") == []


def test_ports_without_device_and_other_io_link_errors_count_as_ports(probing_master):
    m = model_with(4, devices=(0, 2))
    m.ports[2].device.errors[(24, 0)] = (0x80, 0x11)
    drv = probing_master(m)
    drv._getNumPorts()
    assert drv.numPorts == 4


def test_master_without_a_first_port_gets_the_default_and_a_warning(probing_master, logged):
    m = model_with(0, devices=())
    drv = probing_master(m)
    drv._getNumPorts()
    assert drv.numPorts == 16 and len(drv._portModes) == 16
    codes = "[1024" + ", 0" * 16 + "]"
    assert logged("debug") == ["tmg-inproc: 0 ports detected"]
    assert logged("warning") == [WARNING % ("", codes, 16)]


def test_usb_master_defaults_to_two_ports_with_the_dio_port(probing_master, logged):
    drv = probing_master(model_with(0, devices=()), usb=True)
    drv._getNumPorts({})
    assert drv.numPorts == 2 and drv._dioPorts == [1]
    assert logged("warning")[0].endswith("Setting ports to default number: 2.")


def test_warning_names_the_master_from_its_info(probing_master, logged):
    drv = probing_master(model_with(0, devices=()))
    drv._masterInfo = {"Product Name": "BNI PNT-502-105-Z015", "Firmware Version": "1.2.3"}
    drv._getNumPorts()
    assert "report Master: BNI PNT-502-105-Z015, fw 1.2.3 (codes: [1024," in logged("warning")[0]


def test_all_probes_answering_keep_the_current_count(probing_master, logged):
    m = model_with(20, devices=range(20))
    drv = probing_master(m, numPorts=6)
    lists = (drv._portsActivated, drv._portModes, drv._status, drv._inspLevels, drv._dioPorts)
    drv._getNumPorts()
    assert probes(m) == list(range(17))
    assert drv.numPorts == 6
    assert all(a is b for a, b in zip(lists, (drv._portsActivated, drv._portModes, drv._status,
                                              drv._inspLevels, drv._dioPorts)))
    assert logged("debug") == ["tmg-inproc: 6 ports detected"] and logged("warning") == []


def test_all_probes_answering_on_a_new_driver_fall_back_to_the_default(probing_master, logged):
    m = model_with(20, devices=range(10))
    drv = probing_master(m)
    drv._getNumPorts()
    assert drv.numPorts == 16
    # the ports without a device answered 0x8000, stored but not terminal
    codes = "[" + ", ".join(["0"] * 10 + ["32768"] * 7) + "]"
    assert logged("warning") == [WARNING % ("", codes, 16)]


@pytest.mark.parametrize("info", [None, {}, {"Product Name": "X"}])
def test_exception_policy_raises_master_malfunction_and_changes_nothing(zm, probing_master, logged, info):
    drv = probing_master(model_with(0, devices=()))
    drv._masterInfo = info
    with pytest.raises(zm.Kolbrand.MasterMalfunctionException) as err:
        drv._getNumPorts({"portDetectionFailure": "exception"})
    name = (info or {}).get("Product Name")
    assert str(err.value) == ('TMG-IP: master malfunction detected: "%s" (tmg-inproc). Please restart the master.'
                              % name)
    assert drv.numPorts == 0 and drv._portModes == [] and drv._dioPorts == []
    assert logged("debug") == ["tmg-inproc: 0 ports detected"] and logged("warning") == []


@pytest.mark.parametrize("options", [None, {}, {"portDetectionFailure": "Exception"},
                                     {"portDetectionFailure": "warning"}, {"other": 1}])
def test_other_policies_take_the_default(probing_master, logged, options):
    drv = probing_master(model_with(0, devices=()))
    drv._getNumPorts(options)
    assert drv.numPorts == 16 and len(logged("warning")) == 1


def test_timeouts_on_every_attempt_raise_after_the_retries(zm, probing_master):
    m = model_with(4)
    m.fault("silence", count=100)
    drv = probing_master(m, options={"connectRetries": 3})
    with pytest.raises(zm.Kolbrand.DriverException) as err:
        drv._getNumPorts()
    assert str(err.value) == ("Timeout occured in tmg-inproc. Please increase connectRetries parameter "
                              "(actual: 3)")
    assert probes(m) == [0, 0, 0]
    assert drv.numPorts == 0 and drv._portModes == []


def test_timeout_followed_by_an_answer_counts_the_port(probing_master):
    m = model_with(4)
    m.fault("silence", count=2)
    drv = probing_master(m, options={"connectRetries": 3})
    drv._getNumPorts()
    assert drv.numPorts == 4
    assert probes(m) == [0, 0, 0, 1, 2, 3, 4]


def test_a_transport_timeout_that_is_not_the_socket_one_passes_at_once(probing_master):
    class SerialTimeout(Exception):
        pass

    m = model_with(4)
    m.fault("silence")
    drv = probing_master(m, usb=True, options={"connectRetries": 5})
    drv.timeoutError = SerialTimeout
    with pytest.raises(SerialTimeout):
        drv._getNumPorts()
    assert probes(m) == [0]


@pytest.mark.parametrize("kind, exception", [("garbage", "DriverException"), ("masterError", "DriverException")])
def test_other_failures_of_a_probe_pass_through_unchanged(zm, probing_master, kind, exception):
    m = model_with(4)
    m.fault(kind, count=1)
    drv = probing_master(m, numPorts=0)
    with pytest.raises(getattr(zm.Kolbrand, exception)):
        drv._getNumPorts()
    assert drv.numPorts == 0 and drv._portModes == []


def test_two_ports_on_usb_set_the_dio_port_and_on_ip_do_not(probing_master):
    usb = probing_master(model_with(2), usb=True)
    usb._getNumPorts()
    ip = probing_master(model_with(2), address="tmg-ip")
    ip._dioPorts = [7]
    ip._getNumPorts()
    assert (usb.numPorts, usb._dioPorts) == (2, [1])
    assert (ip.numPorts, ip._dioPorts) == (2, [7])


def test_detection_replaces_the_lists_by_new_objects(probing_master):
    drv = probing_master(model_with(4), numPorts=2)
    old = drv._portModes
    drv._portModes[0] = "kept"
    drv._getNumPorts()
    assert old == ["kept", None] and drv._portModes == [None] * 4
