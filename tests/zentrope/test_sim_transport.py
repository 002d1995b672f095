"""What the simulated master and device classes and the transport classes
give beyond their shapes: the type links and names of the driver trees,
the tables and enumerations their bodies build, and how the mixins and
subclasses combine."""
import pytest


def test_usb_mixin_wins_over_the_generic_master_driver(zm):
    mixin = zm.UsbSerialMasterDriver
    assert not issubclass(mixin, zm.IoddMasterDriver)

    class UsbMaster(mixin, zm.CommonMasterDriver):
        pass

    for name in ("connect", "connected", "disconnect", "reconnect", "refreshOptions", "disableEventChecking",
                 "enableEventChecking", "getMasterInfo"):
        assert getattr(UsbMaster, name) is mixin.__dict__[name]
    assert UsbMaster.getIoddMasterBridge is zm.CommonMasterDriver.__dict__["getIoddMasterBridge"]


def test_transport_base_drivers_are_separate_lines(zm):
    class Ip(zm.HttpBaseDriver):
        pass

    class Usb(zm.SerialBaseDriver):
        pass

    assert not issubclass(Ip, zm.SerialBaseDriver)
    assert not issubclass(Usb, zm.HttpBaseDriver)
    assert issubclass(zm.UsbSerial, zm.CommonDrv)
