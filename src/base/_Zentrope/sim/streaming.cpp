// The simulated master's streaming commands: its limits, the start and stop
// of a hardware-mode stream, and the generator timer that reads the streamed
// port at the sample time into the queue the generic stream timer drains.
#include "base/_Zentrope/sim/streaming.hpp"

#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {
namespace {

// The simulated hardware streams at 10 to 2550 ms in steps of 1 ms; timed
// reading goes down to 0.5 ms. The tuple's first item is what the check
// takes as the scale (1 = 10 // 10), the second as the minimum.
constexpr long kSpecScale = 10;
constexpr long kSpecLongest = 2550;
constexpr double kSpecShortestTimedMs = 0.5;

py::object startAnswer(long code, py::handle grantedMs) {
  return py::make_tuple(py::int_(code), py::reinterpret_borrow<py::object>(grantedMs));
}

// A generator runs until it is cancelled: one that ended itself after a
// failed reading leaves its place to the next stream, even when no stop
// command reached it.
bool generating(py::handle self) {
  py::object timer = self.attr(PYC_NAME("_pdStreamTimer"));
  if (!truthy(timer)) return false;
  py::object finished = pyclass::optionalAttr(timer, "finished");
  return !finished || !truthy(finished.attr(PYC_NAME("is_set"))());
}

}  // namespace

py::object getStreamingSpec(Call& call) {
  call.args<1>();
  return py::make_tuple(py::int_(10 / kSpecScale), py::int_(kSpecScale), py::int_(kSpecLongest),
                        py::float_(kSpecShortestTimedMs));
}

// (port, sampleTimeMs=100, timedSampling=None) -> (code, granted ms)
py::object streamProcessDataStartCmd(Call& call) {
  auto [self, port, sampleTimeMs, timedSampling] = call.args<4>();
  if (events::compare(sampleTimeMs, py::int_(0), Py_LE)) return startAnswer(1, py::int_(0));
  if (generating(self)) return startAnswer(2, py::int_(0));

  py::tuple spec = py::tuple(self.attr(PYC_NAME("getStreamingSpec"))());
  py::tuple checked = self.attr(PYC_NAME("_checkStreamSetup"))(sampleTimeMs, spec[0], spec[1], spec[2], spec[3],
                                                               timedSampling);
  py::object dt = checked[0];
  py::object granted = dt * checked[1];
  if (truthy(checked[2])) return startAnswer(-1, granted);

  py::object address = self.attr(PYC_NAME("address"));
  self.attr(PYC_NAME("_pdPort")) = port;
  self.attr(PYC_NAME("_pdStreamData")) = call.global("queue").attr(PYC_NAME("SimpleQueue"))();
  py::object name = py::str("StreamPD (Sim: ") + py::str(address) + py::str(" port ") + py::str(port) + py::str(")");
  py::object timer = call.global("Kolbrand").attr(PYC_NAME("RepeatTimer"))(
      name, dt / py::int_(1000), self.attr(PYC_NAME("_pdGenStreamTimerCallback")),
      master::frontLogger(call, py::none()));
  self.attr(PYC_NAME("_pdStreamTimer")) = timer;
  try {
    master::startDriverTimer(timer);
  } catch (py::error_already_set&) {
    self.attr(PYC_NAME("_pdStreamTimer")) = py::none();
    throw;
  }
  return startAnswer(0, granted);
}

// The generator's tick: one reading of the streamed port into the queue. A
// reading that fails ends the generator (logged once): no further samples
// come, while the stop command and the final drain still work.
py::object _pdGenStreamTimerCallback(Call& call) {
  auto [self] = call.args<1>();
  py::object port = self.attr(PYC_NAME("_pdPort"));
  // A tick that fired before the stop command has nothing to add.
  if (port.is_none()) return py::none();
  try {
    py::object pd = self.attr(PYC_NAME("readProcessData"))(port, py::none());
    self.attr(PYC_NAME("_pdStreamData")).attr(PYC_NAME("put"))(pd);
  } catch (py::error_already_set& error) {
    if (!events::isOrdinary(error)) throw;
    py::object timer = self.attr(PYC_NAME("_pdStreamTimer"));
    if (truthy(timer)) timer.attr(PYC_NAME("cancel"))();
    py::object logger = master::frontLogger(call, py::none());
    if (!logger.is_none())
      logTo(logger, PYC_NAME("error"), "PD stream generator stopped: %s port %s: %s%s", self.attr(PYC_NAME("address")),
            port, events::firstArgument(error), events::traceText(call, logger, error));
  }
  return py::none();
}

py::object _hasData(Call& call) {
  auto [self] = call.args<1>();
  py::object queue = self.attr(PYC_NAME("_pdStreamData"));
  const bool waiting = !queue.is_none() && !truthy(queue.attr(PYC_NAME("empty"))());
  return py::make_tuple(py::bool_(waiting), py::none());
}

// (data, finish) -> the oldest queued entry; the queue's own error when empty
py::object parseStreamProcessDataCmd(Call& call) {
  auto [self, data, finish] = call.args<3>();
  return self.attr(PYC_NAME("_pdStreamData")).attr(PYC_NAME("get_nowait"))();
}

py::object streamProcessDataStopCmd(Call& call) {
  auto [self] = call.args<1>();
  py::object timer = self.attr(PYC_NAME("_pdStreamTimer"));
  if (!truthy(timer)) return py::none();
  self.attr(PYC_NAME("_pdStreamData")).attr(PYC_NAME("put"))(py::none());
  timer.attr(PYC_NAME("cancel"))();
  self.attr(PYC_NAME("_pdStreamTimer")) = py::none();
  self.attr(PYC_NAME("_pdPort")) = py::none();
  return py::none();
}

}  // namespace zentrope::sim
