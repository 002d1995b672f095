"""A serial line whose every byte comes at a time of the test's choosing, on
a clock of the test's own.

The clock is a `peers.virtual_clock.VirtualClock` in place of the driver
module's `time`: it moves only when a read of the line waits, when the driver
sleeps, or when the test moves it. So a time the driver computes (a
request's deadline, a frame's allowance) meets the line's script exactly, on
any machine.

`ScriptedLine` stands in for the master's open port. What comes on it is
scheduled: `answers(number, payload)` gives, for the `number`-th write (from
1) and the request text it carried, the list of (seconds after the write,
bytes) to come; `arrive(data, after=0)` schedules bytes from the test. A read
behaves as pyserial's does: it returns once it has its count of bytes or its
`timeout` has passed (at once for 0), and time passes while it waits. A host
that runs the reading thread late is `lateReads`: {(write number, read
number after that write, from 1): seconds}; that read returns what it had at
its time, and the clock moves on by the seconds given before the driver sees
it. Everything the driver does not use of a port (close, is_open, ...) is the
real port's, so the fixtures close it as ever.
"""
import json

from peers.ifm_usb import frame


def silent(number, payload):
    return []


class ScriptedLine:
    def __init__(self, port, clock, answers=silent):
        self._port = port
        self._clock = clock
        self._answers = answers
        self.timeout = port.timeout
        self._due = []  # (time, order, bytes) not yet on the line
        self._order = 0
        self._buffer = bytearray()
        self.writes = []
        self._reads = 0
        self.lateReads = {}
        self.returned = {}  # (write number, read number): the time it returned

    def __getattr__(self, name):
        return getattr(self._port, name)

    # --- the script ---------------------------------------------------------

    def arrive(self, data, after=0.0):
        """`data` comes on the line `after` seconds from now."""
        self._order += 1
        self._due.append((self._clock.now + after, self._order, bytes(data)))
        self._due.sort()

    def _take(self):
        while self._due and self._due[0][0] <= self._clock.now:
            self._buffer += self._due.pop(0)[2]

    # --- the port -----------------------------------------------------------

    @property
    def in_waiting(self):
        self._take()
        return len(self._buffer)

    def read(self, size=1):
        self._reads += 1
        if self.timeout is None:
            raise AssertionError("a read without a time-out")
        until = self._clock.now + self.timeout
        self._take()
        while len(self._buffer) < size and self._due and self._due[0][0] <= until:
            self._clock.now = max(self._clock.now, self._due[0][0])
            self._take()
        if len(self._buffer) < size:
            self._clock.now = max(self._clock.now, until)
        data = bytes(self._buffer[:size])
        del self._buffer[:size]
        which = (len(self.writes), self._reads)
        self._clock.advance(self.lateReads.get(which, 0.0))
        self.returned[which] = self._clock.now
        return data

    def write(self, data):
        self.writes.append(bytes(data))
        self._reads = 0
        for after, chunk in self._answers(len(self.writes), bytes(data[12:]).decode("ascii")):
            self.arrive(chunk, after)
        return len(data)

    def reset_input_buffer(self):
        self._take()
        self._buffer.clear()

    def reset_output_buffer(self):
        pass


def reply(request, value):
    """The frame of a reply to the request text `request`, echoing its "adr"
    and "cid", with the value `value`."""
    asked = json.loads(request)
    return frame(json.dumps({"cid": asked["cid"], "adr": asked["adr"], "code": 200,
                             "data": {"value": value}}).encode())

