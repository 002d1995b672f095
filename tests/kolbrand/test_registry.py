"""CommonDriverManager: base drivers, master drivers, active masters, port
drivers, the forced teardown and the registry's log lines."""
import pytest

from tarvix.base import Kolbrand

from .registry_doubles import TABLES, Front, assert_refused, snapshot

CDM = Kolbrand.CommonDriverManager


def logged(journal):
    return [entry for entry in journal if entry[0] in ("debug", "warning")]


# --- the class and its tables -----------------------------------------------------


def test_class_shape():
    assert CDM.__bases__ == (object,)
    assert CDM.__doc__ == "Manager for commonly used drivers."
    assert CDM.__module__ == "tarvix.base.Kolbrand"
    assert CDM.iodd is None
    assert CDM.removePort.__doc__.startswith("Remove port.")
    assert "force (bool or None)" in CDM.removePort.__doc__


def test_new_registry_has_eight_empty_dicts_in_order(registry):
    assert list(vars(registry)) == list(TABLES)
    for name in TABLES:
        assert type(getattr(registry, name)) is dict and getattr(registry, name) == {}
    assert getattr(registry, "_drivers") is not getattr(Kolbrand.CommonDriverManager(), "_drivers")


# --- base drivers ---------------------------------------------------------------------


def test_base_driver_registers_under_its_class(registry, sim, tmg):
    drv = sim.Base()
    assert registry._drivers == {sim.Base: drv}
    assert registry._addresses == {sim.Base: []}
    assert registry._openAddresses == {sim.Base: []}
    assert registry._ioddmasters == {sim.Base: {}}
    assert registry.checkBaseDriverActive(sim.Base) is True
    assert registry.checkBaseDriverActive(tmg.Base) is False
    assert registry.getBaseDriver(sim.Base) is drv


def test_base_driver_view_is_live(registry, sim, tmg):
    view = registry.getBaseDrivers()
    assert type(view) is type({}.values()) and len(view) == 0
    first, second = sim.Base(), tmg.Base()
    assert list(view) == [first, second]
    registry.removeBaseDriver(sim.Base)
    assert list(view) == [second]


@pytest.mark.parametrize("lookup, table", [("getDriverAddresses", "_addresses"),
                                           ("getActiveDriverAddresses", "_openAddresses")])
def test_address_lists_are_the_stored_ones_or_fresh(registry, sim, tmg, lookup, table):
    sim.Base()
    assert getattr(registry, lookup)(sim.Base) is getattr(registry, table)[sim.Base]
    fresh = getattr(registry, lookup)(tmg.Base)
    assert fresh == [] and fresh is not getattr(registry, lookup)(tmg.Base)
    fresh.append("10.0.0.9")
    assert getattr(registry, lookup)(tmg.Base) == [] and tmg.Base not in getattr(registry, table)


def test_getBaseDriver_names_an_unregistered_class_without_an_instance(registry, tmg):
    with pytest.raises(Exception) as excinfo:
        registry.getBaseDriver(tmg.Base)
    assert_refused(excinfo, "No driver registered for TMG-IP.")


def test_remove_active_base_driver_closes_it_then_logs(registry, sim, journal, front):
    drv = sim.Base()
    registry.removeBaseDriver(sim.Base)
    assert drv._active is False
    assert journal == [("debug", 'Opened base driver "Sim".'), ("close", "Sim"),
                       ("debug", 'Closed base driver "Sim".')]
    assert all(getattr(registry, name) == {} for name in TABLES)


# --- master drivers -----------------------------------------------------------------


def test_master_registration_and_lookups(registry, sim):
    sim.Base()
    first, second = sim.Master("sim1"), sim.Master("sim0")
    assert registry._masters == {"sim1": first, "sim0": second}
    assert registry.getDriverAddresses(sim.Base) == ["sim1", "sim0"]
    addresses = registry.getMasterAddresses()
    assert addresses == ["sim1", "sim0"] and addresses is not registry.getMasterAddresses()
    assert registry.getMasterDrivers() == [first, second]
    assert registry.getMasterDriver("sim0") is second
    assert registry.checkMasterDriver("sim0") is True and registry.checkMasterDriver("sim9") is False


