// One frame onto a master's serial line, within the port's write time-out as
// the line keeps it.
//
// pyserial judges a write by its clock, not by the line: once a write's time
// is up it fails with the write time-out at its next look at the clock, even
// when every byte went out before that, so a host that runs the writing
// thread late (a busy machine, a collection, a paused virtual machine) fails
// a request whose frame the master had whole. And its write without a
// time-out of its own (0) retries a full line with no clock at all. So a
// port whose write is pyserial's own is written here, on its descriptor, as
// that write would and with its settings untouched: the line takes what it
// has room for at once; only a line that takes nothing starts the wait,
// which runs without the interpreter's lock until the line has room, the
// port is closed, a signal's handler raises, or the port's write time-out
// (read as the wait begins) is up. Past that time, what the line still takes
// at once is written before anyone concludes it took nothing; a frame not
// whole by then fails with pyserial's own error and text.
#include "base/_Zentrope/transport/transport.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include <poll.h>
#include <unistd.h>

namespace zentrope::transport {
namespace {

// The pyserial port whose own write `write` is, bound; null for a write of
// any other port object's (a subclass's, a wrapper's), which writes as it
// does.
py::object pyserialOwner(const Call& call, py::handle write) {
  if (!PyMethod_Check(write.ptr())) return {};
  py::object posix = pyclass::optionalAttr(serialPackage(call), "serialposix");
  py::object serial = posix ? pyclass::optionalAttr(posix, "Serial") : py::object();
  py::object own = serial ? pyclass::optionalAttr(serial, "write") : py::object();
  if (!own || PyMethod_GET_FUNCTION(write.ptr()) != own.ptr()) return {};
  return py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(write.ptr()));
}

[[noreturn]] void raiseSerial(const Call& call, const char* cls, const std::string& message) {
  pyclass::raise(serialPackage(call).attr(cls), message);
}

// As pyserial's write reports an error of the line: "write failed: [Errno 5]
// Input/output error".
[[noreturn]] void raiseWriteFailed(const Call& call, int error) {
  py::object reason = py::handle(PyExc_OSError)(error, std::strerror(error));
  raiseSerial(call, "SerialException", "write failed: " + std::string(py::str(reason)));
}

// The port's descriptor as the port has it now. A port closed, before or
// during the write, has been taken from under the request, which fails as
// not connected, whatever a close on another thread has yet to set.
int descriptorOf(const Call& call, py::handle port) {
  py::object fd = port.attr(PYC_NAME("fd"));
  if (fd.is_none() || !pyclass::truthy(port.attr(PYC_NAME("is_open")))) raiseLineNotConnected(call);
  return fd.cast<int>();
}

// The write time-out the port's owner has set: None (or an infinite one)
// waits for the line as long as it takes, anything else is seconds.
std::optional<double> writeTimeout(py::handle port) {
  py::object value = port.attr(PYC_NAME("write_timeout"));
  if (value.is_none()) return std::nullopt;
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isinf(seconds) && seconds > 0) return std::nullopt;
  return std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
}

// Milliseconds of one poll: the time left, up to what poll takes at once.
int pollMilliseconds(double left) {
  const double ms = std::ceil(left * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Wait, without the interpreter's lock, until the line on `fd` has room
// (or reports an error, for the write to tell), or until `deadline` on the
// driver's clock (never, when unset), which read `now` last: false then. A
// signal's handler runs as it comes, and what it raises ends the wait. The
// port's pipe that its close shuts (pyserial's abort pipe of writes) is
// watched for that alone: a close on another thread ends the wait at once.
bool roomOnLine(const Call& call, py::handle port, int fd, std::optional<double> deadline, double now) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const double left = *deadline - now;
      if (left <= 0) return false;
      timeout = pollMilliseconds(left);
    }
    py::object abortPipe = pyclass::optionalAttr(port, "pipe_abort_write_r");
    pollfd watched[2] = {{fd, POLLOUT, 0}, {-1, 0, 0}};
    if (abortPipe && !abortPipe.is_none()) watched[1].fd = abortPipe.cast<int>();
    int ready = 0;
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      ready = ::poll(watched, 2, timeout);
      error = errno;
    }
    if (ready > 0) {
      if (watched[1].revents != 0 || (watched[0].revents & POLLNVAL) != 0) raiseLineNotConnected(call);
      return true;
    }
    if (ready < 0 && error != EINTR) raiseWriteFailed(call, error);
    if (ready < 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
    if (deadline) now = monotonicSeconds(call);
  }
}

}  // namespace

void writeSerialFrame(const Call& call, py::handle port, py::handle frame) {
  py::object write = port.attr(PYC_NAME("write"));
  py::object owner = pyserialOwner(call, write);
  if (!owner || !PyBytes_Check(frame.ptr())) {
    write(frame);
    return;
  }
  const std::string_view bytes(PyBytes_AS_STRING(frame.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(frame.ptr())));
  std::size_t sent = 0;
  bool waited = false;             // the line has refused bytes before
  std::optional<double> deadline;  // then: when the write time-out is up (unset: never)
  bool timeUp = false;
  while (sent < bytes.size()) {
    const int fd = descriptorOf(call, owner);
    ssize_t taken = 0;
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      taken = ::write(fd, bytes.data() + sent, bytes.size() - sent);
      error = errno;
    }
    if (taken > 0) {
      sent += static_cast<std::size_t>(taken);
      continue;
    }
    if (taken < 0 && error == EINTR) {
      if (PyErr_CheckSignals() < 0) throw py::error_already_set();
      continue;
    }
    if (taken < 0 && error != EAGAIN && error != EWOULDBLOCK) raiseWriteFailed(call, error);
    // The line takes nothing now.
    if (timeUp) raiseSerial(call, "SerialTimeoutException", "Write timeout");
    const double now = monotonicSeconds(call);
    if (!waited) {
      waited = true;
      if (const std::optional<double> timeout = writeTimeout(owner)) deadline = now + *timeout;
    }
    timeUp = !roomOnLine(call, owner, fd, deadline, now);
  }
}

}  // namespace zentrope::transport
