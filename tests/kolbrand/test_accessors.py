"""Attribute accessors (_IoddVarAccess, _IoddSysAccess) and AccessLocks."""
import copy
import pickle

import pytest

from tarvix import standin
from tarvix.base import Kolbrand as K


@pytest.fixture
def velumet_exception():
    """The package's root exception, which the accessors raise."""
    return K.VelumetException


class Front:
    """Front double: records every call; results set per test."""

    def __init__(self, writeResult=0, readResult="value", errorText="Access denied"):
        self.calls = []
        self.writeResult = writeResult
        self.readResult = readResult
        self.errorText = errorText
        self.commands = {"Device_reset": 128, "Restore_factory_settings": 130}

    def read(self, *args):
        self.calls.append(("read",) + args)
        if isinstance(self.readResult, BaseException):
            raise self.readResult
        return self.readResult

    def write(self, *args):
        self.calls.append(("write",) + args)
        return self.writeResult

    def getError(self, code):
        self.calls.append(("getError", code))
        return self.errorText

    def getVariableNames(self, **kwargs):
        self.calls.append(("getVariableNames", kwargs))
        return ["Zeta", "Alpha"]

    def getValueNames(self, index, **kwargs):
        self.calls.append(("getValueNames", index, kwargs))
        return ["Restore_factory_settings", "Device reset", "Größe 1"]

    def getValue(self, index, key):
        self.calls.append(("getValue", index, key))
        if isinstance(key, str):
            return self.commands[key]
        return {v: k for k, v in self.commands.items()}[key]

    def sysCmd(self, name):
        self.calls.append(("sysCmd", name))
        return "sent " + name


# --- _IoddVarAccess ---------------------------------------------------------------

def test_var_read_goes_to_the_front():
    front = Front(readResult=42)
    acc = K._IoddVarAccess(front)
    assert acc.Temperature == 42
    assert front.calls == [("read", "Temperature")]
    assert acc._vlm is front and acc.__dir__ is not None
    assert front.calls == [("read", "Temperature")]  # _vlm and class members are not routed


@pytest.mark.parametrize("name", ["Setpoint", "_vlm", "_private"])
def test_var_write_success(name):
    front = Front(writeResult=0)
    acc = K._IoddVarAccess(front)
    assert acc.__setattr__(name, 5) is None
    setattr(acc, name, 5)
    assert front.calls == [("write", name, 5)] * 2
    assert acc._vlm is front and "Setpoint" not in vars(acc)


@pytest.mark.parametrize(
    "code, message",
    [
        (0x8023, "Error 0x8023: Access denied"),
        (0x80, "Error 0x  80: Access denied"),
        (-1, "Error 0x  -1: Access denied"),
        (0x123456, "Error 0x123456: Access denied"),
    ],
)
def test_var_write_failure(velumet_exception, code, message):
    front = Front(writeResult=code)
    acc = K._IoddVarAccess(front)
    with pytest.raises(velumet_exception) as info:
        acc.Setpoint = 200
    assert type(info.value).__name__ == "VelumetException"
    assert info.value.args == (message,)
    assert front.calls == [("write", "Setpoint", 200), ("getError", code)]


def test_var_dir():
    front = Front()
    acc = K._IoddVarAccess(front)
    assert acc.__dir__() == ["Zeta", "Alpha"]
    assert dir(acc) == ["Alpha", "Zeta"]
    assert front.calls[-1] == ("getVariableNames", {"sort": True, "matlabNaming": True})


def test_var_front_errors_pass_through():
    front = Front(readResult=KeyError("no such variable"))
    with pytest.raises(KeyError):
        K._IoddVarAccess(front).Missing


