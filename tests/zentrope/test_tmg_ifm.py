"""What the TMG and ifm classes give beyond their shapes: the class-level
tables and the one shared master-event table, the command sets, how the
joined classes combine their bases, the names and type links of the three
driver trees, and the defaults their bodies compute."""
import sys

import pytest

TMG_EVENT_CODES = [0x02, 0x10, 0x1A, 0x1B, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x28, 0x29, 0x2A, 0x2B, 0x2C,
                   0x2F, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48]


# -- TMG mode maps ------------------------------------------------------------

def test_cq_map_keys_values_and_order(zm):
    mode = zm.IoddMasterDriver.Mode
    cq = zm.TmgIpBaseDriver._modeCQmap
    assert list(cq.items()) == [
        (None, 15), (mode.INACTIVE, 0), (mode.PREOPERATE, 1), (mode.SIO_INPUT, (3, 0, "def")),
        (mode.SIO_DIAGNOSTIC_INPUT, (3, 1)), (mode.SIO_INVERTED_INPUT, (3, 2)), (mode.SIO_OUTPUT, 4),
        (mode.PREOPERATE_FALLBACK, 10), (mode.OPERATE_FALLBACK, 11), (mode.OPERATE, 12), (mode.FALLBACK, 13)]
    # Keys are the enumeration members themselves.
    assert all(type(k) is mode for k in cq if k is not None)


def test_dio_map_codes_are_the_member_values(zm):
    dio = zm.IoddMasterDriver.DioMode
    table = zm.TmgIpBaseDriver._modeDIOmap
    assert list(table) == [None] + list(dio)
    assert table[None] == 15
    for member in dio:
        assert type(table[member]) is int and table[member] == member.value


@pytest.mark.parametrize("key, value", [(8, 12), (1, (3, 0, "def")), (0, 0), (10, 13), (None, 15)])
def test_cq_map_found_by_plain_integer(zm, key, value):
    assert zm.TmgIpBaseDriver._modeCQmap[key] == value


@pytest.mark.parametrize("member", ["STARTUP", "UNKNOWN"])
def test_cq_map_has_no_entry_for_startup_or_unknown(zm, member):
    cq = zm.TmgIpBaseDriver._modeCQmap
    key = getattr(zm.IoddMasterDriver.Mode, member)
    assert cq.get(key) is None
    with pytest.raises(KeyError):
        cq[key]


def test_cq_map_shares_code_3_among_the_sio_inputs(zm):
    cq = zm.TmgIpBaseDriver._modeCQmap
    sio = [(k.name, v) for k, v in cq.items() if isinstance(v, tuple)]
    assert sio == [("SIO_INPUT", (3, 0, "def")), ("SIO_DIAGNOSTIC_INPUT", (3, 1)), ("SIO_INVERTED_INPUT", (3, 2))]


# -- TMG master events ------------------------------------------------------------

def test_master_event_codes_in_ascending_order(zm):
    events = zm.TmgIpBaseDriver._masterEvents
    assert list(events) == TMG_EVENT_CODES
    assert all(type(k) is int for k in events)
    assert 17 not in events and 52 not in events
    assert [k for k, v in events.items() if not isinstance(v, str)] == [16]


@pytest.mark.parametrize("code, text", [
    (0x02, "a frame with a CRC error has been received"),
    (0x10, ("Device has been disconnected: ", "line break", "device is in operate")),
    (0x1A, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"),
    (0x22, "an event is send if a port has been resetted"),
    (0x28, "data storage come to the end, but there is no action, because the CRC was correct"),
    (0x2F, "error in data storage function because the device is locked"),
    (0x33, "the parameter upload has come to the end"),
    (0x43, "vendor id is wrong V1.1 sensor"),
    (0x48, "cycle time not matching"),
])
def test_master_event_texts(zm, code, text):
    assert zm.TmgIpBaseDriver._masterEvents[code] == text


def test_one_master_event_table_for_three_base_drivers(zm):
    events = zm.TmgIpBaseDriver.__dict__["_masterEvents"]
    assert zm.TmgUsbSerialBaseDriver.__dict__["_masterEvents"] is events
    assert zm.IfmUsbSerialBaseDriver.__dict__["_masterEvents"] is events
    # A change through one name is seen through the others.
    zm.IfmUsbSerialBaseDriver._masterEvents[0x7F] = "probe"
    try:
        assert zm.TmgIpBaseDriver._masterEvents[0x7F] == "probe"
        assert zm.TmgUsbSerialBaseDriver._masterEvents[0x7F] == "probe"
    finally:
        del events[0x7F]
    assert list(events) == TMG_EVENT_CODES


# -- ifm reply codes ----------------------------------------------------------------

def test_ifm_reply_codes_in_order(zm):
    codes = zm.IfmIpBaseDriver._codes
    assert list(codes) == [200, 230, 231, 232, 233, 400, 401, 403, 500, 503, 530, 531, 532]
    assert all(type(v) is tuple and len(v) == 2 and all(type(t) is str for t in v) for v in codes.values())
    assert "401" not in codes


@pytest.mark.parametrize("code, texts", [
    (200, ("OK", "Request successfully processed")),
    (233, ("IP settings (of IoT-Port) have been updated. Application needs to reload device. "
           "Wait at least 1 second before reloading device.",
           "IP settings have been successfully changed, IO-Link master will be reloaded; "
           "wait for at least 1 second")),
    (401, ("Unauthorized", "Non authorised request")),
    (503, ("Service Unavailable", "The service is not available (e. g. IO-Link port in wrong operating mode; "
                                  "no IO-Link device at IO-Link port)")),
    (532, ("PLC connected Error",
           "Error while setting data, because IO-Link master is still connected to fieldbus PLC")),
])
def test_ifm_reply_code_texts(zm, code, texts):
    assert zm.IfmIpBaseDriver._codes[code] == texts


# -- command sets -------------------------------------------------------------------

TMG_IP_COMMANDS = ("discoveryBlink", "factoryReset", "setRTC")
BALLUFF_V1_COMMANDS = ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus", "login",
                       "logout", "reboot", "setRTC")