def test_master_before_its_base_driver_is_a_key_error(registry, sim):
    before = snapshot(registry)
    with pytest.raises(KeyError):
        sim.Master("sim0")
    assert snapshot(registry) == before


def test_removing_an_idle_master_restores_the_tables(registry, sim, journal, front):
    sim.Base()
    keep = sim.Master("sim0")
    before = snapshot(registry)
    sim.Master("sim1")
    registry.removeMasterDriver("sim1")
    assert snapshot(registry) == before
    assert registry.getMasterDrivers() == [keep]
    assert logged(journal)[-1] == ("debug", 'Sim master "sim1" removed')


def test_remove_master_leaves_both_tables_or_neither(registry, sim, monkeypatch):
    sim.Base()
    sim.Master("sim0")

    def broken():
        raise RuntimeError("family unknown")

    monkeypatch.setattr(sim.Master, "getBaseDriverType", staticmethod(broken))
    before = snapshot(registry)
    with pytest.raises(RuntimeError, match="family unknown"):
        registry.removeMasterDriver("sim0")
    assert snapshot(registry) == before
    monkeypatch.undo()
    registry.removeMasterDriver("sim0")
    assert registry._masters == {} and registry._addresses == {sim.Base: []}


# --- refusals -------------------------------------------------------------------------


@pytest.fixture
def world(registry, sim, tmg):
    """A populated registry: "sim0" connected with two connected port drivers
    and a front-package master object, "sim1" registered and idle, "sim2"
    connected without port drivers, and a connected device."""
    from tarvix.standin import IoddMaster

    w = sim
    w.base = sim.Base()
    w.m0, w.m1, w.m2 = sim.Master("sim0"), sim.Master("sim1"), sim.Master("sim2")
    w.m0.connect()
    w.m2.connect()
    w.p0, w.p1 = sim.Port(w.m0, 0), sim.Port(w.m0, 1)
    w.p0.connect()
    w.p1.connect()
    w.im0 = IoddMaster(w.m0)
    registry.addIoddMaster(w.im0)
    registry.addConnectedDev(("sim0", 0), "device")
    w.tmg = tmg
    return w


REFUSALS = [
    ("second base driver of a class",
     lambda r, w: r.addBaseDriver(object.__new__(w.Base)), "Driver already registered: Sim."),
    ("unregistered class", lambda r, w: r.getBaseDriver(w.tmg.Base), "No driver registered for TMG-IP."),
    ("remove unregistered class", lambda r, w: r.removeBaseDriver(w.tmg.Base, force=True),
     "No driver registered for TMG-IP."),
    ("remove class with active masters", lambda r, w: r.removeBaseDriver(w.Base), "Cannot remove active driver Sim."),
    ("unknown master", lambda r, w: r.getMasterDriver("sim9"), "No master registered for sim9."),
    ("tuple address fills one %s", lambda r, w: r.getMasterDriver(("10.0.0.1", 1)),
     "No master registered for ('10.0.0.1', 1)."),
    ("remove unknown master", lambda r, w: r.removeMasterDriver("sim9", True), "No master registered for sim9."),
    ("address taken, other family", lambda r, w: r.addMasterDriver("sim1", object()),
     "Master already registered for sim1."),
    ("remove connected master", lambda r, w: r.removeMasterDriver("sim0"), "Cannot remove active master sim0."),
    ("idle master is not active", lambda r, w: r.getActiveMasterDriver("sim1"),
     "No active master registered for sim1."),
    ("remove inactive master", lambda r, w: r.removeActiveMasterDriver("sim1", True),
     "No active master registered for sim1."),
    ("active twice", lambda r, w: r.addActiveMasterDriver("sim0", w.m1), "Active master already registered for sim0."),
    ("active master with port drivers", lambda r, w: r.removeActiveMasterDriver("sim0"),
     "Cannot remove active master sim0."),
    ("connected master without ports", lambda r, w: r.removeActiveMasterDriver("sim2", False),
     "Cannot remove active master sim2."),
    ("port taken", lambda r, w: r.addPort("sim0", 1, w.p0), "Master sim0 has already active port 1."),
    ("port not there", lambda r, w: r.getPortDriver("sim0", 5), "Port 5 not available for sim0."),
    ("active master without port drivers", lambda r, w: r.getPortDriver("sim2", 0),
     "Cannot access port for inactive sim2."),
    ("inactive master's port", lambda r, w: r.removePort("sim1", 0), "Cannot access port for inactive sim1."),
    ("remove port of active master without port drivers", lambda r, w: r.removePort("sim2", 0, True),
     "Cannot access port for inactive sim2."),
    ("connected port driver", lambda r, w: r.removePort("sim0", 0, False), "Cannot remove active master sim0."),
    ("force 0 is false, not None", lambda r, w: r.removePort("sim0", 0, 0), "Cannot remove active master sim0."),
    ("front master twice", lambda r, w: r.addIoddMaster(type(w.im0)(w.m0)), "Master already registered for sim0."),
    ("front master not there", lambda r, w: r.removeIoddMaster(type(w.im0)(w.m1)), "No master registered for sim1."),
]


