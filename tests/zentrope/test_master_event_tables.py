"""Master events: naming from a master-event table, the TMG lookups, and the
wrong-device and lost-device state of standard and TMG master events."""
import pytest


@pytest.fixture
def EventMode(zm):
    return zm.Zentrope.EventMode


LOST = ("Device has been disconnected: ", "line break", "device is in operate")


@pytest.mark.parametrize("events, code, mode, name", [
    ({16: LOST}, 16, "DISAPPEARED", "Device has been disconnected: device is in operate"),
    ({16: LOST}, 16, "APPEARED", "Device has been disconnected: line break"),
    ({16: LOST}, 16, "SINGLE_SHOT", "Device has been disconnected: line break"),
    ({16: LOST}, 16, None, "Device has been disconnected: line break / device is in operate"),
    ({2: "text"}, 2, "DISAPPEARED", "text"),
    ({2: "text"}, 2, None, "text"),
    ({2: "text"}, 99, "APPEARED", ""),
    ({2: ""}, 2, None, ""),
    ({2: None}, 2, None, None),
])
def test_master_event_name_from_a_table(zm, EventMode, events, code, mode, name):
    mode = getattr(EventMode, mode) if mode else None
    assert zm.IoddMasterDriver.getMasterEventNameEx(events, code, mode) == name


def test_master_event_name_of_a_short_entry_fails(zm, EventMode):
    with pytest.raises(IndexError):
        zm.IoddMasterDriver.getMasterEventNameEx({1: ("a", "b")}, 1)


@pytest.mark.parametrize("code, known", [(72, True), (16, True), (2, True), (99, False), (0x1800, False)])
def test_tmg_master_event_codes(zm, code, known):
    assert zm.TmgIpBaseDriver.isMasterEventCode(code) is known


def test_tmg_master_event_names(zm, EventMode):
    tmg = zm.TmgIpBaseDriver
    assert tmg.getMasterEventName(99) == ""
    assert tmg.getMasterEventName(16, EventMode.DISAPPEARED) == "Device has been disconnected: device is in operate"
    assert tmg.getMasterEventName(16) == "Device has been disconnected: line break / device is in operate"
    assert tmg.getMasterEventName(26) == tmg._masterEvents[26]


def test_root_knows_no_master_events(zm, event_master):
    master = event_master()
    assert all(master.isMasterEventCode(code) is False for code in (16, 0x1800, 0))
    for call in (lambda: master.getMasterEventName(16), master.getMasterEventDef):
        with pytest.raises(NotImplementedError):
            call()


def state_after(function, events, address=None, port=3):
    wrong, lost = {}, {}
    for mode, code in events:
        assert function(mode, code, address, port, wrong, lost) is None
    return wrong, lost


STD = [
    # (mode, code) ..., wrong-device state, lost-device state of port 3
    ([("APPEARED", 0x1803)], {3: True}, {3: False}),
    ([("APPEARED", 0x1802)], {3: True}, {3: False}),
    ([("APPEARED", 0x6001)], {3: True}, {3: False}),
    ([("SINGLE_SHOT", 0x1803)], {3: False}, {}),
    ([("DISAPPEARED", 0x1803)], {3: False}, {}),
    ([("APPEARED", 0x1803), ("DISAPPEARED", 0x1800)], {3: False}, {3: False}),
    ([("APPEARED", 0x1800)], {}, {3: True}),
    ([("APPEARED", 0x1800), ("APPEARED", 0x1802)], {3: True}, {3: False}),
    ([("APPEARED", 0x1801), ("APPEARED", 0x180A), ("APPEARED", 16), ("APPEARED", 26)], {}, {}),
]


@pytest.mark.parametrize("events, wrong, lost", STD)
@pytest.mark.parametrize("address", [None, "10.0.0.1"])
def test_standard_master_events_keep_the_port_state(zm, EventMode, events, wrong, lost, address):
    events = [(getattr(EventMode, mode), code) for mode, code in events]
    assert state_after(zm.IoddMasterDriver._processMasterStdEventsState, events, address) == (wrong, lost)


TMG = [
    ([("APPEARED", 26)], {3: True}, {3: False}),
    ([("APPEARED", 64)], {3: True}, {3: False}),
    ([("APPEARED", 72)], {3: True}, {3: False}),
    ([("SINGLE_SHOT", 70)], {3: False}, {}),
    ([("APPEARED", 16)], {}, {3: True}),
    ([("APPEARED", 64), ("DISAPPEARED", 16)], {3: False}, {3: False}),
    ([("APPEARED", 63), ("APPEARED", 73), ("APPEARED", 0x1800), ("APPEARED", 2)], {}, {}),
]


@pytest.mark.parametrize("events, wrong, lost", TMG)
@pytest.mark.parametrize("address", [None, ""])
def test_tmg_master_events_without_address_key_the_state_by_port(zm, EventMode, events, wrong, lost, address):
    events = [(getattr(EventMode, mode), code) for mode, code in events]
    assert state_after(zm.TmgMasterDriver._processMasterEventsState, events, address) == (wrong, lost)


def test_tmg_master_events_with_address_keep_each_master_apart(zm, EventMode):
    state = zm.TmgMasterDriver._processMasterEventsState
    wrong, lost = {}, {}
    state(EventMode.APPEARED, 16, "10.0.0.1", 2, wrong, lost)
    assert (wrong, lost) == ({"10.0.0.1": {}}, {"10.0.0.1": {2: True}})
    state(EventMode.APPEARED, 64, "10.0.0.2", 2, wrong, lost)
    assert wrong == {"10.0.0.1": {}, "10.0.0.2": {2: True}}
    assert lost == {"10.0.0.1": {2: True}, "10.0.0.2": {2: False}}


@pytest.mark.parametrize("function", ["IoddMasterDriver._processMasterStdEventsState",
                                      "TmgMasterDriver._processMasterEventsState"])
def test_state_functions_need_all_six_arguments(zm, function):
    owner, name = function.split(".")
    with pytest.raises(TypeError):
        getattr(getattr(zm, owner), name)(None, 16, None, 0, {})


def test_master_event_tables(zm):
    standard, tmg = zm.SimBaseDriver._masterEvents, zm.TmgIpBaseDriver._masterEvents
    assert sorted(standard) == [0x1800, 0x1802, 0x1803, 0x180A, 0x180C, 0x180D, 0x6001, 0xFF27]
    assert all(isinstance(name, str) and name for name in standard.values())
    assert sorted(tmg) == [2, 16, 26, 27, *range(30, 37), *range(40, 45), 47, 50, 51, *range(64, 73)]
    assert tmg[16] == LOST
    assert all(isinstance(name, str) and name for code, name in tmg.items() if code != 16)
    assert zm.TmgUsbSerialBaseDriver._masterEvents is tmg and zm.IfmUsbSerialBaseDriver._masterEvents is tmg
