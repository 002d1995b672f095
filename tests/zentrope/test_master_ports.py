"""Port selection and port modes of the generic master driver."""
from array import array

import pytest


@pytest.fixture
def master(family):
    return family("fam-1", numPorts=4)


class Longs(list):
    pass


@pytest.mark.parametrize("ports, data, expected", [
    (None, None, [0, 1, 2, 3]),
    (None, ["a", "b"], [0, 1]),
    (None, Longs(["a"]), [0]),
    (None, ("a", "b"), [0, 1, 2, 3]),
    (None, [], []),
    (2, None, [2]),
    (-1, None, [3]),
    (-4, None, [0]),
    (-5, None, [-5]),
    (7, None, [7]),
    ([-4, -5, 7, 1, 1], None, [0, -5, 7, 1, 1]),
    ((3, -2), None, [3, 2]),
    ("2", None, [2]),
    (2.9, None, [2]),
    (True, None, [1]),
    (array("B", [0, 2]), None, [0, 2]),
    (["1", 2.5, -1], None, [1, 2, 3]),
    ([], None, []),
])
def test_parse_ports(master, ports, data, expected):
    result = master._parsePorts(ports, data)
    assert result == expected
    assert type(result) is list and all(type(p) is int for p in result)


@pytest.mark.parametrize("ports, error", [("x", ValueError), ({1: 2}, TypeError), ([0, "x"], ValueError),
                                          (object(), TypeError), (range(2), TypeError)])
def test_parse_ports_refuses_what_int_refuses(master, ports, error):
    with pytest.raises(error):
        master._parsePorts(ports)


def test_parse_ports_returns_a_new_list_and_leaves_the_callers_alone(master):
    given = [-1, 0]
    result = master._parsePorts(given)
    assert result == [3, 0] and given == [-1, 0] and result is not given


def test_parse_ports_uses_the_current_port_count(master):
    master.numPorts = 8
    assert master._parsePorts(-1) == [7]
    assert master._parsePorts(None) == list(range(8))


@pytest.fixture
def active(master, registry, port_driver):
    master.connect()
    port_driver(master, 2)
    port_driver(master, 0)
    return master


@pytest.mark.parametrize("only, expected", [(None, [0, 1, 2, 3]), (True, [2, 0]), (1, [2, 0]), (False, [1, 3]),
                                            (0, [1, 3]), ("", [1, 3])])
def test_get_ports(active, only, expected):
    assert active._getPorts(only) == expected


def test_get_ports_default_lists_every_port(active):
    assert active._getPorts() == [0, 1, 2, 3]


def test_get_ports_of_a_master_that_is_not_active(master):
    assert master._getPorts(True) == []
    assert master._getPorts(False) == [0, 1, 2, 3]


@pytest.mark.parametrize("ports, expected, asked", [
    (2, "m2", [2]),
    ([2], ["m2"], [2]),
    ((0, 1), "m0", [0]),
    (array("B", [3, 1]), "m3", [3]),
    (None, ["m0", "m1", "m2", "m3"], [0, 1, 2, 3]),
    ([], [], []),
    (Longs([1, -1]), ["m1", "m3"], [1, 3]),
])
def test_get_port_modes(master, journal, ports, expected, asked):
    master.modes = ["m0", "m1", "m2", "m3"]
    assert master.getPortModes(ports) == expected
    assert journal == [("getPortMode", p) for p in asked]


def test_get_port_modes_without_argument_reads_every_port(master):
    master.modes = ["m0", "m1", "m2", "m3"]
    assert master.getPortModes() == ["m0", "m1", "m2", "m3"]


@pytest.mark.parametrize("ports", [(), array("B")])
def test_get_port_modes_of_an_empty_tuple_is_an_index_error(master, ports):
    with pytest.raises(IndexError):
        master.getPortModes(ports)


def config_calls(journal):
    return [(entry[1], entry[2], entry[-1]) for entry in journal if entry[0] == "setPortConfig"]


@pytest.mark.parametrize("ports, calls", [
    ([0, 1, 2], [(0, False), (1, False), (2, True)]),
    (-1, [(3, True)]),
    (None, [(0, False), (1, False), (2, False), (3, True)]),
    ([1, 1], [(1, False), (1, True)]),
])
def test_set_port_modes_marks_only_the_last_call(zm, master, journal, ports, calls):
    mode = zm.IoddMasterDriver.Mode.OPERATE
    assert master.setPortModes(ports, pinCQ=mode) is None
    assert config_calls(journal) == [(p, mode, last) for p, last in calls]


def test_set_port_modes_hands_every_value_on_in_the_family_order(zm, master, journal):
    M = zm.IoddMasterDriver
    ds = list(M.DataStorageCfg)[-1]
    ver = list(M.IolVersion)[0]
    master.setPortModes([2], M.Mode.SIO_OUTPUT, M.DioMode.INPUT, ds, ver, M.InspectionLevel.COMPATIBLE, 5, 7, 2, 3)
    assert journal == [("setPortConfig", 2, M.Mode.SIO_OUTPUT, M.DioMode.INPUT, 2, 3, ds, ver,
                        M.InspectionLevel.COMPATIBLE, 5, 7, True)]


def test_set_port_modes_defaults(zm, master, journal):
    M = zm.IoddMasterDriver
    master.setPortModes(1, M.Mode.INACTIVE)
    assert journal == [("setPortConfig", 1, M.Mode.INACTIVE, None, 32, 32, M.DataStorageCfg.DISABLED,
                        M.IolVersion.IOL_11, M.InspectionLevel.NO_CHECK, 0, 0, True)]


@pytest.mark.parametrize("ports", [[], ()])
def test_set_port_modes_with_an_empty_selection_configures_nothing(zm, master, journal, ports):
    with pytest.raises(IndexError):
        master.setPortModes(ports, pinCQ=zm.IoddMasterDriver.Mode.OPERATE)
    assert journal == []


def test_set_port_modes_stops_at_the_first_failing_port(zm, family, journal):
    class Failing(family.cls):
        def setPortConfig(self, port, *args, **kwargs):
            if port == 1:
                raise OSError("link down")
            super().setPortConfig(port, *args, **kwargs)

    master = family("fam-2", cls=Failing)
    with pytest.raises(OSError, match="link down"):
        master.setPortModes(None, pinCQ=zm.IoddMasterDriver.Mode.OPERATE)
    assert config_calls(journal) == [(0, zm.IoddMasterDriver.Mode.OPERATE, False)]


VALIDATION_TEXT = 'No vendor and device ID specified along with "compatible" inspection level.'


@pytest.mark.parametrize("level, vid, did, refused", [
    ("NO_CHECK", 0, 0, False),
    ("NO_CHECK", None, None, False),
    ("COMPATIBLE", 5, 0, True),
    ("IDENTICAL", 0, 7, True),
    ("COMPATIBLE", None, 7, True),
    ("IDENTICAL", 5, 7, False),
    ("COMPATIBLE", 5, 7, False),
])
def test_check_validation_cfg(zm, level, vid, did, refused):
    member = zm.IoddMasterDriver.InspectionLevel[level]
    if refused:
        with pytest.raises(ValueError) as info:
            zm.IoddMasterDriver.checkValidationCfg(member, vid, did)
        assert info.value.args == (VALIDATION_TEXT,)
    else:
        assert zm.IoddMasterDriver.checkValidationCfg(member, vid, did) is None