@pytest.mark.parametrize("case, operation, message", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_refusal_changes_nothing(registry, world, journal, front, case, operation, message):
    before = snapshot(registry)
    journal.clear()
    with pytest.raises(Exception) as excinfo:
        operation(registry, world)
    assert_refused(excinfo, message)
    assert snapshot(registry) == before
    assert journal == []  # nothing disconnected, closed or logged
    assert all(drv._connected for drv in (world.m0, world.m2, world.p0, world.p1))


def test_refusal_without_force_asks_no_master_with_port_drivers(registry, world):
    def not_to_be_asked():
        raise AssertionError("connected() called")

    world.m0.connected = not_to_be_asked
    with pytest.raises(Exception) as excinfo:
        registry.removeActiveMasterDriver("sim0")
    assert_refused(excinfo, "Cannot remove active master sim0.")


# --- active masters and port drivers ------------------------------------------------------


def test_address_through_the_three_states_and_back(registry, sim):
    sim.Base()
    master = sim.Master("sim0")
    # not active
    assert registry.checkActiveMasterDriver("sim0") is False
    assert registry.checkActivePorts("sim0", 0) is None
    fresh = registry.getPorts("sim0")
    fresh[0] = "ghost"
    assert registry.getPorts("sim0") == {} and registry._ports == {}

    master.connect()  # active, no port drivers
    assert registry._openMasters == {"sim0": master}
    assert registry._ports == {"sim0": {}}
    assert registry.getActiveDriverAddresses(sim.Base) == ["sim0"]
    assert registry.getActiveMasterDriver("sim0") is master
    assert registry.checkActivePorts("sim0", 0) is registry._ports["sim0"]

    ports = [sim.Port(master, 3), sim.Port(master, 1)]
    for port in ports:
        port.connect()  # active with port drivers
    assert registry.getPorts("sim0") is registry._ports["sim0"]
    assert list(registry.getPorts("sim0")) == [3, 1]
    assert registry.checkActivePorts("sim0", 1) is True and registry.checkActivePorts("sim0", 0) is False
    assert registry.getPortDriver("sim0", 1) is ports[1]
    table, drv = registry._getPort("sim0", 3)
    assert table is registry._ports["sim0"] and drv is ports[0]
    assert registry.getPortDrivers("sim0") == ports
    assert registry.getPortDrivers(None) == ports and registry.getPortDrivers("") == ports

    ports[0].disconnect()  # its own disconnect unregisters the port
    assert list(registry.getPorts("sim0")) == [1]
    with pytest.raises(Exception) as excinfo:
        master.disconnect()
    assert "has active connections to devices" in str(excinfo.value)
    assert registry.checkActiveMasterDriver("sim0") is True

    master.disconnect(force=True)  # back to not active
    assert ports[1].connected() is False
    assert registry._openMasters == {} and registry._ports == {}
    assert registry.getActiveDriverAddresses(sim.Base) == []
    assert registry.getPortDrivers(None) == []
    assert registry.getMasterDriver("sim0") is master  # still registered as a master


def test_active_masters_are_listed_in_activation_order(registry, sim):
    sim.Base()
    a, b = sim.Master("A"), sim.Master("B")
    a.connect()
    b.connect()
    assert registry.getActiveMasterAddresses() == ["A", "B"]
    assert registry.getActiveMasterDrivers() == [a, b]
    a.disconnect()
    assert registry.getActiveMasterAddresses() == ["B"]
    a.connect()
    assert registry.getActiveMasterAddresses() == ["B", "A"]
    assert registry.getActiveDriverAddresses(sim.Base) == ["B", "A"]
    assert registry.getActiveMasterAddresses() is not registry.getActiveMasterAddresses()


def test_port_drivers_of_all_masters_in_table_order(registry, sim):
    sim.Base()
    a, b = sim.Master("A"), sim.Master("B")
    a.connect()
    b.connect()
    ports = [sim.Port(b, 0), sim.Port(a, 2), sim.Port(a, 0)]
    for port in ports:
        port.connect()
    assert registry.getPortDrivers() == [ports[1], ports[2], ports[0]]
    assert registry.getPortDrivers("C") == []


@pytest.mark.parametrize("force, connected, disconnects, asked", [
    (None, True, 0, 0),    # the port driver unregisters itself: not asked, not disconnected
    (False, False, 0, 1),  # an idle port driver just leaves
    (True, True, 1, 1),    # its own disconnect removes the entry first; no error
    (True, False, 0, 1),
])
def test_remove_port(registry, sim, journal, force, connected, disconnects, asked):
    sim.Base()
    master = sim.Master("sim0")
    master.connect()
    port = sim.Port(master, 2)
    port.connect()
    port._connected = connected
    assert registry.removePort("sim0", 2, force) is None
    assert registry.getPorts("sim0") == {}
    assert journal.count(("port.disconnect", "sim0", 2)) == disconnects
    assert port.asked == asked


def test_forced_removal_of_a_connected_master_without_port_drivers(registry, sim, journal, front):
    sim.Base()
    master = sim.Master("sim0")
    master.connect()
    journal.clear()
    registry.removeActiveMasterDriver("sim0", True)
    assert journal == [("disconnect", "sim0", None, True, True), ("debug", 'Sim master "sim0" disconnected')]
    assert registry._openMasters == {} and registry._ports == {} and registry._openAddresses == {sim.Base: []}
    registry.removeMasterDriver("sim0")
    assert registry._masters == {}


def test_active_master_of_an_unregistered_family_is_a_key_error(registry, sim, tmg):
    sim.Base()
    master = sim.Master("sim0")
    master.getBaseDriverType = lambda: tmg.Base
    before = snapshot(registry)
    with pytest.raises(KeyError):
        registry.addActiveMasterDriver("sim0", master)
    assert snapshot(registry) == before


def test_port_of_an_inactive_master_is_a_key_error(registry, sim):
    before = snapshot(registry)
    with pytest.raises(KeyError):
        registry.addPort("sim0", 0, object())
    assert snapshot(registry) == before


# --- the forced teardown --------------------------------------------------------------------


@pytest.fixture
def teardown_world(registry, sim, journal):
    """"sim0" connected with port drivers on ports 1 and 0, "sim1" idle,
    "sim2" connected without port drivers; a connected device and a front
    master object."""
    from tarvix.standin import IoddMaster

    sim.base = sim.Base()
    sim.masters = [sim.Master("sim0"), sim.Master("sim1"), sim.Master("sim2")]
    sim.masters[0].connect()
    sim.masters[2].connect()
    sim.ports = [sim.Port(sim.masters[0], 1), sim.Port(sim.masters[0], 0)]
    for port in sim.ports:
        port.connect()
    registry.addIoddMaster(IoddMaster(sim.masters[0]))
    registry.addConnectedDev(("sim0", 1), "device")
    journal.clear()
    return sim


TEARDOWN = [
    ("port.disconnect", "sim0", 1),
    ("port.disconnect", "sim0", 0),
    ("disconnect", "sim0", None, True, True),
    ("debug", 'Sim master "sim0" disconnected'),
    ("debug", 'Sim master "sim0" removed'),
    ("debug", 'Sim master "sim1" removed'),
    ("disconnect", "sim2", None, True, True),
    ("debug", 'Sim master "sim2" disconnected'),
    ("debug", 'Sim master "sim2" removed'),
]


def assert_torn_down(registry, sim):
    assert registry.checkBaseDriverActive(sim.Base) is False
    for name in TABLES[:-1]:
        assert getattr(registry, name) == {}, name
    assert registry._openDevs == {("sim0", 1): "device"}  # connected devices are the front's business
    assert not any(m.connected() for m in sim.masters) and not any(p._connected for p in sim.ports)


def test_forced_removal_order(registry, teardown_world, journal, front):
    registry.removeBaseDriver(teardown_world.Base, force=True)
    assert journal == TEARDOWN + [("close", "Sim"), ("debug", 'Closed base driver "Sim".')]
    assert_torn_down(registry, teardown_world)


def test_closing_the_base_driver_tears_down_through_the_registry(registry, teardown_world, journal, front):
    teardown_world.base.close()
    assert journal == [("close", "Sim")] + TEARDOWN + [("debug", 'Closed base driver "Sim".')]
    assert_torn_down(registry, teardown_world)
    teardown_world.Base()  # the type can be opened again


def test_forced_removal_without_front_object_logs_nothing(registry, teardown_world, journal):
    registry.removeBaseDriver(teardown_world.Base, force=True)
    assert logged(journal) == []
    assert_torn_down(registry, teardown_world)


@pytest.mark.parametrize("failing", [["master sim0"], ["port 1"], ["port 1", "master sim2"], ["master sim2"]])
def test_forced_teardown_goes_on_past_failing_disconnects(registry, teardown_world, journal, front, failing):
    w = teardown_world
    errors = []
    for what in failing:
        kind, which = what.split()
        drv = w.masters[int(which[-1])] if kind == "master" else w.ports[0]
        drv.failure = OSError("%s unplugged" % what)
        errors.append(drv.failure)

    with pytest.raises(OSError) as excinfo:
        w.base.close()
    assert excinfo.value is errors[0]  # the first failure, as raised
    assert_torn_down_despite_failures(registry, w)
    warnings = [entry for entry in journal if entry[0] == "warning"]
    assert len(warnings) >= len(failing)
    for what in failing:
        assert any(what + " unplugged" in text for _, text in warnings)
    # every master and port driver was still asked to disconnect, in order
    assert [e for e in journal if "disconnect" in e[0]] == [e for e in TEARDOWN if "disconnect" in e[0]]
    assert journal[-1] == ("debug", 'Closed base driver "Sim".')
    w.Base()  # an unplugged master does not keep its driver type registered


def assert_torn_down_despite_failures(registry, sim):
    assert registry.checkBaseDriverActive(sim.Base) is False
    for name in TABLES[:-1]:
        assert getattr(registry, name) == {}, name


def test_forced_master_removal_raises_its_failure_once_unregistered(registry, teardown_world, journal, front):
    w = teardown_world
    w.masters[2].failure = OSError("gone")
    with pytest.raises(OSError, match="gone"):
        registry.removeMasterDriver("sim2", force=True)
    assert registry.checkMasterDriver("sim2") is False
    assert registry.checkActiveMasterDriver("sim2") is False
    assert registry.getDriverAddresses(w.Base) == ["sim0", "sim1"]
    assert registry.getActiveDriverAddresses(w.Base) == ["sim0"]


def test_failure_without_force_stops_and_keeps_everything(registry, sim, journal):
    """Without force, a master that cannot be removed keeps the class registered,
    as before: only a forced teardown goes on."""
    sim.Base()
    master = sim.Master("sim0")
    master._connected = True  # reports connected, never became active
    before = snapshot(registry)
    with pytest.raises(Exception) as excinfo:
        registry.removeBaseDriver(sim.Base)
    assert_refused(excinfo, "No active master registered for sim0.")
    assert snapshot(registry) == before


@pytest.mark.parametrize("remove, masters_left, last_line", [
    (lambda registry, sim: registry.removeMasterDriver("sim0", True), ["sim1"], 'Sim master "sim0" removed'),
    (lambda registry, sim: registry.removeBaseDriver(sim.Base, force=True), [], 'Closed base driver "Sim".'),
], ids=["master", "base driver"])
def test_forced_removal_of_a_master_connected_but_never_active(registry, sim, journal, front, remove,
                                                                masters_left, last_line):
    """A master that says it is connected but never registered as active
    does not keep itself, or its driver type, registered under force: it is
    removed with the rest and the refusal is raised at the end."""
    sim.Base()
    sim.Master("sim0")._connected = True
    sim.Master("sim1")
    with pytest.raises(Exception) as excinfo:
        remove(registry, sim)
    assert_refused(excinfo, "No active master registered for sim0.")
    assert registry.getMasterAddresses() == masters_left
    assert registry.getDriverAddresses(sim.Base) == masters_left
    assert registry.checkBaseDriverActive(sim.Base) is bool(masters_left)
    assert ("debug", 'Sim master "sim0" removed') in journal
    assert journal[-1] == ("debug", last_line)
    assert not any(entry[0] == "disconnect" for entry in journal)  # never active: nothing to take down


# --- log lines ----------------------------------------------------------------------


@pytest.mark.parametrize("info, line", [
    ({"Product Name": "Box", "Serial Number": "0042"}, 'Sim master connected to "sim0": Box, S/N: 0042'),
    ({"Product Name": "Box", "Serial Number": ""}, 'Sim master connected to "sim0": Box'),
    ({"Product Name": "Box"}, 'Sim master connected to "sim0": Box'),
    ({"Serial Number": "7"}, 'Sim master connected to "sim0": undefined, S/N: 7'),
    (None, 'Sim master connected to "sim0": undefined'),
])
def test_connection_line_uses_only_the_known_master_info(registry, sim, journal, front, info, line):
    sim.Base()
    master = sim.Master("sim0", info=info or {"Product Name": "Box"})
    master.connect(readInfo=info is not None)
    assert journal[-1] == ("debug", line)
    assert ("getMasterInfo", "sim0") not in journal  # a log line does not talk to the master


class Broken:
    def __bool__(self):
        return True

    def get(self, key):
        raise RuntimeError("no info")


def test_a_failing_connection_line_never_fails_the_connect(registry, sim, journal, front):
    sim.Base()
    master = sim.Master("sim0", info=Broken())
    master.connect()
    assert registry.getActiveMasterDriver("sim0") is master
    assert journal[-1] == ("warning", 'Logging the connection of master "sim0" failed: no info')


def test_a_failing_logger_never_fails_the_connect(registry, sim, monkeypatch):
    class Exploding:
        class _logger:
            @staticmethod
            def debug(*args):
                raise ValueError("logger down")

            warning = debug

    sim.Base()
    monkeypatch.setattr(CDM, "iodd", Exploding())
    master = sim.Master("sim0")
    master.connect()
    assert registry.checkActiveMasterDriver("sim0") is True


def test_no_front_object_no_lines_no_master_info(registry, sim, journal):
    sim.Base()
    master = sim.Master("sim0")
    master.connect(readInfo=False)
    port = sim.Port(master, 0)
    port.connect()
    master.disconnect(force=True)
    registry.removeMasterDriver("sim0")
    registry.removeBaseDriver(sim.Base)
    assert logged(journal) == [] and ("getMasterInfo", "sim0") not in journal


def test_front_object_on_an_instance_does_not_count(registry, sim, journal):
    registry.iodd = Front(journal)
    sim.Base()
    sim.Master("sim0").connect()
    registry.removeBaseDriver(sim.Base, force=True)
    assert logged(journal) == []
    assert CDM.iodd is None


def test_log_lines_of_an_ordinary_life(registry, sim, journal, front):
    sim.Base()
    master = sim.Master("sim0", info={"Product Name": "Box", "Serial Number": "9"})
    master.connect()
    master.disconnect()
    registry.removeMasterDriver("sim0")
    registry.removeBaseDriver(sim.Base)
    assert logged(journal) == [
        ("debug", 'Opened base driver "Sim".'),
        ("debug", 'Sim master connected to "sim0": Box, S/N: 9'),
        ("debug", 'Sim master "sim0" disconnected'),
        ("debug", 'Sim master "sim0" removed'),
        ("debug", 'Closed base driver "Sim".'),
    ]


def test_force_is_passed_by_keyword_and_parameter_names_hold():
    import inspect

    assert str(inspect.signature(CDM.removeBaseDriver)) == "(self, drvType, force=False)"
    assert str(inspect.signature(CDM.removeMasterDriver)) == "(self, address, force=False)"
    assert str(inspect.signature(CDM.removeActiveMasterDriver)) == "(self, address, force=False)"
    assert str(inspect.signature(CDM.removePort)) == "(self, address, port, force=False)"
    assert str(inspect.signature(CDM.getPortDrivers)) == "(self, address=None)"
    assert str(inspect.signature(CDM.getConnectedDevPorts)) == "(self, address=None)"
