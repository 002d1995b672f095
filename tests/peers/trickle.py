"""An HTTP peer that answers as slowly as it may: one byte at a time, each
within any sensible time-out of a single read, so that only a bound on the
whole request ends the client's wait.

`trickle_answer(write, phase, stop)` writes such an answer through `write`
(a socket's `sendall`, a handler's `wfile.write`):

- phase "headers": the status line, then one byte of a header line every
  `interval` seconds, the headers never ending;
- phase "body": whole headers declaring a body of `length` bytes, then one
  byte of the body every `interval` seconds.

It returns after `seconds`, when `stop` is set, or when the client hangs up.
Test code only.
"""

INTERVAL = 0.2
SECONDS = 10.0


def trickle_answer(write, phase, stop, interval=INTERVAL, seconds=SECONDS, length=100000, extra_headers=b""):
    if phase == "headers":
        head, slow = b"HTTP/1.1 200 OK\r\n", b"X-Slow: " + b"y" * length
    elif phase == "body":
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (length, extra_headers)
        slow = b"x" * length
    else:
        raise ValueError(phase)
    try:
        write(head)
        for index in range(min(len(slow), int(seconds / interval))):
            if stop.wait(interval):
                return
            write(slow[index:index + 1])
    except OSError:
        pass  # the client hung up
