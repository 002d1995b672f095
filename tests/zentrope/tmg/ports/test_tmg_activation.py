"""Port activation of a TMG master over the four-port scenario (device,
empty port, switching signal, device), every policy, with the prescribed
pauses recorded and totalled instead of slept."""

import pytest

from peers.tmg_master import TmgMasterModel

from .conftest import iolink_device, sent

ADDR = "tmg-inproc"
SCENARIO_DEBUG = [
    "tmg-inproc: activate ports",
    "tmg-inproc: check actual mode",
    "DIO ports detected for tmg-inproc: [2]",
    "tmg-inproc: check ports",
    "tmg-inproc: deactivate ports",
    "tmg-inproc: read page1 and setup ports",
]
SCENARIO_WARNINGS = [
    "tmg-inproc, port 2: set port mode failed. Retrying...",
    "tmg-inproc, port 2: port activation failed. Deactivating it.",
]


def mode(actual, deviceId=0, cycle=None):
    return {"DeviceID": deviceId, "VendorID": 0, "MasterCycleTime": cycle, "ActualMode": actual}


def scripted_modes(drv, port, answers):
    """`getMode` of `port` answers from `answers` first, then from the master."""
    real = drv.getMode
    queue = list(answers)

    def getMode(p, noLock=False):
        if p == port and queue:
            return queue.pop(0)
        return real(p, noLock)
    drv.getMode = getMode
    return queue


@pytest.mark.parametrize("options", [
    None,
    {"activatePorts": "auto"},
    {"activatePorts": "once"},
    {"activatePorts": "on"},
    {"activatePorts": "ON", "portMode": "Operate", "DSconfig": "Disabled"},
])
def test_scenario_activates_the_devices_and_files_the_switching_port(zm, activating_master, scenario_model, sleeps,
                                                                      logged, options):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    assert drv._activatePortsEx(None, options) == [0, 3]
    assert drv._portModes == [M.OPERATE, M.INACTIVE, M.INACTIVE, M.OPERATE]
    assert drv._portsActivated == [True, True, True, True]
    assert drv._dioPorts == [2]
    # The devices are set up with their own output lengths.
    ports = scenario_model.ports
    assert [(p.modeCQ, p.outBytes) for p in ports] == [(12, 2), (0, 32), (0, 32), (12, 4)]
    assert sleeps == [0.7, 0.7] and sum(sleeps) == pytest.approx(1.4)
    assert logged("debug") == SCENARIO_DEBUG
    assert logged("warning") == SCENARIO_WARNINGS


def test_second_once_call_rewrites_nothing_but_sets_up_every_marked_port(zm, activating_master, scenario_model,
                                                                         sleeps, logged):
    drv = activating_master()
    drv._activatePortsEx(None, {"activatePorts": "once"})
    del sleeps[:], scenario_model.requests[:]
    # Switched-off ports stay marked activated: page 1 of the empty ports
    # fails on every try.
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 1, 2, 3]
    assert sleeps == [0.25] * 12 and sum(sleeps) == pytest.approx(3.0)
    assert logged("warning")[-2:] == [
        "tmg-inproc: read page 1 of port 1: %s" % zm.Kolbrand.IOLinkException((0x80, 0), None).args[0],
        "tmg-inproc: read page 1 of port 2: %s" % zm.Kolbrand.IOLinkException((0x80, 0), None).args[0],
    ]
    # Only the ports whose page 1 came back are written again.
    assert [r[4] for r in sent(scenario_model, 0x0F)] == [0, 3]


@pytest.mark.parametrize("ports, expected", [(None, [0, 1]), ([1, 3], [1]), (3, []), ([0, 0], [0])])
def test_policy_off_reports_the_recorded_modes_without_an_exchange(zm, activating_master, scenario_model, sleeps,
                                                                    journal, ports, expected):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    drv._portModes[:] = [M.OPERATE, M.PREOPERATE, M.INACTIVE, None]
    assert drv._activatePortsEx(ports, {"activatePorts": "off"}) == expected
    assert scenario_model.requests == [] and sleeps == [] and journal == []


def test_policy_auto_with_a_marked_port_only_reports(zm, activating_master, scenario_model, sleeps):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    drv._portsActivated[1] = True
    drv._portModes[:] = [None, None, None, M.OPERATE]
    assert drv._activatePortsEx() == [3]
    assert scenario_model.requests == [] and sleeps == []


def test_policy_auto_reads_every_mode_and_writes_nothing_when_a_port_runs(zm, activating_master, scenario_model,
                                                                          sleeps):
    M = zm.IoddMasterDriver.Mode
    scenario_model.ports[0].modeCQ = 1
    scenario_model.ports[1].modeCQ = 15  # no C/Q mode: not activated
    drv = activating_master()
    assert drv._activatePortsEx([0, 1]) == [0]
    assert [r[3:5] for r in scenario_model.requests] == [bytes([0x10, p]) for p in range(4)]
    assert drv._portModes == [M.PREOPERATE, None, M.INACTIVE, M.INACTIVE]
    assert drv._portsActivated == [True, False, False, False]
    assert sleeps == []


