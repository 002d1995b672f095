"""A simulated master's events: the two event-code modes with their names
and device states, the bounded per-port queues, and reading them."""
import collections

import pytest


@pytest.fixture
def enums(zm):
    z = zm.Zentrope
    return z.EventType, z.EventMode, z.EventSource


@pytest.fixture
def std(connected):
    """A second connected master, "std", in the standard IO-Link event-code mode."""
    master = connected.baseDrv.createSimMasterDriver("std", 16, "std")
    master.connect(None, True)
    return master


@pytest.fixture
def both(connected, std):
    return {"TMG": connected, "STD": std}


@pytest.mark.parametrize("mode, code, known, name", [
    ("TMG", 72, True, "cycle time not matching"),
    ("TMG", 0x1800, False, ""),
    ("TMG", 16, True, "Device has been disconnected: line break / device is in operate"),
    ("STD", 0x1800, True, "No Device communication (COMLOST)"),
    ("STD", 0xFF27, True, "Data Storage upload completed and new data object available"),
    ("STD", 0x1802, True, "Incorrect VendorID \u2013 Inspection Level mismatch"),
    ("STD", 16, False, ""),
])
def test_event_code_mode_picks_the_table(zm, both, mode, code, known, name):
    master = both[mode]
    assert master._useTmgEvents() is (mode == "TMG")
    table = zm.TmgIpBaseDriver._masterEvents if mode == "TMG" else zm.SimBaseDriver._masterEvents
    assert master.getMasterEventDef() is table
    assert master.isMasterEventCode(code) is known
    assert master.getMasterEventName(code) == name


@pytest.mark.parametrize("mode, name", [
    ("SINGLE_SHOT", "Device has been disconnected: line break"),
    ("APPEARED", "Device has been disconnected: line break"),
    ("DISAPPEARED", "Device has been disconnected: device is in operate"),
])
def test_tmg_code_16_is_named_by_its_mode(connected, enums, mode, name):
    assert connected.getMasterEventName(16, getattr(enums[1], mode)) == name
    assert connected.getMasterEventName(72, getattr(enums[1], mode)) == "cycle time not matching"


# (mode of the master, code, event mode, source, states before, (wrong, lost) after);
# a state None means the port has no entry.
STATES = [
    ("TMG", 67, "APPEARED", "MASTER", (None, True), (True, False)),
    ("TMG", 67, "DISAPPEARED", "MASTER", (True, True), (False, True)),
    ("TMG", 67, "SINGLE_SHOT", "MASTER", (True, None), (False, None)),
    ("TMG", 26, "APPEARED", "MASTER", (None, None), (True, False)),
    ("TMG", 64, "APPEARED", "MASTER", (None, None), (True, False)),
    ("TMG", 72, "APPEARED", "MASTER", (None, None), (True, False)),
    ("TMG", 16, "APPEARED", "MASTER", (True, None), (True, True)),
    ("TMG", 16, "DISAPPEARED", "MASTER", (True, True), (False, False)),
    ("TMG", 63, "APPEARED", "MASTER", (None, None), (None, None)),
    ("TMG", 73, "APPEARED", "MASTER", (None, None), (None, None)),
    ("TMG", 0x1800, "APPEARED", "MASTER", (None, None), (None, None)),
    ("TMG", 40, "APPEARED", "MASTER", (True, True), (True, True)),
    ("TMG", 16, "APPEARED", "DEVICE", (None, None), (None, None)),
    ("STD", 0x1802, "APPEARED", "MASTER", (None, True), (True, False)),
    ("STD", 0x1802, "DISAPPEARED", "MASTER", (True, True), (False, True)),
    ("STD", 0x1803, "APPEARED", "MASTER", (None, None), (True, False)),
    ("STD", 0x6001, "APPEARED", "MASTER", (None, None), (True, False)),
    ("STD", 0x1800, "APPEARED", "MASTER", (None, None), (None, True)),
    ("STD", 0x1800, "DISAPPEARED", "MASTER", (True, True), (False, False)),
    ("STD", 16, "APPEARED", "MASTER", (None, None), (None, None)),
    ("STD", 0x1801, "APPEARED", "MASTER", (None, None), (None, None)),
    ("STD", 0x1804, "APPEARED", "MASTER", (None, None), (None, None)),
    ("STD", 0xFF27, "APPEARED", "MASTER", (True, False), (True, False)),
    ("STD", 0x1802, "APPEARED", "DEVICE", (None, None), (None, None)),
]


@pytest.mark.parametrize("mode, code, evmode, source, before, after", STATES)
def test_master_events_set_wrong_and_lost_device_states(both, enums, mode, code, evmode, source, before, after):
    EventType, EventMode, EventSource = enums
    master = both[mode]
    for states, state in zip((master._wrongDevice, master._lostDevice), before):
        if state is not None:
            states[2] = state
    master.triggerEvent(2, code, EventType.ERROR, getattr(EventMode, evmode), getattr(EventSource, source))
    assert (master._wrongDevice.get(2), master._lostDevice.get(2)) == after
    assert master._getWrongDeviceInfo(2) == after[0]
    assert master.getLostDeviceInfo(2) == (after[1] or False)


