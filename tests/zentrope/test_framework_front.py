"""The stand-in front object's members that the drivers call back."""
import pytest

from tarvix.standin import Velumet


@pytest.fixture
def front():
    return Velumet()


@pytest.mark.parametrize("code, expected", [
    (0x4000, ("Temperature fault", "Overload")),
    (0x1234, ("Event 0x1234", "")),
])
def test_event_name_and_description(front, code, expected):
    assert front._getEventNameDescr(code) == expected


@pytest.mark.parametrize("narg, arguments", [
    (0, ()), (1, (2,)), (2, (2, 0x4000)), (4, (2, 0x4000, "Temperature fault", "Overload")),
])
def test_parse_event_gives_a_callback_its_arguments_and_the_driver_event_last(front, narg, arguments):
    drvev = (0x4000, None, None, None, 1, 12.5)
    event, description = front._parseEvent(drvev, 2, narg)
    assert event[:-1] == arguments and event[-1] is drvev
    assert description == "Overload"


def test_process_data_selection_is_made_on_request(front):
    assert front.getProcessDataSelection() is None
    front.selectProcessData()
    assert front.getProcessDataSelection()


def test_process_data_definition_and_decoding_of_a_record(front):
    assert front._getProcessDataInfoEx("default", "in") == {
        "type": "RecordT", "record": {"Temperature": {"type": "IntegerT"}, "Valid": {"type": "BooleanT"}}}
    assert front._getProcessDataInfoEx("default", "out") is None
    assert front._parseProcessDataIn(b"\xff\xfe\x01") == {"Temperature": -2, "Valid": True}


def test_process_data_of_one_item_is_one_value(front):
    front._processDataIn = (("Level", "UIntegerT", 2),)
    assert front._getProcessDataInfoEx("default", "in") == {"type": "UIntegerT", "name": "Level"}
    assert front._parseProcessDataIn(b"\xff\xfe") == 0xFFFE


def test_no_process_data_has_no_definition(front):
    front._processDataIn = ()
    assert not front._getProcessDataInfoEx("default", "in")


class _Device:
    def __init__(self, connected):
        self._connected = connected
        self.calls = []

    def connected(self):
        return self._connected

    def disconnect(self, options=None, iodd=None):
        self.calls.append((options, iodd))
        self._connected = False


@pytest.mark.parametrize("connected, calls", [(True, 1), (False, 0)])
def test_disconnect_lets_go_of_a_connected_device_driver(front, connected, calls):
    dev = _Device(connected)
    front._dev = dev
    assert front.disconnect() is None
    assert front.disconnectCalls == 1
    assert dev.calls == [(None, front)] * calls


def test_disconnect_without_a_device_driver_only_counts(front):
    front.disconnect()
    front.disconnect()
    assert front.disconnectCalls == 2