def test_policy_auto_with_nothing_running_activates_the_whole_master(activating_master, scenario_model):
    drv = activating_master()
    assert drv._activatePortsEx(0) == [0]
    # Every port is put into IO-Link mode; only the selected one is set up.
    assert [p.modeCQ for p in scenario_model.ports] == [12, 0, 0, 12]
    assert [p.outBytes for p in scenario_model.ports] == [2, 32, 32, 32]


def test_dio_ports_are_left_out(activating_master, scenario_model):
    drv = activating_master()
    drv._dioPorts = [3]
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0]
    assert 3 not in [r[4] for r in scenario_model.requests]
    assert drv._dioPorts == [3, 2]


@pytest.mark.parametrize("masterInfo, product", [(None, "None"), ({"Product Name": "BNI X"}, "BNI X")])
def test_nothing_to_activate_and_nothing_running_is_a_master_malfunction(zm, activating_master, scenario_model,
                                                                         sleeps, masterInfo, product):
    drv = activating_master()
    drv._dioPorts = [1]
    drv._masterInfo = masterInfo
    with pytest.raises(zm.Kolbrand.MasterMalfunctionException) as info:
        drv._activatePortsEx(1, {"activatePorts": "once"})
    assert str(info.value) == 'TMG-IP: master malfunction detected: "%s" (tmg-inproc). Please restart the master.' \
        % product
    assert sent(scenario_model, 0x0F) == [] and sleeps == []


def test_master_that_takes_no_port_is_a_malfunction_after_the_switch_off(zm, activating_master, sleeps):
    m = TmgMasterModel(numPorts=4)
    for port in m.ports:
        port.switching = True
    drv = activating_master(m)
    with pytest.raises(zm.Kolbrand.MasterMalfunctionException):
        drv._activatePortsEx(None, {"activatePorts": "on"})
    assert [p.modeCQ for p in m.ports] == [0, 0, 0, 0]
    assert drv._dioPorts == [0, 1, 2, 3]
    assert sleeps == [0.7]  # after the writes; the pause after the switch-off is not reached


def test_port_whose_mode_does_not_take_is_written_twice(zm, activating_master, scenario_model, logged):
    drv = activating_master()
    real = drv.getPortMode
    drv.getPortMode = lambda p, noLock=False: zm.IoddMasterDriver.Mode.INACTIVE if p == 1 else real(p, noLock)
    drv._activatePortsEx([0, 1], {"activatePorts": "once"})
    writes = [r[4] for r in sent(scenario_model, 0x0F)]
    assert writes[:3] == [0, 1, 1]
    assert "tmg-inproc, port 1: repeat port mode setting" in logged("debug")
    assert logged("warning")[0] == "tmg-inproc, port 1: failed setting port mode"


def test_reactivated_port_is_waited_for_until_its_device_shows(zm, activating_master, sleeps):
    m = TmgMasterModel(numPorts=4)
    for port in range(4):
        m.plug(port, iolink_device(pdOutLen=1))
    drv = activating_master(m)
    scripted_modes(drv, 1, [mode("inactive"), mode("io-link", cycle="none")] + [mode("io-link", cycle="none")] * 3)
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 1, 2, 3]
    # the writes, the re-activation, three check passes; nothing to switch off
    assert sleeps == [0.7, 0.7, 0.333, 0.333, 0.333]
    assert sum(sleeps) == pytest.approx(2.399)
    assert drv._dioPorts == []


def test_port_that_never_shows_a_device_keeps_the_check_passes_going(activating_master, scenario_model, sleeps):
    """The switching port stays among the ports waited for after it was filed
    as a DIO port: with a re-activation elsewhere every pass runs."""
    drv = activating_master()
    scripted_modes(drv, 0, [mode("inactive")])
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 3]
    assert sleeps == [0.7, 0.7] + [0.333] * 15 + [0.7]


def test_reactivated_port_without_a_device_gets_fifteen_passes(zm, activating_master, scenario_model, sleeps, logged):
    drv = activating_master()
    scripted_modes(drv, 1, [mode("inactive")] + [mode("io-link", cycle="none")] * 16)
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 3]
    assert sleeps == [0.7, 0.7] + [0.333] * 15 + [0.7]
    assert sum(sleeps) == pytest.approx(0.7 * 3 + 0.333 * 15)
    assert logged("debug").count(
        "tmg-inproc, port 1: activated port check: mode = %s" % mode("io-link", cycle="none")) == 1
    assert drv._portsActivated[1] is True and scenario_model.ports[1].modeCQ == 0


