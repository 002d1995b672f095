"""The event tick's priority on a simulated master's lock against the
master's other steps. While the tick drains its events the other threads
that want the lock wait for it; but a step of the tick that waits for
something else lets that priority go first: a connect of the tick's own
while another thread's disconnect waits for the tick goes through, and
neither waits for the other for ever. A stream tick, whose wait for the
lock is bounded, gives up on time while it waits for the tick.

The tick is run on a thread of the test's own and held inside its first
read while the test stages the rest; the locks a thread waits on while it
waits for the tick are known (`turn_watch`), and the waits for the
lifecycle lock give up after a bound (a WatchedLock), so nothing depends on
how threads are scheduled and a wait that would never end fails the test
instead of hanging it."""
import threading

from peers.races import LineHook, WatchedLock, outcomeHere

BOUND = 10


class HeldTick:
    """`master._eventTimerCallback()` on a thread of its own, held inside its
    first read (wrapped on the instance) until `release()`; `inside` is set
    once it got there, with its priority on the master's lock. `first()` is
    run there before the read, its Outcome kept in `outcome`."""

    def __init__(self, master, first=lambda: None):
        self.inside, self._go = threading.Event(), threading.Event()
        self.outcome = None
        read = master.readEvent

        def held(port=None):
            if not self.inside.is_set():
                self.inside.set()
                assert self._go.wait(BOUND), "the held tick was not let go on"
                self.outcome = outcomeHere(first)
            return read(port)

        vars(master)["readEvent"] = held
        self.thread = threading.Thread(target=master._eventTimerCallback, name="tick")

    def __enter__(self):
        self.thread.start()
        assert self.inside.wait(BOUND), "the tick did not read"
        return self

    def release(self):
        self._go.set()

    def __exit__(self, *exc):
        self.release()
        self.thread.join(BOUND)
        assert not self.thread.is_alive(), "the tick did not end"


def test_a_connect_of_the_ticks_own_while_a_disconnect_waits_for_the_tick_goes_through(connected, turn_watch):
    master = connected
    vars(master)["_lifecycleLock"] = WatchedLock()
    disconnected = []
    disconnecting = threading.Thread(target=lambda: disconnected.append(outcomeHere(master.disconnect)),
                                     name="disconnecting")
    with HeldTick(master, lambda: master.connect(None, True)) as tick:
        disconnecting.start()
        # The disconnect holds the lifecycle lock and waits for the tick's
        # priority on the master's lock to end; the tick, let go on, asks for
        # the lifecycle lock.
        assert turn_watch.defers(disconnecting), "the disconnect did not wait for the tick"
        tick.release()
        disconnecting.join(BOUND)
    assert not disconnecting.is_alive(), "the disconnect did not end"
    assert [outcome.error for outcome in disconnected + [tick.outcome]] == [None, None]
    # The tick's connect came after the disconnect.
    assert master.connected()


def test_a_stream_tick_waiting_for_the_event_tick_gives_up_on_time(zm, connected, make_front, front):
    master = connected
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    gaveUp = threading.Event()
    front._logger = LineHook(front._logger, "PD stream callback error: Failed to get lock", gaveUp.set)
    master.streamProcessDataStart(1, None, 10, True, iodd=sensor.iodd)
    try:
        with HeldTick(master):
            # The stream's ticks wait at most a second for the master's lock,
            # which the event tick has first claim on while it is held.
            assert gaveUp.wait(BOUND), "the stream tick did not give up while the event tick held its priority"
    finally:
        table = master.streamProcessDataStop()
    assert table is not None and master.isStreamingActive() is None
