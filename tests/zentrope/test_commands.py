"""The master command registry: a registry's commands are its public methods."""
import pytest


class BaseDriver:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def discoveryBlink(self, target):
        self.calls.append(target)
        if self.error:
            raise self.error
        return self.result


class Master:
    def __init__(self, name="TMG-IP", base=None, truth=True):
        self.name, self.baseDrv, self.address, self.truth = name, base or BaseDriver(), "192.168.0.5", truth

    def driverName(self):
        return self.name

    def __bool__(self):
        return self.truth


@pytest.fixture
def commands(zm):
    return zm.IoddMasterDriver


def test_base_registry_has_no_commands(commands):
    registry = commands.BaseCommands()
    assert registry._master is None
    assert registry.getNames() == ()
    assert not registry.has("has") and not registry.has("getNames") and not registry.has("_master")
    assert repr(registry) == "<master commands>"


def test_empty_commands_made_by_the_class_body(commands):
    empty = commands.__dict__["_emptyCommands"]
    assert type(empty) is commands.BaseCommands
    assert empty._master is None and empty.getNames() == ()
    assert empty.has("discoveryBlink") is False
    assert repr(empty) == "<master commands>"


def test_ip_registry_lists_discovery_blink(commands):
    registry = commands.IpCommands(Master("TMG-IP"))
    assert registry.getNames() == ("discoveryBlink",)
    assert registry.has("discoveryBlink") is True
    assert registry.has("_master") is False
    assert registry.getNames() is registry.getNames()
    assert repr(registry) == "<TMG-IP master commands>"


@pytest.mark.parametrize("master, text", [
    (None, "<master commands>"),
    (Master("Balluff"), "<Balluff master commands>"),
    (Master("ignored", truth=False), "<master commands>"),
])
def test_registry_text(commands, master, text):
    assert repr(commands.IpCommands(master)) == text


def test_family_registry_lists_its_public_methods_sorted(commands):
    class FamilyCommands(commands.IpCommands):
        def __init__(self, master):
            super().__init__(master)

        def setRTC(self):
            pass

        def factoryReset(self):
            pass

        def _helper(self):
            pass

    registry = FamilyCommands(Master())
    assert registry.getNames() == ("discoveryBlink", "factoryReset", "setRTC")
    # Fixed when the registry is made.
    FamilyCommands.later = lambda self: None
    assert registry.getNames() == ("discoveryBlink", "factoryReset", "setRTC")
    assert FamilyCommands(Master()).getNames() == ("discoveryBlink", "factoryReset", "later", "setRTC")


@pytest.mark.parametrize("cmd", ["discoveryblink", None, 5, ["discoveryBlink"], {}])
def test_has_answers_false_for_anything_else(commands, cmd):
    assert commands.IpCommands(Master()).has(cmd) is False


def test_discovery_blink_asks_the_base_driver(commands):
    base = BaseDriver(result="ignored")
    assert commands.IpCommands(Master(base=base)).discoveryBlink() is None
    assert base.calls == ["192.168.0.5"]


def test_discovery_blink_passes_errors_through(commands):
    error = RuntimeError("blink failed")
    with pytest.raises(RuntimeError) as info:
        commands.IpCommands(Master(base=BaseDriver(error=error))).discoveryBlink()
    assert info.value is error
    with pytest.raises(AttributeError, match="baseDrv"):
        commands.IpCommands().discoveryBlink()


def test_every_text_not_starting_with_underscore_is_a_command(commands):
    class Odd(commands.BaseCommands):
        pass

    # Names a class statement cannot write but setattr can.
    for name in ("", "\udcff", "_hidden", "has2"):
        setattr(Odd, name, lambda self: None)
    assert Odd().getNames() == ("", "has2", "\udcff")