def test_unreadable_page_one_keeps_the_port_without_set_up(zm, activating_master, scenario_model, sleeps, logged):
    scenario_model.ports[0].device.errors[(0, 0)] = (0x80, 0x11)
    drv = activating_master()
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 3]
    assert sleeps == [0.7, 0.7] + [0.25] * 6
    text = zm.Kolbrand.IOLinkException((0x80, 0x11), None).args[0]
    assert logged("warning")[-1] == "tmg-inproc: read page 1 of port 0: %s" % text
    assert len([r for r in sent(scenario_model, 0x02) if r[4] == 0]) == 7
    assert scenario_model.ports[0].outBytes == 32


def test_page_one_read_at_the_first_try_is_read_once(activating_master, scenario_model):
    drv = activating_master()
    drv._activatePortsEx(None, {"activatePorts": "once"})
    page_reads = [r for r in sent(scenario_model, 0x02) if r[5:8] == bytes(3)]
    assert [r[4] for r in page_reads] == [0, 3]


def test_options_choose_mode_and_data_storage(zm, activating_master, scenario_model):
    drv = activating_master()
    assert drv._activatePortsEx(3, {"activatePorts": "once", "portMode": "preoperate", "DSconfig": "upload"}) == [3]
    port = scenario_model.ports[3]
    assert (port.modeCQ, port.dsConfig, port.outBytes) == (1, 0x81, 4)
    assert drv._portModes[3] is zm.IoddMasterDriver.Mode.PREOPERATE


@pytest.mark.parametrize("options, error", [
    ({"portMode": "bogus"}, ValueError),
    ({"DSconfig": "sometimes"}, ValueError),
    ({"activatePorts": 1}, AttributeError),
])
def test_bad_options_fail_before_anything_is_sent(activating_master, scenario_model, options, error):
    with pytest.raises(error):
        activating_master()._activatePortsEx(None, options)
    assert scenario_model.requests == []


def test_activation_under_the_callers_lock_sends_every_telegram_unlocked(activating_master, monkeypatch):
    drv = activating_master()
    monkeypatch.setattr(drv, "_sendTMG", lambda *a: pytest.fail("locked exchange"))
    assert drv._activatePortsEx(None, None, "once", True) == [0, 3]


def test_port_count_dropping_during_activation_shortens_the_port_lists(activating_master):
    drv = activating_master()
    real = drv.read

    def read(port, index, *args, **kwargs):
        drv.numPorts = 2
        return real(port, index, *args, **kwargs)
    drv.read = read
    assert drv._activatePortsEx(None, {"activatePorts": "once"}) == [0, 3]
    assert len(drv._portModes) == 2 and len(drv._portsActivated) == 2


def test_mode_check_reactivates_once_then_switches_off(zm, activating_master, scenario_model, logged):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    drv.setPortConfig(1, M.OPERATE, lastPort=False)
    assert drv._checkAndReactivateIolinkMode(1, M.OPERATE, checkConn=True) == 0
    assert logged("warning") == ["tmg-inproc, port 1: set port mode failed. Retrying...",
                                 "tmg-inproc, port 1: port activation failed. Deactivating it."]
    assert [r[3] for r in scenario_model.requests[1:]] == [0x0E, 0x0F, 0x0F, 0x0E, 0x0F]
    assert scenario_model.ports[1].modeCQ == 0 and drv._dioPorts == []


def test_mode_check_without_connection_check_passes_an_empty_port(zm, activating_master, scenario_model):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    drv.setPortConfig(1, M.OPERATE, lastPort=False)
    assert drv._checkAndReactivateIolinkMode(1, M.OPERATE) == 0
    assert [r[3] for r in scenario_model.requests[1:]] == [0x0E]


def test_mode_check_counts_a_pass_after_reactivation(zm, activating_master, scenario_model):
    M = zm.IoddMasterDriver.Mode
    drv = activating_master()
    scripted_modes(drv, 0, [mode("sio_input")])
    assert drv._checkAndReactivateIolinkMode(0, M.OPERATE, zm.IoddMasterDriver.DataStorageCfg.DISABLED, 2) == 1
    assert scenario_model.ports[0].outBytes == 2 and scenario_model.ports[0].modeCQ == 12


def test_activate_ports_is_left_to_the_transports(zm, tmg_master):
    with pytest.raises(NotImplementedError):
        zm.TmgMasterDriver._activatePorts(tmg_master())


@pytest.mark.parametrize("cls", ["TmgUsbSerialMasterDriver", "TmgIpMasterDriver"])
def test_transports_activate_with_the_policy_auto_by_default(zm, cls):
    class Recorder:
        def _activatePortsEx(self, *args):
            return args

    activate = getattr(zm, cls).__dict__["_activatePorts"]
    assert activate(Recorder()) == (None, None, "auto", False)
    assert activate(Recorder(), 3, {"activatePorts": "off"}, True) == (3, {"activatePorts": "off"}, "auto", True)
