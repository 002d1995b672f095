"""Code of the application's that a master's event tick runs and that hands a
call on the tick's own master to another thread, then waits for it.

`HandOff(call, how, times)` is that code: `run()`, on the tick's thread
(named "tick", or an event timer's), runs `call()` on a worker as `how` (one
of `HOW`) says and waits for it, bounded, keeping its Outcome in
`outcomes`; on any other thread, or once it has done so `times` times, it
does nothing. `waitDone(seconds=None)` waits until it has, bounded (by
default one hand-off's bound for each hand-off asked). A worker that does
not answer within the bound is left to `finish()`, which waits for every
worker once the tick has ended. So a design in which the worker waits for
the tick fails the test instead of hanging it.
"""
import concurrent.futures
import threading

from peers.races import outcomeHere

HOW = ["a pool's result", "a join"]


def onTheTick():
    name = threading.current_thread().name
    return name == "tick" or name.startswith("EventTimer")


class HandOff:
    def __init__(self, call, how, times=None, bound=10):
        self.outcomes = []
        self._call = call
        self._how = how
        self._times = times
        self._bound = bound
        self._leftOver = []
        self._done = threading.Event()

    def run(self):
        if not onTheTick() or self._done.is_set():
            return
        self.outcomes.append(outcomeHere(self._handed))
        if len(self.outcomes) == self._times:
            self._done.set()

    def waitDone(self, seconds=None):
        return self._done.wait(self._bound * (self._times or 1) if seconds is None else seconds)

    def _handed(self):
        if self._how == "a pool's result":
            pool = concurrent.futures.ThreadPoolExecutor(1)
            self._leftOver.append(pool.shutdown)
            return pool.submit(self._call).result(self._bound)
        got = []
        worker = threading.Thread(target=lambda: got.append(self._call()), name="worker")
        worker.start()
        self._leftOver.append(worker.join)
        worker.join(self._bound)
        if worker.is_alive():
            raise TimeoutError("the worker did not answer")
        return got[0]

    def finish(self):
        for wait in self._leftOver:
            wait()
