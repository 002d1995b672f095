"""Event callbacks, collection sizes, event collections and the eventOrder
queue of a master driver."""
import pytest

from tarvix.base import Kolbrand


def no_port(port, address="ev-1"):
    """The refusal of a port the master does not have."""
    return pytest.raises(Kolbrand.DriverException, match=r"^Master %s has no port %s\.$" % (address, port))


def tick_events(master, *ports):
    """Queue one event per port and let one tick collect them; the driver
    event tuples in order."""
    events = [master.push(port) for port in ports]
    master._eventTimerCallback()
    return events


# --- callbacks ---------------------------------------------------------------------


def test_port_callbacks_are_set_cleared_and_independent_of_the_master_wide_one(event_master):
    master = event_master()
    f, g = (lambda *a: None), (lambda *a: None)
    assert [master.getEventCallback(p) for p in range(4)] == [None] * 4
    master.setEventCallback(1, f, "front")
    assert master.getEventCallback(1) is f
    assert master._eventCallbacks == [None, (f, "front"), None, None]
    assert master.getEventCallback() is None
    master.setEventCallback(None, g)
    assert (master.getEventCallback(), master.getEventCallback(1)) == (g, f)
    master.setEventCallback(1, None)
    assert master.getEventCallback(1) is None
    assert master._eventCallbacks == [None] * 4
    assert master.getEventCallback() is g


def test_port_callback_that_is_not_callable_is_refused(event_master):
    master = event_master()
    with pytest.raises(TypeError, match="^Not a callable$"):
        master.setEventCallback(0, 5)
    assert master._eventCallbacks is None
    master.setEventCallback(None, 5)
    assert master._eventCallback == (5, None)


@pytest.mark.parametrize("port", [4, -1, 100])
def test_port_callback_outside_the_ports_is_refused(event_master, port):
    master = event_master()
    with no_port(port):
        master.setEventCallback(port, print)
    assert master._eventCallbacks is None
    master.setEventCallback(0, print)
    with no_port(port):
        master.setEventCallback(port, print)
    with no_port(port):
        master.getEventCallback(port)
    assert master._eventCallbacks == [(print, None), None, None, None]


def test_port_callback_before_the_ports_are_known_can_be_set_later(event_master):
    master = event_master(numPorts=0)
    with no_port(0):
        master.setEventCallback(0, print)
    assert master._eventCallbacks is None
    master.numPorts = 2
    master.setEventCallback(0, print)
    assert master._eventCallbacks == [(print, None), None]


def test_per_port_lists_follow_the_number_of_ports(event_master):
    master = event_master()
    master.setEventCallback(3, print)
    master.setEventCollectionSize(0, 5)
    master.numPorts = 6
    assert master.getEventCallback(5) is None
    assert master.getEventCollectionSize(5) == 10  # the size most ports have
    master.setEventCallback(5, len)
    assert master._eventCallbacks == [None, None, None, (print, None), None, (len, None)]
    master.numPorts = 2
    assert master.getEventCollectionSize() == [5, 10]
    with no_port(3):
        master.getEventCallback(3)
    assert master._eventCallbacks == [None, None]


def test_size_list_from_the_options_waits_for_the_ports(event_master):
    master = event_master(options={"eventCollectionSize": [3, 3, 5]}, numPorts=0)
    assert master.getEventCollectionSize() == [3, 3, 5]
    master.numPorts = 4
    assert master.getEventCollectionSize() == [3, 3, 5, 3]


def test_collections_of_removed_ports_go_with_their_order_entries(event_master):
    master = event_master()
    first, _, third = tick_events(master, 0, 3, 0)
    master.numPorts = 2
    assert master.getEventCollection() == [(0, first), (0, third)]
    assert list(master.eventCollectionOrder) == [0, 0]
    assert len(master._eventCollections) == 2


# --- sizes -------------------------------------------------------------------------


def test_sizes_are_common_until_one_port_differs(event_master):
    master = event_master()
    assert master.getEventCollectionSize() == 10
    assert [master.getEventCollectionSize(p) for p in range(4)] == [10] * 4
    master.setEventCollectionSize(2, 10)
    assert master._eventCollectionSizes == 10
    master.setEventCollectionSize(2, "3")
    assert [master.getEventCollectionSize(p) for p in range(4)] == [10, 10, 3, 10]
    assert master.getEventCollectionSize() == [10, 10, 3, 10]
    master.setEventCollectionSize(None, 7.9)
    assert master.getEventCollectionSize() == 7
    assert master.getEventCollectionSize(2) == 7


@pytest.mark.parametrize("size, error", [(-1, ValueError), ("many", ValueError), (None, TypeError),
                                         ([1, 2], TypeError)])
def test_bad_size_is_refused_and_changes_nothing(event_master, size, error):
    master = event_master()
    with pytest.raises(error):
        master.setEventCollectionSize(1, size)
    with pytest.raises(error):
        master.setEventCollectionSize(None, size)
    assert master._eventCollectionSizes == 10


