// The steps every disconnect has in common, for a whole master or for one
// device driver leaving its port: event checking, a running stream, and the
// port mode the caller's disconnect options ask for.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/master/streaming.hpp"

namespace zentrope::master {

namespace {

// The exception's first argument as text; an exception without arguments is
// named by its class.
py::str messageOf(const py::error_already_set& error) {
  py::object value = error.value();
  py::tuple args = value.attr(PYC_NAME("args"));
  if (args.empty()) return py::str(py::type::of(value).attr("__name__"));
  return py::str(args[0]);
}

}  // namespace

py::object frontLogger(Call& call, py::handle iodd) {
  py::object front = py::reinterpret_borrow<py::object>(iodd);
  if (!truthy(front)) front = call.global("Kolbrand").attr(PYC_NAME("CommonDriverManager")).attr(PYC_NAME("iodd"));
  // No front object at all: the line is skipped rather than failing a
  // disconnect halfway through.
  if (front.is_none()) return py::none();
  return front.attr(PYC_NAME("_logger"));
}

py::object _disconnectDefault(Call& call) {
  auto [self, ports, options, iodd, defMode] = call.args<5>();

  // A single port leaves the master's event checking to its other ports.
  // The whole master: from here on no other thread starts a timer of it
  // (event checking or a stream) until it connects again; the mark and the
  // timer's stop are one step under the lock.
  if (ports.is_none()) {
    MasterLock lock(call, threadLock(self));
    self.attr(PYC_NAME("_timersStopped")) = py::bool_(true);
    self.attr(PYC_NAME("_stopEventTimer"))();
  }

  if (truthy(self.attr(PYC_NAME("isStreamingActive"))(ports))) {
    if (py::object logger = frontLogger(call, iodd); !logger.is_none())
      logTo(logger, PYC_NAME("warning"), "%s: Disconnecting while streaming active. Stopping it.",
            self.attr(PYC_NAME("address")));
    try {
      self.attr(PYC_NAME("streamProcessDataStop"))(ports);
    } catch (py::error_already_set& error) {
      // Stopped by another thread between the look and the stop: ended all
      // the same.
      if (!streaming::stopFoundNoStream(call, error)) throw;
    }
  }

  if (!truthy(options)) return py::none();
  // options that are true but no dict fail here, and that failure is raised.
  py::object portMode = options.attr(PYC_NAME("get"))("disconnectPortMode", defMode);
  if (portMode.is_none()) return py::none();
  try {
    if (PyUnicode_Check(portMode.ptr()))
      portMode = call.global("IoddMasterDriver").attr(PYC_NAME("Mode")).attr(PYC_NAME("fromStr"))(portMode);
    self.attr(PYC_NAME("setPortModes"))(ports, portMode);
  } catch (py::error_already_set& error) {
    // A port that cannot be set does not stop the disconnect; an interrupt does.
    if (!error.matches(PyExc_Exception)) throw;
    if (py::object logger = frontLogger(call, iodd); !logger.is_none())
      logTo(logger, PYC_NAME("info"), "%s", messageOf(error));
  }
  return py::none();
}

}  // namespace zentrope::master
