"""The driver enumerations: members, text forms, lookups by name and the
helpers that some of them carry."""
import enum
import traceback

import pytest

from shapes import CLASSES, MEMBER

DRIVER_ENUMS = [q for q, s in CLASSES.items() if s["bases"] == ("DrvEnum",)]


def enum_class(zm, qualname):
    obj = zm
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def members_of(qualname):
    return [(m[0], m[2]) for m in CLASSES[qualname]["members"] if m[1] == MEMBER]


@pytest.mark.parametrize("qualname", DRIVER_ENUMS)
def test_driver_enum_members_are_named_integers(zm, qualname):
    cls = enum_class(zm, qualname)
    name = qualname.rsplit(".", 1)[-1]
    for member_name, value in members_of(qualname):
        member = cls[member_name]
        assert cls(value) is member and getattr(cls, member_name) is member
        assert isinstance(member, int) and member == value and hash(member) == hash(value)
        assert {value: "x"}[member] == "x" and {member: "y"}[value] == "y"
        assert str(member) == "%s" % member == member_name
        assert repr(member) == "<%s.%s: %d>" % (name, member_name, value)
        assert cls.fromStr(member_name) is member
        assert cls.fromStr(member_name.lower()) is member
        assert cls.fromStr(member_name.title()) is member


def test_mode_values_jump_to_unknown(zm):
    mode = zm.IoddMasterDriver.Mode
    assert mode(256) is mode.UNKNOWN
    assert str(mode.UNKNOWN) == "UNKNOWN" and int(mode.UNKNOWN) == 256
    with pytest.raises(ValueError):
        mode(11)
    with pytest.raises(KeyError):
        mode["operate"]


def test_sub_access_mode_members_are_not_integers(zm):
    mode = zm.SubAccMode
    assert [(m.name, m.value) for m in mode] == members_of("SubAccMode")
    assert not isinstance(mode.DIRECT, int)
    assert (mode.DIRECT == 1) is False
    assert mode.DIRECT.value == 1
    assert str(mode.DIRECT) == "SubAccMode.DIRECT"
    assert issubclass(mode, enum.Enum) and not issubclass(mode, enum.IntEnum)


def test_drv_enum_has_no_members(zm):
    assert list(zm.DrvEnum) == []
    assert issubclass(zm.DrvEnum, enum.IntEnum)


class Upper:
    """A name whose upper-case form is a member name."""
    def __init__(self, result):
        self.result = result

    def upper(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __str__(self):
        return "<upper>"


@pytest.mark.parametrize("qualname, name, text, context", [
    ("IoddMasterDriver.Mode", None, "Mode 'None' not defined", AttributeError),
    ("IoddMasterDriver.Mode", 8, "Mode '8' not defined", AttributeError),
    ("IoddMasterDriver.Mode", "8", "Mode '8' not defined", KeyError),
    ("IoddMasterDriver.Mode", " operate", "Mode ' operate' not defined", KeyError),
    ("IoddMasterDriver.Mode", "", "Mode '' not defined", KeyError),
    ("IoddMasterDriver.DioMode", Upper(LookupError("inside")), "DioMode '<upper>' not defined", LookupError),
    ("IoddMasterDriver.DioMode", Upper(["INPUT"]), "DioMode '<upper>' not defined", TypeError),
    ("IoddMasterDriver.IolVersion", "1.10", "IolVersion '1.10' not defined", KeyError),
    ("IoddMasterDriver.IolVersion", "11", "IolVersion '11' not defined", KeyError),
    ("IoddMasterDriver.IolVersion", "1,1", "IolVersion '1,1' not defined", KeyError),
    ("IoddMasterDriver.IolVersion", 1.1, "IolVersion '1.1' not defined", AttributeError),
    ("Zentrope.EventSource", "device ", "EventSource 'device ' not defined", KeyError),
])
def test_from_str_refusal(zm, qualname, name, text, context):
    with pytest.raises(ValueError) as info:
        enum_class(zm, qualname).fromStr(name)
    assert info.value.args == (text,)
    # Raised while the lookup's own error was being handled.
    assert type(info.value.__context__) is context
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("name, raised_in", [("nope", "__getitem__"), (Upper(LookupError("inside")), "upper")])
def test_from_str_refusal_keeps_where_the_lookup_failed(zm, name, raised_in):
    with pytest.raises(ValueError) as info:
        zm.IoddMasterDriver.Mode.fromStr(name)
    frames = traceback.extract_tb(info.value.__context__.__traceback__)
    assert frames and frames[-1].name == raised_in


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_from_str_lets_interrupts_through(zm, interrupt):
    with pytest.raises(interrupt):
        zm.IoddMasterDriver.Mode.fromStr(Upper(interrupt()))


def test_from_str_works_on_the_class_it_is_called_on(zm):
    assert zm.IoddMasterDriver.DioMode.fromStr("input") is zm.IoddMasterDriver.DioMode.INPUT
    assert zm.Zentrope.EventMode.fromStr("Appeared") is zm.Zentrope.EventMode.APPEARED
    with pytest.raises(ValueError, match="^DrvEnum 'x' not defined$"):
        zm.DrvEnum.fromStr("x")


class EqualText(str):
    pass


@pytest.mark.parametrize("name, expected", [
    ("1.0", "IOL_10"), ("1.1", "IOL_11"), ("iol_11", "IOL_11"), ("IOL_10", "IOL_10"), (EqualText("1.1"), "IOL_11"),
])
def test_iol_version_from_revision_text(zm, name, expected):
    version = zm.IoddMasterDriver.IolVersion
    assert version.fromStr(name) is version[expected]


def test_mode_activated(zm):
    mode = zm.IoddMasterDriver.Mode
    assert [m.name for m in mode if m.activated()] == ["PREOPERATE", "OPERATE"]
    assert mode.OPERATE.activated() is True and mode.OPERATE_FALLBACK.activated() is False


@pytest.mark.parametrize("name, upload, up_or_down", [
    ("DISABLED", False, False),
    ("ENABLED", False, False),
    ("UPLOAD", True, True),
    ("DOWNLOAD", False, True),
    ("UPLOAD_DOWNLOAD", True, True),
])
def test_data_storage_cfg_flags(zm, name, upload, up_or_down):
    member = zm.IoddMasterDriver.DataStorageCfg[name]
    assert member.hasUpload() is upload
    assert member.hasUpOrDownload() is up_or_down


def test_nested_enumerations_reached_through_subclasses(zm):
    class Family(zm.CommonMasterDriver):
        pass

    for name in ("BaudRate", "Mode", "DioMode", "DataStorageCfg", "DataStorageCmd", "IolVersion", "InspectionLevel"):
        assert getattr(Family, name) is zm.IoddMasterDriver.__dict__[name]
    for name in ("EventType", "EventMode", "EventSource"):
        assert getattr(zm.CommonDrv, name) is zm.Zentrope.__dict__[name]