def test_size_of_a_port_outside_the_ports_is_refused(event_master):
    master = event_master()
    for port in (4, -1):
        with no_port(port):
            master.setEventCollectionSize(port, 2)
        with no_port(port):
            master.getEventCollectionSize(port)
    assert master._eventCollectionSizes == 10


# Six events arrive on ports 0, 1, 0, 0, 0, 0 (arrival indexes 0 to 5);
# port 0 holds events 0, 2, 3, 4, 5 and port 1 event 1, the order queue
# 0, 1, 0, 0, 0, 0. A smaller size keeps a port's newest events and drops the
# first occurrences of the port from the order queue, one per dropped event.
# `kept` gives positions in each port's collection, `merged` the all-ports
# collection as (port, arrival index), `order` the order queue afterwards.
@pytest.mark.parametrize("port, size, kept, merged, order", [
    (0, 2, {0: [3, 4], 1: [0]}, [(1, 1), (0, 4), (0, 5)], [1, 0, 0]),
    (0, 0, {0: [], 1: [0]}, [(1, 1)], [1]),
    (0, 9, {0: [0, 1, 2, 3, 4], 1: [0]}, [(0, 0), (1, 1), (0, 2), (0, 3), (0, 4), (0, 5)], [0, 1, 0, 0, 0, 0]),
    (None, 1, {0: [4], 1: [0]}, [(1, 1), (0, 5)], [1, 0]),
])
def test_a_smaller_size_cuts_collections_to_their_newest_events(event_master, port, size, kept, merged, order):
    master = event_master()
    events = tick_events(master, 0, 1, 0, 0, 0, 0)
    by_port = {0: [events[i] for i in (0, 2, 3, 4, 5)], 1: [events[1]]}
    master.setEventCollectionSize(port, size)
    for p, indexes in kept.items():
        assert master.getEventCollection(p) == [by_port[p][i] for i in indexes]
    assert master.getEventCollection() == [(p, events[i]) for p, i in merged]
    assert list(master.eventCollectionOrder) == order


# --- collections -------------------------------------------------------------------


def test_collections_keep_the_arrival_order_over_all_ports(event_master):
    master = event_master()
    assert master.getEventCollection() == [] and master.getEventCollection(1) == []
    first, second, third = tick_events(master, 1, 0, 1)
    assert master.getEventCollection() == [(1, first), (0, second), (1, third)]
    assert master.getEventCollection(1) == [first, third]
    assert master._eventCollections[2] is None and master.getEventCollection(2) == []


def test_first_collected_event_makes_a_list_per_port(event_master):
    master = event_master()
    (event,) = tick_events(master, 2)
    assert master._eventCollections == [None, None, [event], None]


def test_full_collection_drops_its_oldest_event(event_master):
    master = event_master()
    master.setEventCollectionSize(1, 2)
    a, b, c = tick_events(master, 1, 1, 1)
    assert master.getEventCollection(1) == [b, c]
    assert list(master.eventCollectionOrder) == [1, 1]


def test_sizes_per_port_decide_what_each_port_keeps(event_master):
    master = event_master()
    master.setEventCollectionSize(0, 1)
    first, second, third = tick_events(master, 0, 1, 0)
    assert master.getEventCollection(0) == [third]
    assert list(master.eventCollectionOrder) == [1, 0]


def test_port_collection_is_the_live_list_and_clearing_empties_it(event_master):
    master = event_master()
    tick_events(master, 1, 0, 1)
    live = master.getEventCollection(1)
    (later,) = tick_events(master, 1)
    assert live[-1] == later
    master.clearEventCollection(1)
    assert live == [] and master.getEventCollection(1) is live
    assert list(master.eventCollectionOrder) == [0]
    master.clearEventCollection(3)
    assert list(master.eventCollectionOrder) == [0]
    master.clearEventCollection()
    assert master.getEventCollection() == [] and master._eventCollections is None
    assert list(master.eventCollectionOrder) == []


@pytest.mark.parametrize("call", ["getEventCollection", "clearEventCollection"])
def test_collection_of_a_port_outside_the_ports_is_refused(event_master, call):
    master = event_master()
    for port in (4, -1, 7):
        with no_port(port):  # with no collections yet as well
            getattr(master, call)(port)
    tick_events(master, 0)
    for port in (4, -1):
        with no_port(port):
            getattr(master, call)(port)
    assert len(master.getEventCollection(0)) == 1


# --- eventOrder --------------------------------------------------------------------


def test_event_order_queue(event_master):
    master = event_master()
    for port in (1, 2, 1):
        assert master._addEventOrder(port) is None
    assert master._removeEventOrder(1) == 1
    assert list(master.eventOrder) == [2, 1]
    assert master._removeEventOrder() == 2
    with pytest.raises(ValueError):
        master._removeEventOrder(3)
    assert master._removeEventOrder() == 1
    with pytest.raises(IndexError):
        master._removeEventOrder()