@pytest.mark.parametrize("cls", [K._IoddVarAccess, K._IoddSysAccess])
def test_interpreter_probes_do_not_reach_the_device(cls):
    front = Front()
    acc = cls(front)
    for name in ("__deepcopy__", "__setstate__", "__length_hint__", "__wrapped__", "__array__"):
        assert not hasattr(acc, name)
    duplicate = copy.copy(acc)
    deep = copy.deepcopy(acc)
    assert duplicate._vlm is front and isinstance(deep._vlm, Front)
    assert front.calls == []


@pytest.mark.parametrize("cls", [K._IoddVarAccess, K._IoddSysAccess])
def test_accessor_without_front_object(cls):
    bare = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_vlm"):
        bare.Temperature
    with pytest.raises(AttributeError):
        bare._vlm


def test_var_accessor_pickles_with_its_front():
    front = standin.Velumet()
    front.connected = True
    acc = K._IoddVarAccess(front)
    clone = pickle.loads(pickle.dumps(acc))
    assert isinstance(clone._vlm, standin.Velumet) and clone._vlm.connected is True


def test_var_accessor_over_the_standin_front(velumet_exception):
    front = standin.Velumet()
    front.connected = True
    acc = K._IoddVarAccess(front)
    assert acc.Setpoint == 10
    acc.Setpoint = 42
    assert acc.Setpoint == 42
    with pytest.raises(velumet_exception, match=r"^Error 0x8023: Access denied$"):
        acc.Temperature = 3
    with pytest.raises(velumet_exception, match=r"^Error 0x8030: Parameter value out of range$"):
        acc.Setpoint = 1000
    assert acc.Setpoint == 42
    assert dir(acc) == ["Product_Name", "Setpoint", "Temperature"]


# --- _IoddSysAccess -------------------------------------------------------------

def test_sys_command_callable():
    front = Front()
    acc = K._IoddSysAccess(front)
    command = acc.Restore_factory_settings
    assert front.calls == [("getValue", 2, "Restore_factory_settings"), ("getValue", 2, 130)]
    assert command.__doc__ == "System command 130 (0x82) : Restore_factory_settings"
    assert command.__qualname__ == "_IoddSysAccess.__getattr__.<locals>.<lambda>"
    assert ("sysCmd", "Restore_factory_settings") not in front.calls
    assert command() == "sent Restore_factory_settings"
    assert front.calls[-1] == ("sysCmd", "Restore_factory_settings")
    with pytest.raises(TypeError):
        command(1)
    again = acc.Restore_factory_settings
    assert again is not command and again.__doc__ == command.__doc__


def test_sys_command_front_looked_up_when_called():
    first, second = Front(), Front()
    acc = K._IoddSysAccess(first)
    command = acc.Device_reset
    object.__setattr__(acc, "_vlm", second)
    command()
    assert ("sysCmd", "Device_reset") in second.calls and ("sysCmd", "Device_reset") not in first.calls


def test_sys_command_value_must_be_an_integer():
    front = Front()
    front.commands["Odd"] = 2.5
    with pytest.raises(ValueError, match="format code 'X'"):
        K._IoddSysAccess(front).Odd


@pytest.mark.parametrize("name", ["Device_reset", "_vlm", "anything"])
def test_sys_assignment_refused(velumet_exception, name):
    front = Front()
    acc = K._IoddSysAccess(front)
    with pytest.raises(velumet_exception) as info:
        setattr(acc, name, 1)
    assert type(info.value).__name__ == "VelumetException"
    assert info.value.args == ("Set attribute for system command accessor not allowed.",)
    assert front.calls == [] and acc._vlm is front


def test_sys_dir_converts_names_in_order():
    front = Front()
    acc = K._IoddSysAccess(front)
    assert acc.__dir__() == ["Restore_factory_settings", "Device_reset", "Groesse_1"]
    assert front.calls == [("getValueNames", 2, {"sort": True})]


def test_sys_accessor_over_the_standin_front():
    front = standin.Velumet()
    front.connected = True
    acc = K._IoddSysAccess(front)
    assert acc.Device_reset.__doc__ == "System command 128 (0x80) : Device_reset"
    assert acc.ParamDownloadStore.__doc__ == "System command 5 (0x5) : ParamDownloadStore"
    assert acc.Back_to_box() == 0
    assert front.sentCommands == ["Back_to_box"]
    assert "Device_reset" in dir(acc)


