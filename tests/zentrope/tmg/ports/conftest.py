"""Fixtures of the TMG port tests: pauses recorded instead of slept, IO-Link
devices that answer their Direct Parameter page 1, the four-port activation
scenario, and a front object that describes the identification indexes."""

import time

import pytest

from peers.tmg_master import TmgDevice, TmgMasterModel


def page1(vendorId=0x0607, deviceId=0x020304, pdOutLen=2):
    """A Direct Parameter page 1: revision 1.1, 3 bytes in, `pdOutLen` bytes out."""
    return bytes([0x00, 0x00, 0x1E, 0x11, 0x11, 0x82, 0x80 | (pdOutLen - 1)]) + vendorId.to_bytes(2, "big") \
        + deviceId.to_bytes(3, "big") + bytes(4)


def iolink_device(vendorId=0x0607, deviceId=0x020304, pdOutLen=2, **kwargs):
    params = {(0, 0): page1(vendorId, deviceId, pdOutLen)}
    params.update(kwargs.pop("params", {}))
    return TmgDevice(vendorId=vendorId, deviceId=deviceId, params=params, **kwargs)


@pytest.fixture
def sleeps(monkeypatch):
    """Every pause asked of time.sleep, in seconds, in order; none is slept."""
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


@pytest.fixture
def scenario_model():
    """Four ports: a device, an empty port, a switching signal, a device."""
    m = TmgMasterModel(numPorts=4)
    m.plug(0, iolink_device(pdOutLen=2))
    m.ports[2].switching = True
    m.plug(3, iolink_device(vendorId=0x0102, deviceId=0x030405, pdOutLen=4))
    return m


@pytest.fixture
def activating_master(tmg_master, scenario_model, sleeps):
    """A master over the scenario whose `_activatePorts` is the transports'
    one: the activation with the default policy "auto"."""
    def make(m=None, **kwargs):
        drv = tmg_master(m if m is not None else scenario_model, numPorts=4, **kwargs)
        drv._activatePorts = (lambda ports=None, options=None, noLock=False:
                              drv._activatePortsEx(ports, options, "auto", noLock))
        return drv
    return make


@pytest.fixture
def ident_front(front, journal):
    """The front object with the read/write trace level and the index
    descriptions of the identification read; `front.noVar` names indexes it
    does not describe."""
    front._logger.rw = lambda fmt, *args: front._logger._line("rw", fmt, *args)
    front.noVar = set()
    front._getIndexVar = lambda index: None if index in front.noVar else {"name": "index%d" % index}
    return front


def sent(model, code):
    """The requests of one command that reached the model."""
    return [r for r in model.requests if len(r) > 3 and r[3] == code]
