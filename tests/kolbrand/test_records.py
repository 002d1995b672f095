"""The user records: DeviceStatus, IoddDev, IoddEvent, DeviceContent."""
import copy
import datetime

import pytest

from tarvix import standin
from tarvix.base import Kolbrand as K


# --- DeviceStatus -----------------------------------------------------------------

class StatusFront:
    """Front double: fixed answers, every call recorded."""

    def __init__(self, connected=True, lost=False, connError=False, wrongDev=False, iolink=2,
                 pdInvalid=False):
        self._connected = connected
        self.answers = {"_checkLostDev": lost, "_hasConnectionError": connError,
                        "_checkInspectionLevelWrongDev": wrongDev, "_hasIolink": iolink,
                        "getStatusPdInvalid": pdInvalid}
        self.calls = []

    @property
    def connected(self):
        self.calls.append("connected")
        return self._connected

    def __getattr__(self, name):
        answers = self.__dict__["answers"]
        if name not in answers:
            raise AttributeError(name)

        def check():
            self.calls.append(name)
            return answers[name]
        return check


CHECKS = ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev", "_hasIolink",
          "getStatusPdInvalid"]
FLAGS = ["lost", "preoperate", "wrongDevice", "pdValid", "connectionError"]


@pytest.mark.parametrize("connected", [False, 0, None, ""])
def test_status_not_connected(connected):
    front = StatusFront(connected=connected)
    status = K.DeviceStatus(front)
    assert status.connected is connected
    assert [getattr(status, f) for f in FLAGS] == ["not connected"] * 5
    assert not [c for c in front.calls if c in CHECKS]


