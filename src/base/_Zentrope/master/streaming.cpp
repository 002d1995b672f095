// Process-data streaming of a master driver: the sample-time check, the
// stream's table and PD stream file, the start, the stream timer's tick, the
// collection of samples and the stop.
#include "base/_Zentrope/master/streaming.hpp"

#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace zentrope::streaming {
namespace {

using events::compare;
using events::isOrdinary;
using events::unpackPair;
using pyclass::checked;
using pyclass::truthy;

// Timed reading counts in tenths of a millisecond, up to one minute.
constexpr double kTimedScale = 0.1;
constexpr int kTimedLongestMs = 60000;
// A hardware stream's timer never ticks more often than this.
constexpr double kShortestHardwarePeriod = 0.2;
// A tick waits this long for the link, then tries again next period; a
// stop's own look at what has come waits as long.
constexpr double kTickLockTimeout = 1.0;
// The stop looks at the table at most this far apart.
constexpr double kLongestPollStep = 0.2;
// The first sample is awaited at least this long, or two sample times and a
// timer period when that is longer: the first sample of a slow stream cannot
// be there sooner.
constexpr double kShortestFirstSampleWait = 0.25;
// A stream that adds no row for this long, or for ten sample times when that
// is longer, has stalled: the stop gives up waiting for the rest.
constexpr double kShortestStallWait = 2.0;
constexpr double kStallSampleTimes = 10.0;
// How long a stop waits for the stream timer's thread to end once it has
// been cancelled; a tick in progress finishes its read first.
constexpr double kTimerJoinTimeout = 2.0;
// What one tick of a hardware stream may take: the samples its master can
// have sent in a few timer periods, and never less than kTickSampleFloor,
// for at most kTickLongest. A tick holds the link, which other masters may
// share; a master (or a sender posing as one) that streams faster than its
// sample time must neither keep it nor fill the table. What is left waits
// for the next tick.
constexpr double kTickSamplePeriods = 4.0;
constexpr double kTickSampleFloor = 16.0;
constexpr double kTickLongest = 0.5;
// The final read of a stop keeps at most this many ticks' worth of samples
// and ends at the stop's confirmation, at the latest after this long.
// Samples beyond the bound are read and dropped: the confirmation behind
// them must not be left for the next stream's start to take as its reply.
constexpr double kFinalReadTicks = 16.0;
constexpr double kFinalReadLongest = 2.0;

constexpr const char* kNotStarted = "Process data streaming not started. Please start first.";

[[noreturn]] void refuseVelumet(Call& call, py::handle message) {
  pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("VelumetException")), message);
}

// One line on the front object's logger; none while no front object is set.
template <typename... Args>
void logLine(py::handle logger, py::handle level, const char* format, Args&&... args) {
  if (logger.is_none()) return;
  logTo(logger, level, format, std::forward<Args>(args)...);
}

