"""A TMG-IP line of the test's own, timed on a clock of the test's own.

The clock is a `peers.virtual_clock.VirtualClock` in place of the driver
module's `time`: it moves only when the driver waits (a receive on the line,
`sleep`), by the time that wait takes on the line, or when the test moves it. Every wait of the
driver's request path is on that clock, so what a row measures is the
driver's own accounting of its waits, whatever the host does meanwhile.

`ScriptedLine` takes the place of the base driver's socket: nothing goes on
the network. `answer(data)` says what comes back for each datagram the
driver sends, as (delay, datagram) or (delay, datagram, sender) items: each
arrives `delay` seconds after the send, from the address sent to unless
`sender` is given, from the masters' port. A receive takes what has arrived,
oldest first; one that may wait gets the next datagram to arrive within its
time-out, the clock moving to its arrival, or times out with the clock moved
by the whole time-out; one that may not wait (time-out 0) raises
BlockingIOError. `fileno()` is a descriptor that is readable exactly when a
datagram has arrived, as the driver polls the socket before a request.
`sent` keeps (time, datagram) of every send, `handed` every datagram a
receive returned, `timeouts` counts the receives that timed out.
"""
import errno
import heapq
import itertools
import socket

MASTER_PORT = 1999


class ScriptedLine:
    def __init__(self, real, clock, answer):
        self._real = real  # the driver's own socket: closed with the line
        self.clock = clock
        self._answer = answer
        self._timeout = real.gettimeout()
        self._arriving = []  # heap of (arrival, order, datagram, sender)
        self._order = itertools.count()
        self._flagRead, self._flagWrite = socket.socketpair()
        self._flagged = False
        self._closed = False
        self.sent = []
        self.handed = []
        self.timeouts = 0

    def sendto(self, data, address):
        data = bytes(data)
        self.sent.append((self.clock.now, data))
        for item in self._answer(data):
            delay, datagram = item[0], item[1]
            sender = item[2] if len(item) > 2 else address[0]
            heapq.heappush(self._arriving, (self.clock.now + delay, next(self._order), datagram, sender))
        return len(data)

    def _arrived(self):
        return bool(self._arriving) and self._arriving[0][0] <= self.clock.now

    def _hand(self, size):
        _, _, datagram, sender = heapq.heappop(self._arriving)
        self.handed.append(datagram)
        return datagram[:size], (sender, MASTER_PORT)

    def recvfrom(self, size):
        if self._arrived():
            return self._hand(size)
        if self._timeout == 0.0:
            raise BlockingIOError(errno.EAGAIN, "Resource temporarily unavailable")
        if self._arriving and (self._timeout is None or self._arriving[0][0] <= self.clock.now + self._timeout):
            self.clock.now = self._arriving[0][0]
            return self._hand(size)
        if self._timeout is None:
            raise AssertionError("a receive would wait for ever on a line that stays silent")
        self.clock.now += self._timeout
        self.timeouts += 1
        raise socket.timeout("timed out")

    def settimeout(self, value):
        self._timeout = None if value is None else float(value)

    def gettimeout(self):
        return self._timeout

    def fileno(self):
        if self._closed:
            return -1
        arrived = self._arrived()
        if arrived and not self._flagged:
            self._flagWrite.send(b"x")
        elif not arrived and self._flagged:
            self._flagRead.recv(1)
        self._flagged = arrived
        return self._flagRead.fileno()

    def close(self):
        self._closed = True
        self._real.close()
        self._flagRead.close()
        self._flagWrite.close()

    def __getattr__(self, name):
        return getattr(self._real, name)