@pytest.mark.parametrize(
    "answers, prop, expected, calls",
    [
        ({"lost": "LOST"}, "lost", "LOST", ["_checkLostDev"]),
        ({"connError": 7}, "lost", 7, ["_checkLostDev", "_hasConnectionError"]),
        ({"wrongDev": 0}, "lost", 0,
         ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
        ({"wrongDev": True}, "lost", True,
         ["_checkLostDev", "_hasConnectionError", "_checkInspectionLevelWrongDev"]),
        ({"wrongDev": None}, "wrongDevice", None, ["_checkInspectionLevelWrongDev"]),
        ({"wrongDev": 1}, "wrongDevice", True, ["_checkInspectionLevelWrongDev", "_checkLostDev"]),
        ({"wrongDev": 1, "lost": True}, "wrongDevice", False,
         ["_checkInspectionLevelWrongDev", "_checkLostDev"]),
        ({"iolink": 1}, "preoperate", True, ["_hasIolink"]),
        ({"iolink": 2}, "preoperate", False, ["_hasIolink"]),
        ({"iolink": True}, "preoperate", True, ["_hasIolink"]),
        ({"iolink": "1"}, "preoperate", False, ["_hasIolink"]),
        ({"pdInvalid": None}, "pdValid", True, ["getStatusPdInvalid"]),
        ({"pdInvalid": 0}, "pdValid", True, ["getStatusPdInvalid"]),
        ({"pdInvalid": 1}, "pdValid", False, ["getStatusPdInvalid"]),
        ({"connError": "E"}, "connectionError", "E", ["_hasConnectionError"]),
    ],
)
def test_status_connected(answers, prop, expected, calls):
    front = StatusFront(**answers)
    value = getattr(K.DeviceStatus(front), prop)
    assert value == expected and type(value) is type(expected)
    assert front.calls == ["connected"] + calls


def test_status_json():
    status = K.DeviceStatus(StatusFront(iolink=1, pdInvalid=True))
    assert repr(status) == str(status) == """{
    "DeviceStatus": {
        "connected": true,
        "lost": false,
        "preoperate": true,
        "wrongDevice": false,
        "pdValid": false,
        "connectionError": false
    }
}"""


def test_status_json_not_connected_uses_the_class_text(monkeypatch):
    monkeypatch.setattr(K.DeviceStatus, "_notConnText", "nicht verbunden")
    status = K.DeviceStatus(StatusFront(connected=False))
    assert status.lost == "nicht verbunden"
    assert repr(status) == """{
    "DeviceStatus": {
        "connected": false,
        "lost": "nicht verbunden",
        "preoperate": "nicht verbunden",
        "wrongDevice": "nicht verbunden",
        "pdValid": "nicht verbunden",
        "connectionError": "nicht verbunden"
    }
}"""


def test_status_front_errors_pass_through():
    class Broken(StatusFront):
        def _checkLostDev(self):
            raise OSError("link down")

    status = K.DeviceStatus(Broken())
    with pytest.raises(OSError, match="link down"):
        status.lost
    with pytest.raises(OSError):
        repr(status)


def test_status_over_the_standin_front():
    front = standin.Velumet()
    status = K.DeviceStatus(front)
    assert status.preoperate == "not connected"
    front.connected = True
    front.iolinkMode = 1
    front.wrongDeviceId = True
    assert (status.connected, status.lost, status.preoperate, status.wrongDevice, status.pdValid,
            status.connectionError) == (True, True, True, True, True, False)
    front.lostDevice = True
    assert status.wrongDevice is False


def test_status_argument_count():
    with pytest.raises(TypeError):
        K.DeviceStatus()
    with pytest.raises(TypeError):
        K.DeviceStatus(1, 2)


# --- IoddDev ------------------------------------------------------------------------

class MasterDouble:
    calls = 0

    @staticmethod
    def driverName():
        MasterDouble.calls += 1
        return "TMG-IP"


def test_dev_minimal_record():
    dev = K.IoddDev(None, "192.168.0.5", 1, None, None)
    assert (dev.driver, dev.name, dev.productCode) == ("undefined",) * 3
    assert (dev.vendorId, dev.deviceId, dev.deviceIdentifier) == (None, None, None)
    assert dev.port == ("192.168.0.5", 1) and dev.portId == 1 and dev.address == "192.168.0.5"
    assert repr(dev) == str(dev) == """{
    "IoddDevice": {
        "vendorId": null,
        "deviceId": null,
        "driver": "undefined",
        "master": {
            "name": "undefined",
            "productCode": "undefined"
        },
        "port": [
            "192.168.0.5",
            1
        ],
        "deviceIdentifier": null
    }
}"""


def test_dev_full_record_and_set_id():
    ident = {"vendorName": "Größe GmbH", "serialNumber": "0042"}
    dev = K.IoddDev(master=MasterDouble(), address="COM3", port=0, name="", prodCode="P-1",
                    devIdent=ident)
    before = MasterDouble.calls
    assert dev.driver == "TMG-IP" and dev.driver == "TMG-IP"
    assert MasterDouble.calls == before + 2  # asked at each read
    assert dev.name == "" and dev.productCode == "P-1"
    assert dev.deviceIdentifier is ident
    assert dev._setId(310, 0x10203) is None
    assert (dev.vendorId, dev.deviceId) == (310, 0x10203)
    assert repr(dev) == """{
    "IoddDevice": {
        "vendorId": 310,
        "deviceId": 66051,
        "driver": "TMG-IP",
        "master": {
            "name": "",
            "productCode": "P-1"
        },
        "port": [
            "COM3",
            0
        ],
        "deviceIdentifier": {
            "vendorName": "Größe GmbH",
            "serialNumber": "0042"
        }
    }
}"""


def test_dev_details():
    dev = K.IoddDev(None, "a", 2, "n", "p", {})
    assert dev.deviceIdentifier is None
    assert dev.port is not dev.port
    assert K.IoddDev._getType() is K.IoddDev
    with pytest.raises(AttributeError):
        dev.address = "b"
    with pytest.raises(TypeError):
        K.IoddDev(None, "a", 2, "n")
    with pytest.raises(TypeError):
        dev._setId(1)
    assert hash(dev) == hash(dev) and dev != K.IoddDev(None, "a", 2, "n", "p")


def test_dev_driver_errors_pass_through():
    class Abstract:
        def driverName(self):
            raise NotImplementedError

    dev = K.IoddDev(Abstract(), "a", 0, None, None)
    with pytest.raises(NotImplementedError):
        repr(dev)


# --- IoddEvent ------------------------------------------------------------------------

TUPLE = ("Overtemperature", 0x4210, "WARNING", "APPEARED", "DEVICE", 7, "14:03:27.045")


def event(address="192.168.0.5", port=1, description="Übertemperatur", **changes):
    items = dict(zip(["name", "code", "type", "mode", "source", "counter", "time"], TUPLE))
    items.update(changes)
    return K.IoddEvent(address, port, tuple(items.values()), description)


def test_event_properties():
    ev = event()
    assert [ev.name, ev.code, ev.type, ev.mode, ev.source, ev.counter, ev.time] == list(TUPLE)
    assert (ev.address, ev.port, ev.description) == ("192.168.0.5", 1, "Übertemperatur")
    with pytest.raises(AttributeError):
        ev.code = 1


@pytest.mark.parametrize("index, expected", [(0, TUPLE[0]), (5, 7), (6, TUPLE[6]), (-1, TUPLE[6]),
                                             (-7, TUPLE[0]), (True, TUPLE[1])])
def test_event_index(index, expected):
    assert event()[index] == expected


@pytest.mark.parametrize("index, error, text", [
    (7, IndexError, "Index out of range, only 0..6 allowed."),
    (6.5, IndexError, "Index out of range, only 0..6 allowed."),
    (-8, IndexError, "tuple index out of range"),
    (slice(1, 3), TypeError, None),
    ("1", TypeError, None),
    (2.0, TypeError, None),
])
def test_event_bad_index(index, error, text):
    with pytest.raises(error) as info:
        event()[index]
    if text:
        assert str(info.value) == text


def test_event_iteration():
    ev = event()
    assert tuple(ev) == TUPLE[:6] and list(ev) == list(TUPLE[:6])
    name, code, typ, mode, source, counter = ev
    assert (name, counter) == ("Overtemperature", 7)
    assert "DEVICE" in ev and TUPLE[6] not in ev
    it = iter(ev)
    assert iter(ev) is not it and iter(it) is it
    assert next(it) == TUPLE[0]
    ev._event = ("other",) * 7  # the iterator reads the record afresh at each step
    assert list(it) == ["other"] * 5
    with pytest.raises(TypeError):
        len(ev)


def test_event_short_tuple():
    ev = K.IoddEvent("a", 0, TUPLE[:3], "")
    with pytest.raises(IndexError):  # a broken record is not "unequal"
        ev == event()
    with pytest.raises(IndexError):
        event() == ev
    it = iter(ev)
    assert [next(it), next(it), next(it)] == list(TUPLE[:3])
    with pytest.raises(IndexError):
        next(it)
    with pytest.raises(IndexError):
        repr(ev)


@pytest.mark.parametrize(
    "other, kind, eq, exact",
    [
        (event(), True, True, True),
        (event(time="00:00:00.000"), True, True, True),
        (event(name="Other name"), True, True, False),
        (event(description=""), True, True, False),
        (event(address="10.0.0.1"), True, False, False),
        (event(port=2), True, False, False),
        (event(counter=8), True, False, False),
        (event(code=0x4211), False, False, False),
        (event(type="ERROR"), False, False, False),
        (event(mode="DISAPPEARED"), False, False, False),
        (event(source="MASTER"), False, False, False),
    ],
)
def test_event_equality(other, kind, eq, exact):
    ev = event()
    assert bool(ev.equalKind(other)) is kind
    assert (ev == other) is eq and (ev != other) is (not eq)
    assert bool(ev.equalExact(other)) is exact


@pytest.mark.parametrize("other", [None, 0, "event", TUPLE, object()])
def test_event_unrelated_objects_are_not_equal(other):
    ev = event()
    assert (ev == other) is False and (ev != other) is True
    assert ev.equalKind(other) is False and ev.equalExact(other) is False


def test_event_in_lists():
    ev, ev2 = event(), event(counter=9)
    items = [None, 3, ev2]
    assert ev not in items and ev2 in items
    items.remove(copy.copy(ev2))
    assert items == [None, 3]


def test_event_equality_with_any_object_that_has_the_attributes():
    class Lookalike:
        pass

    other = Lookalike()
    for name in ("code", "source", "type", "mode", "address", "port", "counter"):
        setattr(other, name, getattr(event(), name))
    assert event() == other
    assert event().equalExact(other) is False  # no name and description


def test_event_unhashable_and_type():
    with pytest.raises(TypeError, match="unhashable"):
        hash(event())
    with pytest.raises(TypeError):
        {event()}
    assert K.IoddEvent._getType() is K.IoddEvent
    assert K.IoddEvent.__hash__ is None


def test_event_json():
    ev = event(type=None)
    assert repr(ev) == str(ev) == """{
    "Event": {
        "address": "192.168.0.5",
        "port": 1,
        "name": "Overtemperature",
        "description": "Übertemperatur",
        "code": 16912,
        "type": null,
        "mode": "APPEARED",
        "source": "DEVICE",
        "counter": 7,
        "time": "14:03:27.045"
    }
}"""


def test_event_argument_count():
    with pytest.raises(TypeError):
        K.IoddEvent("a", 1, TUPLE)
    with pytest.raises(TypeError):
        K.IoddEvent("a", 1, TUPLE, "", "extra")
    assert K.IoddEvent(address="a", port=1, event=TUPLE, description="").port == 1


# --- DeviceContent ----------------------------------------------------------------------

class FixedClock:
    """Stands in for the module's `datetime`: one fixed instant, readings counted."""

    def __init__(self, instant):
        outer = self
        self.readings = 0

        class FixedDatetime(datetime.datetime):
            @classmethod
            def today(cls):
                outer.readings += 1
                return instant

        self.datetime = FixedDatetime


def test_content_without_data():
    content = K.DeviceContent()
    assert (content.master, content.port, content.date, content.time) == (None,) * 4
    assert content._data is None


@pytest.mark.parametrize("data", [{}, 0, {"idx": {0: b"\x01"}}, [], False])
def test_content_is_stamped_from_one_clock_reading(monkeypatch, data):
    clock = FixedClock(datetime.datetime(2024, 5, 17, 23, 59, 59, 999999))
    monkeypatch.setattr(K, "datetime", clock)
    info = {"Product Name": "Sim"}
    content = K.DeviceContent(info, 2, data)
    assert clock.readings == 1
    assert content.master is info and content.port == 2 and content._data is data
    assert (content.date, content.time) == ("2024-05-17", "23:59:59")


def test_content_real_clock_and_keywords():
    before = datetime.datetime.today().replace(microsecond=0)
    content = K.DeviceContent(data={}, port=1)
    after = datetime.datetime.today()
    stamp = datetime.datetime.strptime(content.date + " " + content.time, "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= after
    with pytest.raises(TypeError):
        K.DeviceContent(None, None, None, None)
    with pytest.raises(TypeError):
        K.DeviceContent(info=None)
    with pytest.raises(AttributeError):
        content.date = "x"