double toDouble(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

Py_ssize_t rowCount(py::handle table) {
  py::object rows = table.attr(PYC_NAME("rows"));
  const Py_ssize_t count = PyObject_Length(rows.ptr());
  if (count < 0) throw py::error_already_set();
  return count;
}

py::object percent(const char* format, py::handle args) {
  return checked(PyUnicode_Format(py::str(format).ptr(), args.ptr()));
}

// The timer period of a stream with sample time `dt` ms, in seconds:
// `dt / 1000` for timed reading, for hardware streaming half of that but
// never below 0.2 s (the master buffers the samples in between).
py::object timerPeriod(py::handle dt, bool timed) {
  py::object seconds = py::reinterpret_borrow<py::object>(dt) / py::int_(1000);
  if (timed) return seconds;
  py::object half = seconds / py::int_(2);
  return compare(half, py::float_(kShortestHardwarePeriod), Py_GT) ? half : py::float_(kShortestHardwarePeriod);
}

// The error a series of clean-up steps ends with, as a chain of Python
// `finally` blocks raises it: a later error replaces an earlier one, which
// becomes its `__context__`; an interrupt is never replaced by an ordinary
// error.
class Outcome {
 public:
  void keep(const py::error_already_set& error) {
    if (error_) {
      if (!isOrdinary(*error_) && isOrdinary(error)) return;
      PyObject* later = error.value().ptr();
      PyObject* context = PyException_GetContext(later);
      if (context == nullptr && later != error_->value().ptr())
        PyException_SetContext(later, pyclass::caughtException(*error_).release().ptr());
      Py_XDECREF(context);
    }
    error_.emplace(error);
  }
  bool failed() const { return error_.has_value(); }
  void rethrow() const {
    if (error_) throw *error_;
  }

 private:
  std::optional<py::error_already_set> error_;
};

// Run `step`, keeping its error in `outcome` instead of raising it.
template <typename Step>
bool attempt(Outcome& outcome, Step&& step) {
  try {
    step();
    return true;
  } catch (py::error_already_set& error) {
    outcome.keep(error);
    return false;
  }
}

void closeStreamFile(py::handle self, Outcome& outcome) {
  py::object file = self.attr(PYC_NAME("_pdFile"));
  if (truthy(file)) attempt(outcome, [&] { file.attr(PYC_NAME("close"))(); });
  self.attr(PYC_NAME("_pdFile")) = py::none();
  self.attr(PYC_NAME("_pdWriter")) = py::none();
}

// Cancel the stream timer, collect what a hardware stream still holds when
// `drain` allows it, and let go of the timer, the decoding front object and
// the file, whatever failed on the way.
void endStreamTimer(Call& call, py::handle self, bool drain) {
  py::object timer = self.attr(PYC_NAME("_pdTimer"));
  if (!truthy(timer)) return;
  Outcome outcome;
  attempt(outcome, [&] {
    timer.attr(PYC_NAME("cancel"))();
    if (drain && !truthy(self.attr(PYC_NAME("_pdTimedReading")))) self.attr(PYC_NAME("readStreamProcessData"))(true);
  });
  self.attr(PYC_NAME("_pdTimer")) = py::none();
  self.attr(PYC_NAME("_pdIodd")) = py::none();
  closeStreamFile(self, outcome);
  outcome.rethrow();
  logLine(master::frontLogger(call, py::none()), PYC_NAME("info"), "Stopped PD stream timer: %s (read %s values)",
          self.attr(PYC_NAME("address")), py::int_(rowCount(self.attr(PYC_NAME("_pdTable")))));
}

// Wait, bounded, for the cancelled stream timer's thread to end, so that a
// stop returns with no tick of its stream left running. A tick that fired
// before the cancel finds `_pdTimer` cleared and returns at once.
void joinTimer(Call& call, py::handle timer) {
  py::object threading = call.global("threading");
  if (!PyObject_IsInstance(timer.ptr(), threading.attr(PYC_NAME("Thread")).ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (timer.is(threading.attr(PYC_NAME("current_thread"))())) return;
  if (!truthy(timer.attr(PYC_NAME("is_alive"))())) return;
  timer.attr(PYC_NAME("join"))(kTimerJoinTimeout);
}

// The number of samples a stop waits for (0: none), from its two limits.
py::object samplesToAwait(py::handle sampleTimeMs, py::handle maxNumber, py::handle maxDurationSecs) {
  py::object zero = py::int_(0);
  py::object n = zero;
  if (compare(maxDurationSecs, zero, Py_GT)) {
    py::object millis = py::reinterpret_borrow<py::object>(maxDurationSecs) * py::int_(1000);
    n = checked(PyNumber_Long(checked(PyNumber_FloorDivide(millis.ptr(), sampleTimeMs.ptr())).ptr()));
    if (compare(n, py::int_(1), Py_LT)) n = py::int_(1);
  }
  if (compare(maxNumber, zero, Py_GT)) {
    if (compare(n, zero, Py_GT)) {
      if (compare(maxNumber, n, Py_LT)) n = py::reinterpret_borrow<py::object>(maxNumber);
    } else {
      n = py::reinterpret_borrow<py::object>(maxNumber);
    }
  }
  return n;
}

// The stop's own look at what the master has sent, once its first wait has
// found the table empty: a tick the host runs late has not stored it yet,
// and "No stream data found" is the answer for a master that sent nothing.
// It reads as a tick does, under the link with the tick's bound (a link it
// cannot have within that leaves the table as it is) and only while the
// stream is still that of timer `timer`. A read's error goes to `outcome`.
// -> whether the stream's sample decoder asked for its stop meanwhile: this
// stop ends the stream in any case, so the request is taken off the stream,
// and no later tick acts on it.
bool lookForSamples(Call& call, py::handle self, py::handle timer, Outcome& outcome) {
  master::MasterLock link(call, self.attr(PYC_NAME("_commThreadLock")),
                          pyclass::LockGuard::Timeout{kTickLockTimeout});
  if (!link.held() || !py::object(self.attr(PYC_NAME("_pdTimer"))).is(timer)) return false;
  attempt(outcome, [&] { self.attr(PYC_NAME("readStreamProcessData"))(); });
  py::object asked = pyclass::optionalAttr(self, "_pdStopAsked");
  if (!asked || !asked.is(timer)) return false;
  self.attr(PYC_NAME("_pdStopAsked")) = py::none();
  return true;
}

// Steps 2 to 7 of a stop: wait for the first sample, set the keep limit and
// wait until the table holds it. Both waits are bounded, and both end when
// the stream (its timer `timer`, its table `table`) was ended by another
// thread meanwhile: its table is then all there is. A stream whose decoder
// asked for its stop during the stop's look ends with the samples kept so
// far, without the keep limit of this stop.
void awaitSamples(Call& call, py::handle self, py::handle timer, py::handle table, py::handle maxNumber,
                  py::handle maxDurationSecs) {
  auto ours = [&] { return py::object(self.attr(PYC_NAME("_pdTimer"))).is(timer); };
  py::object sampleTimeMs = self.attr(PYC_NAME("_pdSampleTimeMs"));
  py::object n = samplesToAwait(sampleTimeMs, maxNumber, maxDurationSecs);
  const bool waiting = truthy(n);
  py::object clock = call.global("time");
  auto now = [&] { return toDouble(clock.attr(PYC_NAME("monotonic"))()); };
  auto sleep = [&](double seconds) { clock.attr(PYC_NAME("sleep"))(seconds); };

  const double t0 = now();
  const double sampleSecs = toDouble(sampleTimeMs) / 1000.0;
  const double step = std::min(toDouble(sampleTimeMs) / 500.0, kLongestPollStep);

  if (waiting) {
    const double period = toDouble(timerPeriod(sampleTimeMs, truthy(self.attr(PYC_NAME("_pdTimedReading")))));
    const double firstWait = std::max(kShortestFirstSampleWait, 2.0 * sampleSecs + period);
    while (rowCount(table) == 0 && ours()) {
      sleep(step);
      if (now() - t0 >= firstWait) break;
    }
    if (!ours()) return;
    if (rowCount(table) == 0) {
      // The refusal follows an error of the read as a `raise` in an
      // `except` block does (an interrupt stays the answer); the error of a
      // read that stored samples is the stop's answer all the same.
      Outcome outcome;
      const bool stopAsked = lookForSamples(call, self, timer, outcome);
      if (!stopAsked && ours() && rowCount(table) == 0)
        attempt(outcome, [&] { refuseVelumet(call, py::str("No stream data found")); });
      outcome.rethrow();
      if (stopAsked || !ours()) return;
    }
  }

  self.attr(PYC_NAME("_pdMaxNum")) = n;
  if (!waiting) return;

  const double stallWait = std::max(kShortestStallWait, kStallSampleTimes * sampleSecs);
  Py_ssize_t rows = rowCount(table);
  double lastRow = now();
  while (compare(py::int_(rows), n, Py_LT) && ours()) {
    sleep(step);
    const Py_ssize_t seen = rowCount(table);
    const double t = now();
    if (seen != rows) {
      rows = seen;
      lastRow = t;
    } else if (t - lastRow >= stallWait) {
      refuseVelumet(call, percent("Process data stream stalled: %s of %s samples recorded",
                                  py::make_tuple(py::int_(rows), n)));
    }
  }
}

// One stored sample: a file record when a file is open, and a table row.
struct SampleSink {
  py::handle master;  // borrowed: the read's caller holds it
  bool finishing = false;
  py::object iodd;
  py::object table;
  py::object addRow;
  py::object file;
  py::object writer;
  py::object timeFormat;
  py::object hexText;

  // -> whether the decoder asked for its stream's stop (the sample is
  // stored all the same: it is the stream's last)
  bool store(py::handle stamp, py::handle pd) const {
    py::object decoded;
    bool stopAsked = false;
    if (iodd.is_none()) {
      decoded = py::reinterpret_borrow<py::object>(pd);
    } else {
      master::SampleDecoding decoding(master, finishing);
      decoded = iodd.attr(PYC_NAME("_parseProcessDataIn"))(pd);
      stopAsked = decoding.stopAsked();
    }
    const bool record = !iodd.is_none() && PyDict_Check(decoded.ptr());
    py::list row;
    row.append(stamp);
    if (record) {
      // A dict's values appended to a new list: no Python code runs in the body.
      for (py::handle value : decoded.attr(PYC_NAME("values"))()) row.append(value);
    } else {
      row.append(decoded);
    }
    if (truthy(file)) {
      py::list fields;
      fields.append(stamp.attr(PYC_NAME("strftime"))(timeFormat));
      if (iodd.is_none()) {
        fields.append(hexText(pd, " "));
      } else {
        // `row` is this call's own list, and appending runs no Python code.
        const Py_ssize_t cells = PyList_GET_SIZE(row.ptr());
        for (Py_ssize_t i = 1; i < cells; ++i) fields.append(py::handle(PyList_GET_ITEM(row.ptr(), i)));
      }
      writer.attr(PYC_NAME("writerow"))(fields);
    }
    addRow(row);
    return stopAsked;
  }
};

// A started stream's clean-up when the rest of its start fails: nothing of
// it may stay behind, neither the master's streaming, nor suspended event
// checking, nor a timer, nor an open file.
struct StartRollback {
  bool eventsSuspended = false;
  bool hardwareStreaming = false;
  bool timerSet = false;

  void run(py::handle self, Outcome& outcome) const {
    if (timerSet) {
      attempt(outcome, [&] { self.attr(PYC_NAME("_pdTimer")).attr(PYC_NAME("cancel"))(); });
      self.attr(PYC_NAME("_pdTimer")) = py::none();
      self.attr(PYC_NAME("_pdIodd")) = py::none();
    }
    if (hardwareStreaming) attempt(outcome, [&] { self.attr(PYC_NAME("streamProcessDataStopCmd"))(); });
    if (eventsSuspended) attempt(outcome, [&] { self.attr(PYC_NAME("enableEventChecking"))(); });
    closeStreamFile(self, outcome);
  }
};

// The link's lock where it is not the state lock: a master on a shared
// transport (one socket for several masters) must hold it for the exchanges
// of a stream's start and stop, which go out with noLock. Where the two are
// one lock, the caller holds it already.
bool separateLinkLock(py::handle self) {
  return !self.attr(PYC_NAME("_commThreadLock")).is(self.attr(PYC_NAME("_threadLock")));
}

py::object streamHeaders(Call& call, py::handle iodd) {
  py::list headers;
  headers.append(py::str("time"));
  if (!truthy(iodd)) {
    headers.append(py::str("PD (hex)"));
    return headers;
  }
  py::object selection = iodd.attr(PYC_NAME("getProcessDataSelection"))();
  if (!truthy(selection)) {
    iodd.attr(PYC_NAME("selectProcessData"))();
    selection = iodd.attr(PYC_NAME("getProcessDataSelection"))();
  }
  py::object definition = iodd.attr(PYC_NAME("_getProcessDataInfoEx"))(selection, "in");
  if (!truthy(definition)) refuseVelumet(call, py::str("No process data in definition available"));
  py::object type = definition[py::str("type")];
  auto header = [&](py::handle name, py::handle itemType) {
    return py::str(name) + py::str(" (") + py::str(itemType) + py::str(")");
  };
  if (type.equal(py::str("RecordT"))) {
    for (py::handle entry : snapshot(definition[py::str("record")].attr(PYC_NAME("items"))())) {
      auto [name, item] = unpackPair(entry);
      headers.append(header(name, item[py::str("type")]));
    }
  } else {
    headers.append(header(definition[py::str("name")], type));
  }
  return headers;
}

}  // namespace

// (port=None): the stream timer itself (None) while no stream runs
py::object isStreamingActive(Call& call) {
  auto [self, port] = call.args<2>();
  py::object timer = self.attr(PYC_NAME("_pdTimer"));
  if (!truthy(timer)) return timer;
  if (port.is_none()) return py::bool_(true);
  return py::bool_(port.equal(self.attr(PYC_NAME("_pdPort"))));
}

// (sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None)
//   -> (dt, scale, timedReading)
py::object _checkStreamSetup(Call& call) {
  auto [self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling] = call.args<7>();
  bool timed;
  if (timedSampling.is_none()) {
    timed = compare(sampleTimeMs, maxDt * scale, Py_GT) ||
            (compare(minDtTimedMs, sampleTimeMs, Py_LE) && compare(sampleTimeMs, minDt * scale, Py_LT));
  } else {
    timed = timedSampling.equal(py::bool_(true));
  }
  if (timed) {
    scale = py::float_(kTimedScale);
    minDt = minDtTimedMs / scale;
    maxDt = py::int_(kTimedLongestMs) / scale;
  }
  py::object dt = checked(PyNumber_Long((sampleTimeMs / scale).ptr()));
  auto refuseLimit = [&](const char* which, py::handle limit) {
    py::object text = py::str(which) + py::str(py::reinterpret_borrow<py::object>(limit) * scale) + py::str(" ms, hw=") +
                      py::str(py::bool_(!timed)) + py::str("): ") + py::str(self.attr(PYC_NAME("address")));
    master::refuse(call, text);
  };
  if (compare(dt, minDt, Py_LT)) refuseLimit("Too low sample time (min. is ", minDt);
  if (compare(dt, maxDt, Py_GT)) refuseLimit("Too high sample time (max. is ", maxDt);
  return py::make_tuple(dt, scale, py::bool_(timed));
}

// (filename, iodd, format, append=False); the caller holds `_threadLock`
py::object _preparePdStream(Call& call) {
  auto [self, filename, iodd, format, append] = call.args<5>();
  if (truthy(self.attr(PYC_NAME("_pdTimer")))) refuseVelumet(call, py::str("Process data streaming already running"));
  py::object headers = streamHeaders(call, iodd);
  self.attr(PYC_NAME("_pdTable")) = call.global("Kolbrand").attr(PYC_NAME("ProcessDataStreamTable"))(headers);

  if (truthy(filename)) {
    // The driver owns the file of its last stream: a new one replaces it.
    Outcome outcome;
    closeStreamFile(self, outcome);
    outcome.rethrow();
    const bool appending = truthy(append);
    py::dict options;
    options["encoding"] = py::str("utf-8");
    options["newline"] = py::str("");
    py::object file = call.global("open")(filename, appending ? "a" : "w", **options);
    try {
      py::dict dialect;
      dialect["dialect"] = py::str("excel-tab");
      py::object writer = call.global("csv").attr(PYC_NAME("writer"))(file, **dialect);
      if (!appending) writer.attr(PYC_NAME("writerow"))(headers);
      self.attr(PYC_NAME("_pdFile")) = file;
      self.attr(PYC_NAME("_pdWriter")) = writer;
    } catch (py::error_already_set& error) {
      Outcome closing;
      closing.keep(error);
      attempt(closing, [&] { file.attr(PYC_NAME("close"))(); });
      closing.rethrow();
    }
  }
  self.attr(PYC_NAME("_pdTimeFormat")) = format;
  return py::none();
}

// (port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None,
//  format='', append=False) -> None
py::object streamProcessDataStart(Call& call) {
  auto [self, port, filename, sampleTimeMs, timedSampling, iodd, format, append] = call.args<8>();
  if (compare(sampleTimeMs, py::int_(0), Py_LE)) pyclass::raiseBuiltin(PyExc_ValueError, "Sample time should be > 0");
  // A port the master does not have would stream nothing, or another port.
  master::requirePort(call, self, port);
  self.attr(PYC_NAME("_checkRefreshConnection"))();

  master::MasterLock lock(call, master::threadLock(self));
  // A disconnect has stopped the master's timers: no stream until it
  // connects again.
  master::refuseStoppedTimers(call, self);
  self.attr(PYC_NAME("_preparePdStream"))(filename, iodd, format, append);

  py::object logger = master::frontLogger(call, py::none());
  py::object datetime = call.global("datetime");
  StartRollback rollback;
  try {
    self.attr(PYC_NAME("disableEventChecking"))();
    rollback.eventsSuspended = true;

    self.attr(PYC_NAME("_pdStartTime")) = datetime.attr(PYC_NAME("datetime")).attr(PYC_NAME("now"))();
    py::object answer;
    {
      master::MasterLock link(call, self.attr(PYC_NAME("_commThreadLock")), separateLinkLock(self));
      answer = self.attr(PYC_NAME("streamProcessDataStartCmd"))(port, sampleTimeMs, timedSampling);
    }
    auto [code, dt] = unpackPair(answer);
    if (compare(code, py::int_(0), Py_GT))
      master::refuse(call, percent("Failed to start process data stream: code 0x%X", py::make_tuple(code)));
    const bool timed = compare(code, py::int_(0), Py_LT);
    rollback.hardwareStreaming = !timed;
    if (dt.not_equal(sampleTimeMs))
      logLine(logger, PYC_NAME("warning"), "Stream process data sample time set to %s ms (requested: %s ms)", dt,
              sampleTimeMs);
    self.attr(PYC_NAME("_pdSampleTimeMs")) = dt;
    py::dict span;
    span["milliseconds"] = dt;
    py::object delta = datetime.attr(PYC_NAME("timedelta"))(**span);
    self.attr(PYC_NAME("_pdDelta")) = delta;
    py::object started = self.attr(PYC_NAME("_pdStartTime"));
    self.attr(PYC_NAME("_pdStartTime")) = started + delta;

    if (truthy(self.attr(PYC_NAME("_pdTimer")))) master::refuse(call, py::str("Stream timer already running"));

    self.attr(PYC_NAME("_pdTimedReading")) = py::bool_(timed);
    py::object period = timerPeriod(dt, timed);
    self.attr(PYC_NAME("_pdMaxNum")) = py::int_(0);
    self.attr(PYC_NAME("_pdIodd")) = iodd;
    self.attr(PYC_NAME("_pdPort")) = port;
    py::object address = self.attr(PYC_NAME("address"));
    logLine(logger, PYC_NAME("info"), "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)", address,
            period, dt, py::bool_(!timed));
    py::object name =
        py::str("StreamTimer (") + py::str(self.attr(PYC_NAME("driverName"))()) + py::str(": ") + py::str(address) +
        py::str(" port ") + py::str(port) + py::str(")");
    py::object timer = call.global("Kolbrand").attr(PYC_NAME("RepeatTimer"))(
        name, period, self.attr(PYC_NAME("_pdStreamTimerCallback")), logger);
    self.attr(PYC_NAME("_pdTimer")) = timer;
    rollback.timerSet = true;
    master::startDriverTimer(timer);
  } catch (py::error_already_set& error) {
    Outcome outcome;
    outcome.keep(error);
    rollback.run(self, outcome);
    outcome.rethrow();
  }
  return py::none();
}

namespace {

// The end of the stream of timer `timer` once its samples are in: the
// master's streaming, the timer and the file, and event checking is
// resumed; then the timer's thread is waited for (unless it is this one).
// Nothing is done when another thread ended that stream first.
void endStream(Call& call, py::handle self, py::handle timer, Outcome& outcome) {
  attempt(outcome, [&] {
    master::MasterLock lock(call, master::threadLock(self));
    if (!py::object(self.attr(PYC_NAME("_pdTimer"))).is(timer)) return;
    // The stop telegram and the last reading pass up to its confirmation
    // form one exchange on the link.
    master::MasterLock link(call, self.attr(PYC_NAME("_commThreadLock")), separateLinkLock(self));
    bool commandTaken = true;
    if (!truthy(self.attr(PYC_NAME("_pdTimedReading"))))
      commandTaken = attempt(outcome, [&] { self.attr(PYC_NAME("streamProcessDataStopCmd"))(); });
    // A master that did not take the stop command sends no end of stream:
    // there is nothing to drain up to.
    attempt(outcome, [&] {
      if (commandTaken) {
        self.attr(PYC_NAME("_stopPdStreamTimer"))();
      } else {
        endStreamTimer(call, self, false);
      }
    });
    attempt(outcome, [&] { self.attr(PYC_NAME("enableEventChecking"))(); });
  });
  attempt(outcome, [&] { joinTimer(call, timer); });
}

// A stop that the stream's own sample decoder asks for. The stream cannot
// end under the decoder (the read holds the link, and the stop's exchange
// needs it), so it ends right after the sample: that sample is the last one
// kept, the tick reads no further one and, once it has let go of the link,
// ends the stream as a stop from another thread does, without waiting for
// samples (limits given to such a stop are not waited for). The answer is
// the stream's table, whose last row the sample will be. From within the
// final read of a stop, that stop is already ending the stream.
py::object stopAskedByDecoder(py::handle self, master::SampleDecoding& decoding) {
  py::object table = self.attr(PYC_NAME("_pdTable"));
  py::object timer = self.attr(PYC_NAME("_pdTimer"));
  if (decoding.finishing() || !truthy(timer)) return table;
  py::object keep = py::int_(rowCount(table) + 1);
  py::object kept = self.attr(PYC_NAME("_pdMaxNum"));
  if (kept.equal(py::int_(0)) || compare(keep, kept, Py_LT)) self.attr(PYC_NAME("_pdMaxNum")) = keep;
  self.attr(PYC_NAME("_pdStopAsked")) = timer;
  decoding.askStop();
  return table;
}

}  // namespace

// One tick of the stream timer. Never raises an ordinary exception: a tick
// that cannot collect logs why and the next one tries again.
py::object _pdStreamTimerCallback(Call& call) {
  auto [self] = call.args<1>();
  py::object logger = master::frontLogger(call, py::none());
  try {
    master::MasterLock lock(call, self.attr(PYC_NAME("_commThreadLock")),
                            pyclass::LockGuard::Timeout{kTickLockTimeout});
    // A tick that fired before its stream was stopped has nothing left to
    // collect: the table went to the stop's caller, the file is closed.
    if (self.attr(PYC_NAME("_pdTimer")).is_none()) return py::none();
    if (!lock.held()) master::refuse(call, py::str("Failed to get lock"));
    py::object count = self.attr(PYC_NAME("readStreamProcessData"))();
    lock.release();
    logLine(logger, PYC_NAME("debugPeriodic"), "PD stream callback triggered: %s (%s processed)",
            self.attr(PYC_NAME("address")), count);
    // The stop the stream's sample decoder asked for, now that the link is
    // free.
    py::object asked = pyclass::optionalAttr(self, "_pdStopAsked");
    if (asked && !asked.is_none()) {
      self.attr(PYC_NAME("_pdStopAsked")) = py::none();
      Outcome outcome;
      endStream(call, self, asked, outcome);
      outcome.rethrow();
    }
  } catch (py::error_already_set& error) {
    if (!isOrdinary(error)) throw;
    if (logger.is_none()) return py::none();
    logTo(logger, PYC_NAME("error"), "PD stream callback error: %s%s", events::firstArgument(error),
          events::traceText(call, logger, error));
  }
  return py::none();
}

namespace {

// The most samples one tick of a hardware stream takes.
double tickSampleBound(py::handle self) {
  const double sampleSecs = toDouble(self.attr(PYC_NAME("_pdSampleTimeMs"))) / 1000.0;
  const double period = toDouble(timerPeriod(self.attr(PYC_NAME("_pdSampleTimeMs")), false));
  if (!(sampleSecs > 0)) return kTickSampleFloor;
  return std::max(kTickSampleFloor, std::ceil(kTickSamplePeriods * period / sampleSecs));
}

}  // namespace

// (finish=False) -> the number of samples stored; the caller holds the lock
py::object readStreamProcessData(Call& call) {
  auto [self, finish] = call.args<2>();
  py::object stamp = self.attr(PYC_NAME("_pdStartTime"));
  py::object delta = self.attr(PYC_NAME("_pdDelta"));
  py::object maxNum = self.attr(PYC_NAME("_pdMaxNum"));
  const bool limited = maxNum.not_equal(py::int_(0));
  const bool timed = truthy(self.attr(PYC_NAME("_pdTimedReading")));
  const bool finishing = truthy(finish);
  py::object now = call.global("datetime").attr(PYC_NAME("datetime")).attr(PYC_NAME("now"));
  py::object clock = call.global("time").attr(PYC_NAME("monotonic"));
  const double endAt = toDouble(clock()) + (finishing ? kFinalReadLongest : kTickLongest);
  const double sampleBound = timed ? 0 : tickSampleBound(self) * (finishing ? kFinalReadTicks : 1.0);

  SampleSink sink;
  sink.master = self;
  sink.finishing = finishing;
  sink.iodd = self.attr(PYC_NAME("_pdIodd"));
  sink.table = self.attr(PYC_NAME("_pdTable"));
  sink.addRow = sink.table.attr(PYC_NAME("add_row"));
  sink.file = self.attr(PYC_NAME("_pdFile"));
  if (truthy(sink.file)) {
    sink.writer = self.attr(PYC_NAME("_pdWriter"));
    sink.timeFormat = self.attr(PYC_NAME("_pdTimeFormat"));
    if (sink.iodd.is_none()) sink.hexText = call.global("Kolbrand").attr(PYC_NAME("toHexDelim"));
  }

  Py_ssize_t count = 0;
  double taken = 0;
  long dropped = 0;
  for (;;) {
    py::object pd;
    if (timed) {
      stamp = now();
      py::object port = self.attr(PYC_NAME("_pdPort"));
      pd = self.attr(PYC_NAME("readProcessData"))(port, self.attr(PYC_NAME("_getStat"))(port), true);
    } else {
      auto [available, data] = unpackPair(self.attr(PYC_NAME("_hasData"))());
      if (!truthy(available) && !finishing) break;
      pd = self.attr(PYC_NAME("parseStreamProcessDataCmd"))(data, finish);
      if (pd.is_none()) break;
    }
    if (!timed && taken >= sampleBound) {
      // Only the final read gets here: beyond its bound a sample is dropped.
      ++dropped;
    } else if (!limited || compare(py::int_(rowCount(sink.table)), maxNum, Py_LT)) {
      // Beyond the keep limit a sample is taken from the master and dropped.
      const bool stopAsked = sink.store(stamp, pd);
      stamp = stamp + delta;
      ++count;
      // The rest is left to the stop, which drops it.
      if (stopAsked) break;
    }
    if (timed) break;
    ++taken;
    if (!finishing && taken >= sampleBound) break;
    if (toDouble(clock()) >= endAt) {
      if (finishing)
        logLine(master::frontLogger(call, py::none()), PYC_NAME("warning"),
                "PD stream of %s still sending after its stop: last read ended after %s samples",
                self.attr(PYC_NAME("address")), py::int_(static_cast<long>(taken)));
      break;
    }
  }
  if (dropped)
    logLine(master::frontLogger(call, py::none()), PYC_NAME("warning"),
            "PD stream of %s still sending after its stop: %s samples beyond the last read's %s dropped",
            self.attr(PYC_NAME("address")), py::int_(dropped), py::int_(static_cast<long>(taken) - dropped));
  self.attr(PYC_NAME("_pdStartTime")) = now();
  return py::int_(count);
}

// () -> None; the caller holds `_threadLock`
py::object _stopPdStreamTimer(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("_checkLock"))();
  endStreamTimer(call, self, true);
  return py::none();
}

// (port=None, maxNumber=0, maxDurationSecs=0) -> the stream table
//
// The stop hands out the table of the stream it ended: the stream (its
// timer) and its table are taken together at the start, so neither a
// stream of another port started once this one has ended nor anything else
// of another thread can put another table in its place. A stream that
// another thread stopped while this stop waited is not stopped twice (no
// second stop command, no second resume of event checking); its table is
// the answer.
py::object streamProcessDataStop(Call& call) {
  auto [self, port, maxNumber, maxDurationSecs] = call.args<4>();
  // A master streams one port at most: the port only names it.
  (void)port;
  if (master::SampleDecoding* decoding = master::SampleDecoding::current(); decoding && decoding->decodes(self))
    return stopAskedByDecoder(self, *decoding);
  // The stop would wait for the lock this thread's caller holds.
  master::refuseWhileHoldingLockOf(call, self);
  // The table read between two looks that find the same timer is that
  // stream's: a start replaces the table only while no timer is set, and
  // each start makes a new timer. Taken without the lock, so the stop does
  // not wait for a tick in progress.
  py::object timer = self.attr(PYC_NAME("_pdTimer"));
  py::object table;
  for (;;) {
    table = self.attr(PYC_NAME("_pdTable"));
    py::object again = self.attr(PYC_NAME("_pdTimer"));
    if (again.is(timer)) break;
    timer = again;
  }
  if (!truthy(timer)) refuseVelumet(call, py::str(kNotStarted));

  Outcome outcome;
  attempt(outcome, [&] { awaitSamples(call, self, timer, table, maxNumber, maxDurationSecs); });

  // Whatever the waits ended with, the stream ends.
  endStream(call, self, timer, outcome);
  outcome.rethrow();
  return table;
}

bool stopFoundNoStream(Call& call, const py::error_already_set& error) {
  py::object value = error.value();
  if (!py::type::of(value).is(call.global("Kolbrand").attr(PYC_NAME("VelumetException")))) return false;
  py::tuple args = value.attr(PYC_NAME("args"));
  return args.size() == 1 && py::object(args[0]).equal(py::str(kNotStarted));
}

}  // namespace zentrope::streaming