@pytest.mark.parametrize("owner, name, names", [
    ("TmgIpMasterDriver", "TmgIpMasterCommands", TMG_IP_COMMANDS),
    ("BalluffMasterDriver", "BalluffMasterCommandsV1", BALLUFF_V1_COMMANDS),
    ("BalluffMasterDriver", "BalluffMasterCommandsV2", BALLUFF_V1_COMMANDS[:5] + ("getRTC",) + BALLUFF_V1_COMMANDS[5:]),
    ("IfmMasterDriver", "IfmMasterCommands", ("discoveryBlink",)),
    ("TmgUsbSerialMasterDriver", "TmgUsbMasterCommands", ("setTransparentMode",)),
])
def test_command_names(zm, owner, name, names):
    master = object()
    commands = getattr(getattr(zm, owner), name)(master)
    assert commands._master is master
    assert commands.getNames() == names
    assert commands.has("discoveryBlink") is ("discoveryBlink" in names)
    assert not commands.has("getNames") and not commands.has("_master")


def test_command_sets_are_nested_only(zm):
    for name in ("TmgIpMasterCommands", "BalluffMasterCommandsV1", "BalluffMasterCommandsV2", "IfmMasterCommands",
                 "TmgUsbMasterCommands", "PortCommand", "SensorStatus"):
        assert not hasattr(zm, name)
    ip = zm.IoddMasterDriver.IpCommands
    assert issubclass(zm.BalluffMasterDriver.BalluffMasterCommandsV2, zm.BalluffMasterDriver.BalluffMasterCommandsV1)
    assert issubclass(zm.BalluffMasterDriver.BalluffMasterCommandsV1, zm.TmgIpMasterDriver.TmgIpMasterCommands)
    assert issubclass(zm.TmgIpMasterDriver.TmgIpMasterCommands, ip)
    assert not issubclass(zm.TmgUsbSerialMasterDriver.TmgUsbMasterCommands, ip)
    # Both ifm master drivers reach the one command class by inheritance.
    assert zm.IfmIpMasterDriver.IfmMasterCommands is zm.IfmMasterDriver.__dict__["IfmMasterCommands"]
    assert zm.IfmUsbSerialMasterDriver.IfmMasterCommands is zm.IfmMasterDriver.__dict__["IfmMasterCommands"]


def test_command_set_constructor_requires_its_master(zm):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'master'"):
        zm.TmgUsbSerialMasterDriver.TmgUsbMasterCommands()


# -- joined classes -----------------------------------------------------------------

