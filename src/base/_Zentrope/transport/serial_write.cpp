// One frame onto a master's serial line, within the port's write time-out as
// the line keeps it.
//
// pyserial judges a write by its clock, not by the line: once a write's time
// is up it fails with the write time-out at its next look at the clock, even
// when every byte went out before that. A host that runs the writing thread
// late (a busy machine, a collection, a paused virtual machine) would so fail
// a request whose frame the master had whole, and has perhaps answered
// already. Here the port writes without waiting, and only the wait for room
// on the line is bounded: the frame goes out as far as the line takes it; a
// line that takes nothing more until the time-out is up fails the write with
// pyserial's own error and text; and once the time is up, what the line
// still takes at once is written before anyone concludes it took nothing.
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>

#include <poll.h>

namespace zentrope::transport {
namespace {

// The port's write time-out in seconds when it is a bound of its own (a
// finite number above 0); 0 otherwise: None waits for ever and 0 not at all,
// as the port's owner asked.
double boundSeconds(py::handle value) {
  if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) return 0;
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

// The descriptor the port writes to; -1 for a port object without one.
int lineDescriptor(py::handle port) {
  py::object fileno = pyclass::optionalAttr(port, "fileno");
  if (!fileno) return -1;
  py::object fd = fileno();
  return PyLong_Check(fd.ptr()) ? fd.cast<int>() : -1;
}

// The port set to write without waiting while the frame goes out, and its
// write time-out (`usual`) put back after, whatever ends the write. Set in
// the field pyserial's write reads it from, `_write_timeout`: its property
// would reconfigure the line (`tcsetattr` and more) at each set, two
// reconfigurations a write, a quarter of the time of a read on a fast line,
// and the line's configuration has no part in a write's time-out.
class WritesWithoutWaiting {
 public:
  WritesWithoutWaiting(py::handle port, py::handle usual) : port_(port), usual_(usual) {
    port_.attr("_write_timeout") = py::int_(0);
  }
  ~WritesWithoutWaiting() {
    try {
      port_.attr("_write_timeout") = usual_;
    } catch (py::error_already_set&) {
      // A plain attribute of the port: nothing to fail but memory.
    }
  }
  WritesWithoutWaiting(const WritesWithoutWaiting&) = delete;
  WritesWithoutWaiting& operator=(const WritesWithoutWaiting&) = delete;

 private:
  py::handle port_;
  py::handle usual_;
};

// Whether the line on `fd` has room now: one system call, no wait.
bool roomNow(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return ::poll(&entry, 1, 0) != 0;  // an error is for the write to report
}

// Whether the line on `fd` takes bytes, waiting for room until `deadline`
// on `monotonicSeconds`; past it, a look that does not wait. The wait runs
// without the interpreter's lock and lets a signal's handler run, as a
// write of pyserial's would. A line in error counts as taking bytes: the
// write that follows reports the error.
bool lineTakesBytes(const Call& call, int fd, double deadline) {
  if (roomNow(fd)) return true;
  for (;;) {
    const double left = deadline - monotonicSeconds(call);
    if (left <= 0) return roomNow(fd);
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      ready = ::poll(&entry, 1, static_cast<int>(std::ceil(left * 1000.0)));
      error = errno;
    }
    if (ready > 0) return true;
    if (ready == 0) continue;
    if (error != EINTR) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

[[noreturn]] void raiseWriteTimeout(const Call& call) {
  pyclass::raise(serialPackage(call).attr("SerialTimeoutException"), "Write timeout");
}

std::size_t byteCount(py::handle data) {
  const Py_ssize_t size = PyObject_Length(data.ptr());
  if (size < 0) throw py::error_already_set();
  return static_cast<std::size_t>(size);
}

}  // namespace

void writeSerialFrame(const Call& call, py::handle port, py::handle frame) {
  // A port object that keeps no write time-out of pyserial's writes as it does.
  py::object usual = pyclass::optionalAttr(port, "_write_timeout");
  const double bound = usual ? boundSeconds(usual) : 0;
  const int fd = bound > 0 ? lineDescriptor(port) : -1;
  if (fd < 0) {
    port.attr(PYC_NAME("write"))(frame);
    return;
  }
  const double deadline = monotonicSeconds(call) + bound;
  const std::size_t size = byteCount(frame);
  std::size_t sent = 0;
  while (sent < size) {
    if (!lineTakesBytes(call, fd, deadline)) raiseWriteTimeout(call);
    py::object rest = sent == 0 ? py::reinterpret_borrow<py::object>(frame)
                                : py::object(frame[py::slice(static_cast<Py_ssize_t>(sent),
                                                             static_cast<Py_ssize_t>(size), 1)]);
    py::object taken;
    {
      const WritesWithoutWaiting writes(port, usual);
      taken = port.attr(PYC_NAME("write"))(rest);
    }
    // A port object that does not count what it wrote wrote it all.
    const std::size_t count = taken.is_none() ? size - sent : std::min(taken.cast<std::size_t>(), size - sent);
    // A line that says it has room and takes nothing is no line that takes
    // bytes: it is asked again until the time is up, not for ever.
    if (count == 0 && monotonicSeconds(call) >= deadline) raiseWriteTimeout(call);
    sent += count;
  }
}

}  // namespace zentrope::transport
