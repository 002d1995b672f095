"""The steps every disconnect has in common: event checking, a running
stream, the disconnect port mode."""
import pytest

from zentrope_doubles import RecordingFront


@pytest.fixture
def master(family):
    return family("fam-1", numPorts=4, cls=family.journaled)


@pytest.fixture
def M(zm):
    return zm.IoddMasterDriver


def configured(journal):
    return [(e[1], e[2]) for e in journal if e[0] == "setPortConfig"]


def steps(journal):
    return [e[0] if e[0] != "setPortConfig" else ("setPortConfig", e[1]) for e in journal]


def test_whole_master_with_no_options_stops_timer_and_stream(master, front, journal):
    master.streamedPort = 2
    assert master._disconnectDefault(None) is None
    assert journal == [("_stopEventTimer",), ("isStreamingActive", None),
                       ("warning", "fam-1: Disconnecting while streaming active. Stopping it."),
                       ("streamProcessDataStop", None)]
    assert not master._threadLock.locked()


def test_whole_master_with_a_port_mode_sets_every_port(master, front, journal, M):
    master._disconnectDefault(None, {"disconnectPortMode": "inactive"})
    assert steps(journal) == ["_stopEventTimer", "isStreamingActive"] + [("setPortConfig", p) for p in range(4)]
    assert journal[2:] == [("setPortConfig", p, M.Mode.INACTIVE, None, 32, 32, M.DataStorageCfg.DISABLED,
                            M.IolVersion.IOL_11, M.InspectionLevel.NO_CHECK, 0, 0, p == 3) for p in range(4)]


def test_one_port_leaves_event_checking_running(master, front, journal, M):
    master._disconnectDefault(2, {"disconnectPortMode": M.Mode.SIO_OUTPUT})
    assert steps(journal) == ["isStreamingActive", ("setPortConfig", 2)]
    assert configured(journal) == [(2, M.Mode.SIO_OUTPUT)]


@pytest.mark.parametrize("port, stops", [(2, False), (3, True)])
def test_one_port_stops_only_its_own_stream(master, front, journal, port, stops):
    master.streamedPort = 3
    master._disconnectDefault(port)
    warned = ("warning", "fam-1: Disconnecting while streaming active. Stopping it.") in journal
    assert warned is stops
    assert (("streamProcessDataStop", port) in journal) is stops
    assert (master.streamedPort is None) is stops


@pytest.mark.parametrize("options, defMode, expected", [
    (None, None, None),
    ({}, "SIO_OUTPUT", None),
    (None, "SIO_OUTPUT", None),
    ({"timeout": 1}, "SIO_OUTPUT", "SIO_OUTPUT"),
    ({"timeout": 1}, None, None),
    ({"disconnectPortMode": None}, "SIO_OUTPUT", None),
    ({"disconnectPortMode": "Sio_Input"}, None, "SIO_INPUT"),
    ({"disconnectPortMode": "OPERATE"}, "SIO_OUTPUT", "OPERATE"),
])
def test_disconnect_port_mode_option(master, front, journal, M, options, defMode, expected):
    default = None if defMode is None else M.Mode[defMode]
    master._disconnectDefault(None, options, None, default)
    modes = [mode for _, mode in configured(journal)]
    assert modes == ([] if expected is None else [M.Mode[expected]] * 4)


def test_a_mode_that_is_no_text_is_passed_on_unchanged(master, front, journal):
    master._disconnectDefault(1, {"disconnectPortMode": 8})
    assert configured(journal) == [(1, 8)]


def test_unknown_mode_name_is_logged_and_the_disconnect_completes(master, front, journal):
    assert master._disconnectDefault(None, {"disconnectPortMode": "sleeping"}) is None
    assert journal[-1] == ("info", "Mode 'sleeping' not defined")
    assert configured(journal) == []


def test_a_port_that_cannot_be_set_is_logged(family, front, journal, M):
    class Failing(family.journaled):
        def setPortConfig(self, port, *args, **kwargs):
            raise OSError("link down, 100% lost")

    master = family("fam-2", cls=Failing)
    master._disconnectDefault(None, {"disconnectPortMode": M.Mode.INACTIVE})
    assert journal[-1] == ("info", "link down, 100% lost")


def test_an_interrupt_while_setting_ports_is_raised(family, front, journal, M):
    class Interrupted(family.journaled):
        def setPortConfig(self, port, *args, **kwargs):
            raise KeyboardInterrupt

    master = family("fam-2", cls=Interrupted)
    with pytest.raises(KeyboardInterrupt):
        master._disconnectDefault(None, {"disconnectPortMode": M.Mode.INACTIVE})


def test_options_that_are_no_dict_fail(master, front):
    with pytest.raises(AttributeError):
        master._disconnectDefault(None, ["disconnectPortMode"])


def test_lines_go_to_the_given_front_object(master, front, journal):
    own = []
    master.streamedPort = 0
    master._disconnectDefault(None, {"disconnectPortMode": "nothing"}, RecordingFront(own, "own"))
    assert own == [("warning", "fam-1: Disconnecting while streaming active. Stopping it."),
                   ("info", "Mode 'nothing' not defined")]
    assert not any(isinstance(e[0], str) and e[0] in ("warning", "info") for e in journal)


def test_without_a_front_object_the_lines_are_skipped(master, journal):
    master.streamedPort = 0
    master._disconnectDefault(None, {"disconnectPortMode": "nothing"})
    assert journal == [("_stopEventTimer",), ("isStreamingActive", None), ("streamProcessDataStop", None)]


def test_a_failing_timer_stop_ends_the_disconnect_and_releases_the_lock(family, front, journal):
    class Failing(family.journaled):
        def _stopEventTimer(self):
            raise RuntimeError("timer broken")

    master = family("fam-2", cls=Failing)
    with pytest.raises(RuntimeError, match="timer broken"):
        master._disconnectDefault(None, {"disconnectPortMode": "inactive"})
    assert journal == []
    assert not master._threadLock.locked()


def test_family_disconnect_refused_with_devices_changes_nothing(zm, family, front, port_driver, journal):
    master = family("fam-2", cls=family.journaled)
    master.connect()
    port_driver(master, 1)
    journal.clear()
    with pytest.raises(zm.Kolbrand.VelumetException):
        master.disconnect({"disconnectPortMode": "inactive"})
    assert journal == []
    assert master._connected is True


def test_family_disconnect_runs_the_common_steps_in_order(family, registry, front, journal, M):
    master = family("fam-2", cls=family.journaled)
    master.connect()
    journal.clear()
    master.disconnect({"disconnectPortMode": "inactive"})
    assert steps(journal)[:2] == ["_stopEventTimer", "isStreamingActive"]
    assert configured(journal) == [(p, M.Mode.INACTIVE) for p in range(4)]
    assert master._connected is False and not registry.checkActiveMasterDriver("fam-2")
