"""Good reads per second against a master that loses replies at random, next
to the same reads with no reply lost, measured in one run: blocks of reads
with and without losses take turns, so that whatever else the machine does
falls on both alike. A read that returns another request's value stops the
run: it is a fault, not a figure.
"""
import random
import time

from timing import load

# One reply in LOSS is lost.
LOSS = 20
GOAL = 30.0  # good reads per second with losses, at a 0.1 s time-out


def lossyTmgModel(lossy, port, params, **options):
    """A TMG master model (tests/peers/tmg_master.py) that loses the reply of
    a parameter read with a seeded generator while `lossy.value` is set, so
    each run loses the same ones; `params` are the ISDU values of the device
    on `port`, `options` go to the model. Made in the master's process."""
    from peers.tmg_master import ISDU_READ, TmgDevice, TmgMasterModel

    class LossyModel(TmgMasterModel):
        def __init__(self):
            super().__init__(**options)
            self.random = random.Random(LOSS)

        def handle(self, request):
            replies = super().handle(request)
            if lossy.value and len(request) > 3 and request[3] == ISDU_READ and self.random.randrange(LOSS) == 0:
                return []
            return replies

    model = LossyModel()
    model.plug(port, TmgDevice(params=params))
    return model


def measure(read, expected, setLoss, blocks=6, perBlock=200):
    """`read(i)`: the i-th read (two indexes of one port in turn, say): its
    value, or None when it timed out; `expected(i)` its value; `setLoss(on)`
    turns the master's losses on or off. Returns {True: (good, seconds),
    False: (good, seconds)} summed over the blocks."""
    totals = {True: [0, 0.0], False: [0, 0.0]}
    for block in range(2 * blocks):
        lossy = block % 2 == 0
        setLoss(lossy)
        good = 0
        start = time.perf_counter()
        for i in range(perBlock):
            value = read(i)
            if value is None:
                continue
            if value != expected(i):
                raise RuntimeError("read %d returned %r, not its own value %r" % (i, value, expected(i)))
            good += 1
        totals[lossy][0] += good
        totals[lossy][1] += time.perf_counter() - start
    setLoss(False)
    return {lossy: tuple(figures) for lossy, figures in totals.items()}


def report(title, totals, setting):
    """Print the two rates, their ratio and whether the goal is met."""
    lossyRate = totals[True][0] / totals[True][1]
    cleanRate = totals[False][0] / totals[False][1]
    print(title)
    print("  " + load())
    print("  %s" % setting)
    print("  %-40s %10.1f good reads/s" % ("no reply lost", cleanRate))
    print("  %-40s %10.1f good reads/s" % ("one reply in %d lost at random" % LOSS, lossyRate))
    print("  ratio lossy/clean %.4f" % (lossyRate / cleanRate))
    print("  goal (at least %.0f good reads/s with losses) %s" % (GOAL, "met" if lossyRate >= GOAL else "NOT met"))
