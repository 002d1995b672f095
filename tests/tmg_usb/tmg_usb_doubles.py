"""Doubles of the TMG USB tests: the driver module, fast line options, the
port listing entry of a TMG USB master and the TMG master model as these
tests set it up."""
import types

from peers.tmg_master import TmgDevice, TmgMasterModel

import tarvix.base._Zentrope as zm  # noqa: F401

TMG_VID = 0x2843
FAST = {"timeout": 0.2, "receiveRetries": 2}


def usb_port(device, serial_number="TMG0001", pid=0x0201, vid=TMG_VID):
    return types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer="TMG TE", description="IO-Link USB Master",
                                 product="IO-Link Master")


def usb_model(**kwargs):
    """A 4-port TMG USB master (firmware 3.0.1) with devices on ports 0 and 1."""
    options = dict(vendorId=0x0001, deviceId=0x020304, firmware=b"301", stack=b"112")
    options.update(kwargs)
    model = TmgMasterModel(**options)
    model.usbStream = True
    model.confirmEveryChunk = False
    model.chunkSize = 16
    model.maxChunk = 16
    # Direct Parameter page 1: vendor 0x0607, device 0x020304, 2 bytes in, 1 out.
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    model.plug(0, TmgDevice(params={(0, 0): page1, (0x40, 0): b"\x01\x02\x03"}))
    model.plug(1, TmgDevice(vendorId=0x0102, deviceId=0x030405))
    return model
