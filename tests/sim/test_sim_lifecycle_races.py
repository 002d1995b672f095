"""A simulated master driven from several threads: calls that land inside a
disconnect or close start no timer, a stream's stop returns that stream's
table whatever starts after it, and a close always closes, whatever connect
races it. Each gap is staged through a hook on the master (the drivers call
their own steps through the object), so nothing depends on scheduling."""
import threading

import pytest

from peers.races import WatchedLock, afterCommonDisconnectSteps, gapCalls, outcomeOnAnotherThread, runningTimers


def running_timers(address="sim"):
    """The names of the timer threads of the master still running."""
    return runningTimers("(Sim: %s" % address)


GAP_CALLS = gapCalls(1, sampleTimeMs=20)

ENDINGS = {
    "disconnect": lambda drv, master: master.disconnect(),
    "close": lambda drv, master: drv.close(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("name", list(GAP_CALLS))
def test_a_call_inside_a_disconnect_starts_no_timer(zm, sim, name, ending):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    assert running_timers() == ["EventTimer (Sim: sim)"]
    outcomes = afterCommonDisconnectSteps(master, GAP_CALLS[name])

    ENDINGS[ending](drv, master)

    (outcome,) = outcomes
    # Stored (a callback, a period) or refused as not connected; never a timer.
    assert outcome.error is None or isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException)
    assert running_timers() == []
    assert (master._eventTimer, master._pdTimer, master._pdStreamTimer) == (None, None, None)
    assert not master.connected()


def test_a_stream_started_while_a_close_takes_the_devices_off_is_refused(zm, sim, make_front):
    # The close takes the master's devices off before it disconnects the
    # master: a stream started in between would sample an emptied port.
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    sensor.setReadProcessData([b"\x01\x01"])
    outcomes = []
    remove = master.removeSimDevice

    def hooked(*args, **kwargs):
        result = remove(*args, **kwargs)
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: master.streamProcessDataStart(1, sampleTimeMs=10)))
        return result

    vars(master)["removeSimDevice"] = hooked
    drv.close()
    (outcome,) = outcomes
    assert isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException)
    assert master.isStreamingActive() is None and master._pdTable is None
    assert running_timers() == []


def test_a_stop_returns_the_table_of_the_stream_it_stopped(zm, connected, make_front, wait_for):
    master = connected
    for port in (1, 2):
        sensor = make_front().createDevice(master, port)
        sensor.connect()
        sensor.setReadProcessData([(port * 100).to_bytes(2, "big")])
    master.streamProcessDataStart(1, sampleTimeMs=10)
    first = master._pdTable
    assert wait_for(lambda: len(first.rows) >= 2)
    # Once the stop has ended the stream, a stream of port 2 starts on
    # another thread before the stop returns.
    timer, stopping = master._pdTimer, threading.current_thread()
    alive, started = timer.is_alive, []

    def is_alive():
        if threading.current_thread() is stopping and not started:
            started.append(outcomeOnAnotherThread(lambda: master.streamProcessDataStart(2, sampleTimeMs=10)))
        return alive()

    vars(timer)["is_alive"] = is_alive
    try:
        table = master.streamProcessDataStop(1)
    finally:
        del vars(timer)["is_alive"]
    assert started[0].error is None and master.isStreamingActive(2)
    assert table is first
    assert len(table.rows) >= 2 and {bytes(row[1]) for row in table.rows} == {(100).to_bytes(2, "big")}
    second = master.streamProcessDataStop(2)
    assert second is not first and {bytes(row[1]) for row in second.rows} <= {(200).to_bytes(2, "big")}


