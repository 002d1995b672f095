"""A simulated master's lock under the user's code. The event tick's
callbacks and failure lines read from their own master among busy threads,
and the tick and the other threads go on. Code of the user's that the driver
runs (event callbacks, log handlers on lines logged under the master's lock
and outside it, a stream's sample decoder, a device's write check) calling
its own master or another, with other threads busy on both: each call goes
through, or is refused naming it, within a bound, and the rest goes on.

Every lock the driver module makes gives up a wait that would never end
(`boundDriverWaits`): a hang fails the test instead of hanging the suite."""
import pytest

from peers.busy import TickUse, usesAmongReaders
from peers.races import boundDriverWaits

USES = 40


def fileEvent(zm, port=1):
    z = zm.Zentrope
    return lambda master: master.triggerEvent(port, 0x4000, z.EventType.WARNING, z.EventMode.SINGLE_SHOT,
                                              z.EventSource.DEVICE)


@pytest.fixture
def file_front(zm, front, tmp_path):
    """The registered front object, its logger writing every line to a file,
    as an application's log does."""
    path = tmp_path / "driver.log"

    class Logger(zm.Kolbrand.Logger):
        def log(self, lvl, head, msg, *args):
            with open(path, "a") as log:
                log.write("%s %s\n" % (head, msg % args if args else msg))

    front._logger = Logger(9)
    return front


@pytest.mark.parametrize("readers", [2, 4])
@pytest.mark.parametrize("where", TickUse.WHERE)
def test_the_event_ticks_user_code_reading_from_its_own_master_among_readers_goes_through(zm, sim, file_front,
                                                                                           monkeypatch, where,
                                                                                           readers):
    front = file_front
    boundDriverWaits(zm, monkeypatch)
    master = sim({"eventCheckPeriod": 0.1}).getSimMasterDrivers("sim")
    master.connect()
    tick = TickUse(master, front, lambda: master.getEventCollectionSize(1), where)
    event = fileEvent(zm)
    outcomes = usesAmongReaders(lambda: master.getEventCollection(1), lambda i: event(master), tick, readers, USES)
    assert [(outcome.error, outcome.value) for outcome in outcomes] == [(None, 10)] * USES
