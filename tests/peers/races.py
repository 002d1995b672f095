"""Races staged deterministically, for tests.

`failureOfRequestClosedUnder(drv, request, close)` runs `request()` in a
thread, holds it inside the driver's receive step (`_recvTMG`, which the
driver calls through the object) until `close()` has run on this thread, and
returns what the request raised, or None. Every wait is on an event with a
bound; nothing depends on how threads are scheduled.
"""

import threading


def failureOfRequestClosedUnder(drv, request, close, bound=10):
    receiving, closed = threading.Event(), threading.Event()
    real = drv._recvTMG

    def recv(*args, **kwargs):
        receiving.set()
        closed.wait(bound)
        return real(*args, **kwargs)

    vars(drv)["_recvTMG"] = recv
    outcome = []

    def run():
        try:
            request()
        except Exception as error:  # noqa: BLE001 - the failure is what the caller looks at
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        assert receiving.wait(bound), "the request never reached its receive step"
        close()
    finally:
        closed.set()
        thread.join(bound)
        del vars(drv)["_recvTMG"]
    assert not thread.is_alive(), "the request did not end after the close"
    assert len(outcome) <= 1
    return outcome[0] if outcome else None