def test_a_connect_inside_a_close_is_refused_and_the_close_completes(zm, sim, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    outcomes = []
    unplug = master.unplug

    def hooked(force=False):
        # The close has disconnected the master and is about to unplug it.
        outcomes.append(outcomeOnAnotherThread(master.connect))
        return unplug(force)

    vars(master)["unplug"] = hooked
    drv.close()
    assert isinstance(outcomes[0].error, zm.Kolbrand.MasterNotConnectedException)
    assert not master.connected() and not master.pluggedin()
    assert not drv.isValid() and registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert running_timers() == []


def test_a_close_waits_for_a_connect_under_way_and_then_disconnects_it(zm, sim, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    lock = vars(master)["_lifecycleLock"] = WatchedLock()
    activating, closing = threading.Event(), []
    set_port_config = master.setPortConfig

    def hooked(*args, **kwargs):
        # The connect activates the ports; a close starts on another thread
        # and has to wait for this connect.
        if not activating.is_set():
            activating.set()
            closer = threading.Thread(target=lambda: closing.append(outcomeOnAnotherThread(drv.close)))
            closer.start()
            closing.append(closer)
            assert lock.waited.wait(10), "the close did not wait for the connect"
        return set_port_config(*args, **kwargs)

    vars(master)["setPortConfig"] = hooked
    master.connect()
    closer = closing[0]
    closer.join(10)
    assert not closer.is_alive()
    assert closing[1].error is None
    assert not master.connected() and not master.pluggedin() and not drv.isValid()
    assert registry.getActiveMasterAddresses() == [] and running_timers() == []


# --- all of it at once -----------------------------------------------------------------------


ROUNDS = 20
CLOSE_ROUND = 14


def test_threads_driving_one_master_leave_nothing_running_and_each_stop_its_own_table(zm, sim, registry, make_front):
    """Connects, disconnects, callbacks and periods, streams of two ports
    started and stopped, and a close in the middle, from threads that meet
    at the start of each round and then run freely: the outcome checked
    holds for every interleaving."""
    drv = sim({"eventCheckPeriod": 0.1})
    master = drv.getSimMasterDrivers("sim")
    value = {port: bytes([port, port]) for port in (1, 2)}
    master.connect()
    sensors = [make_front().createDevice(master, port) for port in value]
    for sensor, port in zip(sensors, value):
        sensor.connect()
        sensor.setReadProcessData([value[port]])

    # Every table a stream start made, in the order made (the hook runs
    # under the master's lock), with the port of the thread that started it.
    tables, streamPort = [], {}
    prepare = master._preparePdStream

    def prepared(*args, **kwargs):
        prepare(*args, **kwargs)
        tables.append((master._pdTable, streamPort[threading.current_thread()]))

    vars(master)["_preparePdStream"] = prepared

    failures, stops = [], []
    rounds = threading.Barrier(5, timeout=30)
    closing = threading.Event()

    def attempt(call):
        try:
            return call()
        except zm.Kolbrand.VelumetException:
            return None  # the family's refusal: not connected, closed, already streaming, ...
        except Exception as error:  # noqa: BLE001 - anything else is a fault
            failures.append(error)
            return None

    def worker(step):
        def run():
            for round in range(ROUNDS):
                rounds.wait()
                if round == CLOSE_ROUND:
                    closing.set()
                step(round)
        return run

    def streamer(port, samples):
        def step(round):
            streamPort[threading.current_thread()] = port
            attempt(lambda: master.streamProcessDataStart(port, sampleTimeMs=10))
            before = len(tables)
            table = attempt(lambda: master.streamProcessDataStop(port, maxNumber=samples))
            if table is not None:
                stops.append((table, before))
        return step

    def callbacks(round):
        attempt(lambda: master.setEventCallback(None, (lambda *event: None) if round % 2 else None))
        attempt(lambda: setattr(master, "eventCheckPeriod", 0.1 + 0.1 * (round % 2)))

    def connects(round):
        attempt(master.connect)
        for sensor in sensors:
            # The devices' own connect only keeps samples coming; racing the
            # master's disconnect, it can fail in ways of its own.
            try:
                if not sensor.connected():
                    sensor.connect()
            except Exception:  # noqa: BLE001, S110
                pass

    def disconnects(round):
        if round % 3 == 2:
            attempt(lambda: master.disconnect(force=True))

    def closer():
        assert closing.wait(60)
        attempt(drv.close)

    threads = [threading.Thread(target=target, name="stress %d" % k) for k, target in enumerate([
        worker(connects),
        worker(disconnects),
        worker(callbacks),
        worker(streamer(1, 1)),
        worker(streamer(2, 1)),
        closer,
    ])]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)

    assert failures == []
    assert not drv.isValid() and not master.connected()
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert running_timers() == []
    made = [table for table, _ in tables]
    for table, before in stops:
        # A table of a stream started before the stop was called, holding
        # that stream's port's samples only.
        index = next(k for k, known in enumerate(made) if known is table)
        assert index < before
        assert {bytes(row[1]) for row in table.rows} <= {value[tables[index][1]]}


MASTER_GONE = {
    "disconnected": lambda drv, master: master.disconnect(),
    "removed": lambda drv, master: drv.removeSimMasterDriver(master.address, True),
}


@pytest.mark.parametrize("gone", list(MASTER_GONE))
def test_a_device_connect_whose_master_goes_under_it_is_refused(zm, sim, registry, make_front, gone):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect(None, True)
    sensor = make_front().createDevice(master, 1)
    register = registry.addPort
    outcomes = []

    def hooked(*args, **kwargs):
        # The master goes on another thread just before the device registers.
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: MASTER_GONE[gone](drv, master)))
        return register(*args, **kwargs)

    vars(registry)["addPort"] = hooked
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        sensor.connect()
    (outcome,) = outcomes
    assert outcome.error is None
    assert not sensor.connected() and registry.getPorts("sim") == {} and registry.getActiveMasterAddresses() == []