# --- AccessLocks -------------------------------------------------------------------

@pytest.mark.parametrize("prop, sub", [("localParameterizationLock", 3), ("localUserInterfaceLock", 4)])
@pytest.mark.parametrize("result", [True, 0, "locked", None])
def test_locks_getter(prop, sub, result):
    front = Front(readResult=result)
    assert getattr(K.AccessLocks(front), prop) is result
    assert front.calls == [("read", 12, sub)]


@pytest.mark.parametrize("prop, sub", [("localParameterizationLock", 3), ("localUserInterfaceLock", 4)])
@pytest.mark.parametrize("value, written", [(1, True), ("x", True), ([0], True), (True, True),
                                            (0, False), (None, False), ("", False), ([], False)])
def test_locks_setter_writes_a_bool(prop, sub, value, written):
    front = Front(writeResult=0)
    setattr(K.AccessLocks(front), prop, value)
    assert front.calls == [("write", 12, sub, written)]
    assert type(front.calls[0][3]) is bool


@pytest.mark.parametrize("result", [None, 0, True, "ok"])
def test_locks_setter_results_without_a_code(result):
    front = Front(writeResult=result)
    K.AccessLocks(front).localUserInterfaceLock = True
    assert front.calls == [("write", 12, 4, True)]


@pytest.mark.parametrize("code, message", [(0x8023, "Error 0x8023: Access denied"),
                                           (0x11, "Error 0x  11: Access denied")])
def test_locks_setter_reports_a_refused_write(velumet_exception, code, message):
    front = Front(writeResult=code)
    with pytest.raises(velumet_exception) as info:
        K.AccessLocks(front).localParameterizationLock = True
    assert type(info.value).__name__ == "VelumetException"
    assert info.value.args == (message,)


def test_locks_setter_truth_error_before_write():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    front = Front()
    with pytest.raises(RuntimeError):
        K.AccessLocks(front).localParameterizationLock = NoTruth()
    assert front.calls == []


def test_locks_json():
    front = Front(readResult={"parameterAccessLock": False, "localUserInterfaceLock": True})
    locks = K.AccessLocks(front)
    assert repr(locks) == str(locks) == """{
    "AccessLocks": {
        "parameterAccessLock": false,
        "localUserInterfaceLock": true
    }
}"""
    assert front.calls == [("read", 12)] * 2


def test_locks_json_of_a_package_error(velumet_exception):
    class NotConnected(velumet_exception):
        pass

    front = Front(readResult=NotConnected("Gerät nicht verbunden"))
    assert repr(K.AccessLocks(front)) == '{\n    "AccessLocks": "Gerät nicht verbunden"\n}'


@pytest.mark.parametrize("error", [OSError("io"), KeyError(12)])
def test_locks_json_other_errors_pass_through(error):
    with pytest.raises(type(error)):
        repr(K.AccessLocks(Front(readResult=error)))


def test_locks_json_package_error_without_args(velumet_exception):
    class Bare(velumet_exception):
        def __init__(self):
            Exception.__init__(self)

    with pytest.raises(IndexError):
        repr(K.AccessLocks(Front(readResult=Bare())))


def test_locks_over_the_standin_front(velumet_exception):
    front = standin.Velumet()
    front.connected = True
    locks = K.AccessLocks(front)
    locks.localParameterizationLock = 1
    assert locks.localParameterizationLock is True and locks.localUserInterfaceLock is False
    assert '"localParameterizationLock": true' in repr(locks)
    front.accessLocksWritable = False
    with pytest.raises(velumet_exception, match=r"^Error 0x8023: Access denied$"):
        locks.localUserInterfaceLock = True
    assert locks.localUserInterfaceLock is False
