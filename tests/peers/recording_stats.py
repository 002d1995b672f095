"""Statistics doubles that keep what the drivers add, for tests that check it."""


class Samples:
    """One statistic: every value added is kept in `values`."""

    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


class RecordingStats:
    """A statistics object (truthy, as the drivers test it) with the
    statistics that the ifm request paths feed."""

    def __init__(self):
        self.receiveDuration = Samples()
        self.receiveRepeats = Samples()
        self.drvConnectDuration = Samples()

    def __bool__(self):
        return True
