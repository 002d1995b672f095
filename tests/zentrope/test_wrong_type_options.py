"""Options of the wrong type are refused by every driver constructor with a
TypeError that names the argument, before the driver uses them or registers
anything."""
import pytest

BASE_DRIVERS = ["SimBaseDriver", "TmgIpBaseDriver", "IfmIpBaseDriver", "TmgUsbSerialBaseDriver",
                "IfmUsbSerialBaseDriver"]
MASTER_DRIVERS = ["SimMasterDriver", "TmgIpMasterDriver", "BalluffMasterDriver", "IfmIpMasterDriver",
                  "TmgUsbSerialMasterDriver", "IfmUsbSerialMasterDriver"]
WRONG = ["timeout=1", 5, [{"general": {}}], ("a", "b")]


def refused(options):
    return pytest.raises(TypeError, match=r"^options must be a dict, not %s$" % type(options).__name__)


@pytest.mark.parametrize("options", WRONG)
@pytest.mark.parametrize("name", BASE_DRIVERS)
def test_a_base_driver_refuses_options_of_the_wrong_type(zm, registry, name, options):
    cls = getattr(zm, name)
    with refused(options):
        cls(None, options)
    assert not registry.checkBaseDriverActive(cls)


@pytest.mark.parametrize("options", WRONG)
@pytest.mark.parametrize("name", MASTER_DRIVERS)
def test_a_master_driver_refuses_options_of_the_wrong_type(zm, registry, name, options):
    with refused(options):
        getattr(zm, name)(None, "192.0.2.99", options)
    assert not registry.checkMasterDriver("192.0.2.99")
