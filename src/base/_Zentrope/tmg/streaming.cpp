// Process-data streaming of TmgMasterDriver: the streaming limits of TMG
// masters, the start of the master's own streaming with its fallback to
// timed sampling, and the decoding of stream telegrams into samples. The
// generic master driver runs the stream; the transports fill the stream
// buffer.
#include "base/_Zentrope/tmg/stream_telegram.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

bool isTmgIp(const Call& call, py::handle self) {
  const int result = PyObject_IsInstance(self.ptr(), call.global(PYC_NAME("TmgIpMasterDriver")).ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `a, b, ... = value` for a result the driver hands itself: the items of any
// sequence, with the interpreter's error when the count differs.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  py::object items = pyclass::checked(PySequence_Tuple(value.ptr()));
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr()));
  if (count != N) {
    pyclass::raiseBuiltin(PyExc_ValueError, count > N ? "too many values to unpack (expected " + std::to_string(N) + ")"
                                                      : "not enough values to unpack (expected " + std::to_string(N) +
                                                            ", got " + std::to_string(count) + ")");
  }
  std::array<py::object, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = items[py::int_(i)];
  return out;
}

py::object times(py::handle a, py::handle b) { return pyclass::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

[[noreturn]] void failedReading(const Call& call, ByteSpan telegram) {
  raiseDriverException(call, py::str("Failed reading stream data: " + ds::hexText(telegram, " ")));
}

}  // namespace

py::object getStreamingSpec(Call& call) {
  auto [self] = call.args<1>();
  const bool isWindows = call.global(PYC_NAME("platform")).attr(PYC_NAME("system"))().equal(py::str("Windows"));
  if (isTmgIp(call, self)) return py::make_tuple(50 / 10, 10, 255, isWindows ? 50.0 : 10.0);
  return py::make_tuple(10 / 1, 1, 255, isWindows ? 50.0 : 0.5);
}

// A master that refuses the start falls back to timed sampling when the
// caller left the choice open; with the choice made, its code goes back to
// the caller, which reports it.
py::object streamProcessDataStartCmd(Call& call) {
  auto [self, port, sampleTimeMs, timedSampling] = call.args<4>();
  auto [minDt, scale, maxDt, minDtTimedMs] = unpack<4>(self.attr(PYC_NAME("getStreamingSpec"))());
  py::object checkSetup = self.attr(PYC_NAME("_checkStreamSetup"));
  auto [dt, usedScale, timed] = unpack<3>(checkSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling));
  self.attr(PYC_NAME("clearStreamBuffer"))();
  if (pyclass::truthy(timed)) return py::make_tuple(-1, times(dt, usedScale));

  std::string request;
  try {
    request = stream::startRequestText(fieldValue(port, "port", 0, 0xFF), fieldValue(dt, "dt", 0, 0xFF));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object reply = self.attr(PYC_NAME("_processTMG"))(py::str(request), stat, py::arg("retPort") = true,
                                                        py::arg("noLock") = true);
  py::object payload = reply[py::int_(0)];
  std::optional<stream::StartReply> answer;
  {
    ByteView view(payload);
    answer = stream::decodeStartReply(view.span());
  }
  if (!answer) {
    // Nothing after the port byte: rebuild the telegram the master sent
    // for the message.
    const auto code = static_cast<std::uint8_t>(fieldValue(reply[py::int_(1)], "code", 0, 0xFF));
    const auto replyPort = static_cast<std::uint8_t>(fieldValue(reply[py::int_(2)], "port", 0, 0xFF));
    failedReading(call, telegram(code, replyPort));
  }

  if (timedSampling.is_none() && answer->code != 0) {
    auto [timedDt, timedScale, unused] =
        unpack<3>(checkSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, true));
    (void)unused;
    py::object logger = frontLogger(call);
    if (!logger.is_none()) {
      logTo(logger, PYC_NAME("info"), "%s: PD streaming failed, switch to timed sampling",
            self.attr(PYC_NAME("address")));
    }
    return py::make_tuple(-1, times(timedDt, timedScale));
  }
  if (answer->dt) dt = py::int_(*answer->dt);
  return py::make_tuple(answer->code, times(dt, usedScale));
}

// `data` None or empty takes the oldest queued stream telegram, or waits on
// the link for the next one when none is queued.
py::object parseStreamProcessDataCmd(Call& call) {
  auto [self, data, finish] = call.args<3>();
  py::object telegramObj = data;
  bool given = !data.is_none();
  if (given) {
    const Py_ssize_t length = PyObject_Length(data.ptr());
    if (length < 0) throw py::error_already_set();
    given = length > 0;
  }
  if (!given) {
    py::object buffer = self.attr(PYC_NAME("getStreamBuffer"))();
    if (pyclass::truthy(buffer.attr(PYC_NAME("empty"))())) {
      py::object stat = self.attr(PYC_NAME("_getStat"))(self.attr(PYC_NAME("_pdPort")));
      telegramObj = self.attr(PYC_NAME("_recvTMG"))(stat, py::arg("readStream") = true);
    } else {
      telegramObj = buffer.attr(PYC_NAME("get_nowait"))();
    }
  }
  const bool ip = isTmgIp(call, self);

  bool stopConfirmation = false;
  if (pyclass::truthy(finish)) {
    ByteView view(telegramObj);
    stopConfirmation = stream::isStopConfirmation(view.span());
  }
  py::object checkReply = self.attr(PYC_NAME("_processTMGmsg"));
  if (stopConfirmation) {
    checkReply(telegramObj, ip ? 0x1E : 0x1F, true);
    return py::none();
  }

  py::object checked = checkReply(telegramObj, kStreamCode, true);
  py::object payload = checked[py::int_(0)];
  py::object port = checked[py::int_(2)];
  std::optional<stream::ValueRange> value;
  if (!payload.is_none() && !port.is_none()) {
    ByteView view(payload);
    value = stream::streamValue(view.span(), ip ? stream::Layout::Ip : stream::Layout::Usb);
  }
  if (!value) {
    ByteView view(telegramObj);
    failedReading(call, view.span());
  }
  py::object sample = ip ? payload
                         : pyclass::checked(PySequence_GetSlice(payload.ptr(), static_cast<Py_ssize_t>(value->begin),
                                                                static_cast<Py_ssize_t>(value->end)));
  return self.attr(PYC_NAME("_processPdIn"))(sample, port, "0A");
}

}  // namespace zentrope::tmg