@pytest.mark.parametrize("cls, name, owner", [
    ("TmgUsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "connected", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "disconnect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "reconnect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "refreshOptions", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "disableEventChecking", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "enableEventChecking", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "getUsbMasterInfo", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "read", "TmgMasterDriver"),
    ("TmgUsbSerialMasterDriver", "dataStorageCommand", "TmgMasterDriver"),
    ("TmgUsbSerialMasterDriver", "getIoddMasterBridge", "CommonMasterDriver"),
    ("TmgUsbSerialMasterDriver", "_processEvent", "TmgCommDriver"),
    ("IfmUsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("IfmUsbSerialMasterDriver", "reconnect", "UsbSerialMasterDriver"),
    ("IfmUsbSerialMasterDriver", "getUsbMasterInfo", "UsbSerialMasterDriver"),
    ("IfmUsbSerialMasterDriver", "_getTlgValue", "IfmMasterDriver"),
    ("IfmUsbSerialMasterDriver", "_getTlgData", "IfmMasterDriver"),
    ("IfmUsbSerialMasterDriver", "_getMasterInfo", "IfmCommDriver"),
    ("TmgIpBaseDriver", "_processEvent", "TmgCommDriver"),
    ("TmgIpBaseDriver", "initHttp", "HttpBaseDriver"),
    ("TmgIpBaseDriver", "getOptions", "IoddBaseDriver"),
    ("IfmIpBaseDriver", "_getMasterInfo", "IfmCommDriver"),
    ("IfmIpBaseDriver", "hasConnectionError", "HttpBaseDriver"),
])
def test_operation_taken_from(zm, cls, name, owner):
    first = next(klass for klass in getattr(zm, cls).__mro__ if name in klass.__dict__)
    assert first is getattr(zm, owner)


def test_next_set_port_config_of_the_tmg_usb_master_is_the_tmg_protocol_one(zm):
    master = zm.TmgUsbSerialMasterDriver
    obj = object.__new__(master)
    bound = super(master, obj).setPortConfig
    assert bound.__func__ is zm.TmgMasterDriver.__dict__["setPortConfig"] and bound.__self__ is obj


def test_ifm_ip_base_driver_keeps_its_own_request_operations(zm):
    # Its own instance methods hide the static namesakes of the mixin.
    for name in ("_getTlgValue", "_getTlgData", "_getTlg"):
        assert not isinstance(zm.IfmIpBaseDriver.__dict__[name], staticmethod)
        assert isinstance(zm.IfmCommDriver.__dict__[name], staticmethod)


# -- driver names and type links ------------------------------------------------------

@pytest.mark.parametrize("cls, name", [
    ("TmgIpBaseDriver", "TMG-IP"), ("TmgIpMasterDriver", "TMG-IP"), ("BalluffMasterDriver", "Balluff"),
    ("TmgIp", "TMG-IP"),
    ("TmgUsbSerialBaseDriver", "TMG-USB"), ("TmgUsbSerialMasterDriver", "TMG-USB"), ("TmgUsbSerial", "TMG-USB"),
    ("IfmIpBaseDriver", "ifm-IP"), ("IfmIpMasterDriver", "ifm-IP"), ("IfmIp", "ifm-IP"),
    ("IfmUsbSerialBaseDriver", "ifm-USB"), ("IfmUsbSerialMasterDriver", "ifm-USB"), ("IfmUsbSerial", "ifm-USB"),
])
def test_driver_name(zm, cls, name):
    klass = getattr(zm, cls)
    assert klass.driverName() == name
    if not issubclass(klass, zm.IoddBaseDriver):  # a bare base driver could not be finalised
        assert object.__new__(klass).driverName() == name


FAMILIES = [
    ("TmgIpBaseDriver", "TmgIpMasterDriver", "TmgIp"),
    ("TmgUsbSerialBaseDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial"),
    ("IfmIpBaseDriver", "IfmIpMasterDriver", "IfmIp"),
    ("IfmUsbSerialBaseDriver", "IfmUsbSerialMasterDriver", "IfmUsbSerial"),
]


@pytest.mark.parametrize("base, master, device", FAMILIES)
def test_type_links_name_the_family(zm, base, master, device):
    base, master, device = (getattr(zm, n) for n in (base, master, device))
    assert base.getMasterDriverType() is master
    assert master.getBaseDriverType() is base
    assert master.getDriverType() is device
    assert device.getBaseDriverType() is base
    assert device.getMasterDriverType() is master
    # Through an object too: the links are static.
    assert object.__new__(master).getDriverType() is device


def test_balluff_master_keeps_the_tmg_ip_links(zm):
    assert zm.BalluffMasterDriver.getBaseDriverType() is zm.TmgIpBaseDriver
    assert zm.BalluffMasterDriver.getDriverType() is zm.TmgIp


def test_type_links_look_their_target_up_when_called(zm, monkeypatch):
    class Replacement:
        @staticmethod
        def driverName():
            return "replaced"

    monkeypatch.setattr(zm, "TmgIpBaseDriver", Replacement)
    assert zm.TmgIp.getBaseDriverType() is Replacement
    assert zm.TmgIpMasterDriver.driverName() == "replaced"
    assert zm.TmgIp.driverName() == "replaced"
    monkeypatch.delattr(zm, "TmgIpBaseDriver")
    with pytest.raises(NameError, match="name 'TmgIpBaseDriver' is not defined"):
        zm.TmgIp.getBaseDriverType()


# -- computed defaults -------------------------------------------------------------

@pytest.mark.parametrize("cls", ["TmgMasterDriver", "IfmMasterDriver", "TmgUsbSerialMasterDriver"])
def test_set_port_config_defaults(zm, cls):
    master = zm.IoddMasterDriver
    defaults = getattr(zm, cls).setPortConfig.__defaults__
    assert defaults == (None, None, 32, 32, master.DataStorageCfg.DISABLED, master.IolVersion.IOL_11,
                        master.InspectionLevel.NO_CHECK, 0, 0, True, False)
    assert defaults[4] is master.DataStorageCfg.DISABLED
    assert defaults[5] is master.IolVersion.IOL_11
    assert defaults[6] is master.InspectionLevel.NO_CHECK


@pytest.mark.parametrize("cls", ["TmgMasterDriver", "IfmMasterDriver"])
def test_ident_indexes_default_is_one_range(zm, cls):
    ident = getattr(zm, cls).getDeviceInfo.__defaults__[1]
    assert type(ident) is range and list(ident) == list(range(16, 25))
    assert ident is not zm.IoddMasterDriver.getDeviceInfo.__defaults__[1]


@pytest.mark.parametrize("func, defaults", [
    ("TmgMasterDriver._processTMG", (None, 0.001, True, None, None, None, False)),
    ("TmgIpBaseDriver._processTMG", (None, 0, True, None, None, None, False)),
    ("TmgUsbSerialMasterDriver._processTMG", (None, 0.0001, True, None, None, None, False)),
    ("TmgUsbSerialMasterDriver._sendTMGnoLock", (0,)),
    ("TmgUsbSerialMasterDriver._sendTMG", (0.0001,)),
    ("IfmUsbSerialMasterDriver._sendRcv", (0.0001, False)),
    ("IfmIpBaseDriver._sendRcv", (None, 0, False)),
])
def test_number_defaults_keep_their_type(zm, func, defaults):
    owner, name = func.split(".")
    got = getattr(zm, owner).__dict__[name].__defaults__
    assert got == defaults
    assert [type(v) for v in got] == [type(v) for v in defaults]


@pytest.mark.parametrize("func, first_line", [
    ("IfmMasterDriver.getDevices", "Get devices."),
    ("IfmMasterDriver.getWriteProcessData", "Get process data out written value."),
    ("IfmIp.__init__", "Constructor."),
    ("TmgUsbSerialMasterDriver.TmgUsbMasterCommands.setTransparentMode", "Activates the transparent mode."),
])
def test_docstring_first_line(zm, func, first_line):
    obj = zm
    for part in func.split("."):
        obj = getattr(obj, part)
    assert obj.__doc__.splitlines()[0] == first_line


# -- TMG USB port enumerations ---------------------------------------------------------

def test_sensor_status_members_in_definition_order(zm):
    status = zm.TmgUsbSerialMasterDriver.SensorStatus
    assert [m.name for m in status] == ["SS_LOST", "SS_CONNECTED", "SS_PREOPERATE", "SS_WRONGSENSOR", "SS_MASK",
                                        "SS_EVENTAVAILABLE", "SS_PDVALID"]
    assert status.SS_MASK == status.SS_CONNECTED | status.SS_PREOPERATE | status.SS_WRONGSENSOR


@pytest.mark.parametrize("member, text", [
    ("SS_LOST", "connection lost"), ("SS_CONNECTED", "connected"), ("SS_PREOPERATE", "preoperate"),
    ("SS_WRONGSENSOR", "wrong sensor"), ("SS_MASK", "unknown"), ("SS_EVENTAVAILABLE", "unknown"),
    ("SS_PDVALID", "unknown"),
])
def test_sensor_status_text(zm, member, text):
    status = zm.TmgUsbSerialMasterDriver.SensorStatus
    assert repr(status[member]) == text
    # The interpreter's standard text stays: these are no driver enumerations.
    standard = "SensorStatus." + member if sys.version_info < (3, 11) else str(status[member].value)
    assert str(status[member]) == standard


def test_sensor_status_text_follows_the_module_class(zm, monkeypatch):
    status = zm.TmgUsbSerialMasterDriver.SensorStatus
    monkeypatch.delattr(zm, "TmgUsbSerialMasterDriver")
    with pytest.raises(NameError, match="name 'TmgUsbSerialMasterDriver' is not defined"):
        repr(status.SS_LOST)


def test_port_commands(zm):
    command = zm.TmgUsbSerialMasterDriver.PortCommand
    assert [(m.name, m.value) for m in command] == [("FALLBACK", 5), ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7),
                                                    ("OPERATE", 8), ("RESTART", 9)]
    assert str(command.OPERATE) == ("PortCommand.OPERATE" if sys.version_info < (3, 11) else "8")
    assert object.__new__(zm.TmgUsbSerialMasterDriver).PortCommand is command
