"""Device presence and identity checks: the inspection-level cache, the
wrong-device check, IO-Link states, identification names, page 1."""
import pytest


@pytest.fixture
def master(family):
    return family("fam-1", numPorts=4)


@pytest.fixture
def levels(zm):
    return zm.IoddMasterDriver.InspectionLevel


@pytest.mark.parametrize("level, stored", [("NO_CHECK", ()), ("COMPATIBLE", (5, 7)), ("IDENTICAL", (5, 7))])
def test_set_cached_inspection_level(master, levels, level, stored):
    assert master._setCachedInspLevel(1, levels[level], 5, 7) is None
    assert master._inspLevels == [None, stored, None, None]


def test_set_cached_inspection_level_stores_the_ids_unchecked(master, levels):
    master._setCachedInspLevel(-1, levels.COMPATIBLE, None, "x")
    assert master._inspLevels[3] == (None, "x")


def test_cached_inspection_level_reads_the_configuration_once(master, levels, journal):
    master.inspection[2] = (levels.COMPATIBLE, 5, 7)
    assert master.getCachedInspectionLevel(2) == (5, 7)
    assert master.getCachedInspectionLevel(2) == (5, 7)
    assert journal == [("getPortConfig", 2)]


def test_cached_inspection_level_of_a_family_without_a_cache(family, journal):
    class Uncached(family.cls):
        def getPortConfig(self, port):
            journal.append(("getPortConfig", port))
            return {}

    master = family("fam-2", cls=Uncached)
    assert master.getCachedInspectionLevel(0) is None
    assert master.getCachedInspectionLevel(0) is None
    assert journal == [("getPortConfig", 0), ("getPortConfig", 0)]


def test_cached_inspection_level_of_a_port_beyond_the_list(master):
    with pytest.raises(IndexError):
        master.getCachedInspectionLevel(4)


@pytest.mark.parametrize("cached, vid, did, wrong", [
    ((), 1, 2, False),
    ((5, 7), 5, 7, False),
    ((5, 7), 5, 8, True),
    ((5, 7), 6, 7, True),
    ((5, 7), 6, 8, True),
])
def test_check_wrong_device_by_inspection_level(master, cached, vid, did, wrong):
    master._inspLevels[1] = cached
    assert master.checkWrongDevice(1, vid, did) is wrong


@pytest.mark.parametrize("info", [True, "wrong", 1])
def test_wrong_device_information_wins_without_reading_the_cache(master, journal, info):
    master.wrongDevice[1] = info
    assert master.checkWrongDevice(1, 5, 7) is info
    assert journal == []


@pytest.mark.parametrize("info", [None, False])
def test_cleared_wrong_device_information_falls_back_to_the_cache(master, journal, info):
    master.wrongDevice[0] = info
    assert master.checkWrongDevice(0, 1, 2) is False
    assert journal == [("getPortConfig", 0)]


@pytest.mark.parametrize("mode, state", [
    ("OPERATE", 2), ("OPERATE_FALLBACK", 2), ("PREOPERATE", 1), ("PREOPERATE_FALLBACK", 1), ("STARTUP", 0),
    ("INACTIVE", 0), ("FALLBACK", 0),
])
def test_has_iolink_by_mode(zm, mode, state):
    assert zm.IoddMasterDriver._hasIolink(zm.IoddMasterDriver.Mode[mode]) == state


@pytest.mark.parametrize("value, state", [(8, 2), (9, 2), (6, 1), (7, 1), (8.0, 2), (None, 0), ("OPERATE", 0), (5, 0)])
def test_has_iolink_compares_by_integer_value(zm, value, state):
    assert zm.IoddMasterDriver._hasIolink(value) == state


@pytest.mark.parametrize("index, var, name", [
    (16, None, "vendorName"),
    (24, None, "applicationSpecificTag"),
    (20, {"name": "x"}, "productText"),
    (25, {"name": "x"}, "x"),
    (25, None, "Index 25"),
    (25, {}, "Index 25"),
    (15, None, "Index 15"),
    (3, None, "Index 3"),
])
def test_get_ident_name(zm, index, var, name):
    assert zm.IoddMasterDriver.getIdentName(index, var) == name


def test_get_ident_name_needs_a_name_in_the_description(zm):
    with pytest.raises(KeyError):
        zm.IoddMasterDriver.getIdentName(30, {"type": "x"})


@pytest.fixture
def parsed(zm, monkeypatch):
    seen = []

    def parse(data):
        seen.append(data)
        return ("page", len(data))

    monkeypatch.setattr(zm.Zentrope, "parseDirectParameterPage", staticmethod(parse))
    return seen


def test_read_page1_reads_the_whole_page(master, global_stat, journal, parsed):
    front = object()
    master.reads[2] = b"\x00" * 16
    assert master.readPage1(2, front) == ("page", 16)
    (entry,) = journal
    assert entry[:4] == ("read", 2, 0, 0) and entry[5] is front
    assert entry[4] is master._getStat(2)
    assert parsed == [b"\x00" * 16]


@pytest.mark.parametrize("failure, text", [
    (TimeoutError("timed out"), "Device not found: timed out"),
    (KeyError(2), "Device not found: 2"),
    (OSError(), "Device not found: OSError"),
])
def test_read_page1_reports_a_failed_read_as_no_device(zm, master, global_stat, parsed, failure, text):
    master.reads[1] = failure
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master.readPage1(1)
    assert info.value.args == (text,)
    assert info.value.__context__ is failure
    assert parsed == []


def test_read_page1_passes_an_interrupt_through(master, global_stat, parsed):
    master.reads[1] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        master.readPage1(1)


def test_read_page1_reports_a_failing_statistics_lookup_as_no_device(zm, master, monkeypatch, parsed):
    class Broken:
        def getDevStatistics(self, drv, port=None, address=None):
            raise LookupError("no statistics")

    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", Broken())
    with pytest.raises(zm.Kolbrand.DriverException, match="^Device not found: no statistics$"):
        master.readPage1(0)


class _Device:
    def __init__(self, master, port, connected):
        self.master, self.port, self._connected = master, port, connected


@pytest.fixture
def device(zm):
    def make(master, port, connected=True):
        drv = object.__new__(zm.CommonDrv)
        drv.__dict__.update(vars(_Device(master, port, connected)))
        return drv
    return make


def test_device_driver_not_connected_has_no_iolink_state(master, device, journal):
    assert device(master, 1, connected=False).hasIolink() == -1
    assert journal == []


def test_device_driver_iolink_state_from_the_cached_mode(zm, master, device, journal):
    master._portModes[1] = zm.IoddMasterDriver.Mode.OPERATE
    assert device(master, 1).hasIolink() == 2
    assert journal == []


def test_device_driver_iolink_state_asks_the_master_without_storing(zm, master, device, journal):
    master.modes[3] = zm.IoddMasterDriver.Mode.PREOPERATE
    assert device(master, 3).hasIolink() == 1
    assert journal == [("getPortMode", 3)]
    assert master._portModes[3] is None


def test_read_page1_decodes_with_the_device_driver_root(zm, master, global_stat):
    page = bytes([0, 0x05, 0x00, 0x11, 0x82, 0x03, 0x01, 0x2C, 0x00, 0x0E, 0, 0, 0, 0, 0, 0])
    master.reads[0] = page
    assert master.readPage1(0) == zm.Zentrope.parseDirectParameterPage(page)