def test_states_start_unset(connected):
    assert connected._getWrongDeviceInfo(0) is None and connected.getLostDeviceInfo(0) is False


def test_first_event_creates_the_queue_and_flags_the_port(connected, enums, monkeypatch):
    EventType, EventMode, EventSource = enums
    monkeypatch.setattr("time.time", lambda: 1700000000.5)
    connected.triggerEvent(3, 0x4000, EventType.WARNING, EventMode.SINGLE_SHOT, EventSource.DEVICE)
    queue = connected.events[3]
    assert isinstance(queue, collections.deque) and queue.maxlen == 10
    assert list(queue) == [(0x4000, EventType.WARNING, EventMode.SINGLE_SHOT, EventSource.DEVICE, 1, 1700000000.5)]
    assert connected.pdStatus[3][0] is True and list(connected.eventOrder) == [3]
    assert connected.getStatusEventAvailable(3) is True
    flags = connected.getStatusEventAvailable()
    assert len(flags) == 16 and flags.count(True) == 1
    assert not connected._threadLock.locked()


def test_full_queue_drops_its_oldest_event_with_its_order_entry(connected, enums):
    EventType, EventMode, _ = enums
    connected.triggerEvent(0, 40, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    for _ in range(11):
        connected.triggerEvent(5, 40, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    connected.triggerEvent(0, 40, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    assert [drvev[4] for drvev in connected.events[5]] == list(range(2, 12))
    assert list(connected.eventOrder) == [0] + [5] * 10 + [0]
    read = [connected.readEvent() for _ in range(13)]
    assert [(port, drvev[4]) for port, drvev in read[:12]] == [(0, 1)] + [(5, n) for n in range(2, 12)] + [(0, 2)]
    assert read[12] == (None, None)
    assert connected.getStatusEventAvailable() == [False] * 16


def test_events_are_read_in_arrival_order(connected, enums):
    EventType, EventMode, _ = enums
    for port in (1, 0, 1):
        connected.triggerEvent(port, 40, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    assert [connected.readEvent()[0] for _ in range(3)] == [1, 0, 1]
    assert connected.pdStatus[0][0] is False and connected.pdStatus[1][0] is False
    assert connected.readEvent() == (None, None) and connected.readEvent(2) == (None, None)


def test_events_of_one_port_are_read_oldest_first(connected, enums):
    EventType, EventMode, _ = enums
    connected.triggerEvent(1, 51, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    connected.triggerEvent(4, 50, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    connected.triggerEvent(4, 51, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    assert connected.readEvent(3) == (None, None)
    port, drvev = connected.readEvent(4)
    assert (port, drvev[0]) == (4, 50) and connected.getStatusEventAvailable(4) is True
    assert connected.readEvent(4)[1][0] == 51 and connected.getStatusEventAvailable(4) is False
    assert connected.readEvent(4) == (None, None)
    assert list(connected.eventOrder) == [1] and connected.readEvent()[0] == 1


@pytest.mark.parametrize("port", [-1, -16, 16, "1"])
def test_reading_a_port_the_master_lacks_finds_nothing(connected, enums, port):
    connected.triggerEvent(15, 40, enums[0].NOTIFICATION, enums[1].SINGLE_SHOT)
    assert connected.readEvent(port) == (None, None)
    assert len(connected.events[15]) == 1 and list(connected.eventOrder) == [15]


@pytest.mark.parametrize("state, error", [
    ("disconnected", "NotConnectedException"),
    ("unplugged while connected", "CommunicationFailedError"),
])
def test_reading_needs_a_reachable_master(zm, master, enums, state, error):
    master.triggerEvent(1, 40, enums[0].NOTIFICATION, enums[1].SINGLE_SHOT)
    if state != "disconnected":
        master.connect(None, True)
        master.unplug(force=True)
    with pytest.raises(getattr(zm.Kolbrand, error)):
        master.readEvent()
    assert len(master.events[1]) == 1 and not master._threadLock.locked()
    if master.connected():
        master.disconnect()


def test_core_has_nothing_to_read_and_ignores_event_switching(zm, connected):
    with pytest.raises(zm.Kolbrand.NotSupportedBySimDeviceException, match="^Function not supported by simulation device.$"):
        connected.core.readEvent(0)
    assert connected.disableEventChecking() is None and connected.enableEventChecking() is None


def test_tick_hands_queued_events_to_collections(connected, enums):
    connected.triggerEvent(7, 16, enums[0].ERROR, enums[1].APPEARED)
    connected._eventTimerCallback()
    assert [(port, drvev[0]) for port, drvev in connected.getEventCollection()] == [(7, 16)]
    assert connected.getStatusEventAvailable(7) is False
