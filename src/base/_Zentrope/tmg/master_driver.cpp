// TmgMasterDriver's own state and its first protocol operations: the
// constructor's options, device parameter access by ISDU index and subindex,
// and the detection of the number of ports.
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/framework/framework.hpp"

#include <optional>

namespace zentrope::tmg {
namespace {

// `int(options.get(key, default))`, raised to `floor` when below it.
py::object intOption(py::handle options, const char* key, long fallback, long floor) {
  // The fallback applies only when the key is absent; a present None goes on to the conversion
  // below.
  py::object value = py::reinterpret_borrow<py::object>(options).attr(PYC_NAME("get"))(key, fallback);
  // Conversion as `int()` does it, so a numeric string such as "3" is accepted too.
  py::object number = pyclass::checked(PyNumber_Long(value.ptr()));
  // Raised to the floor, not refused: connectRetries 0 becomes 1.
  if (number < py::int_(floor)) return py::int_(floor);
  return number;
}

// The probe of port count detection: the application-specific tag, which
// every device has and a missing port refuses with one of two codes.
constexpr long kProbeIndex = 24;
constexpr long kProbeLimit = 17;  // ports 0 to 16

// The two codes with which a missing port refuses the probe.
bool isMissingPortCode(py::handle code) { return code.equal(py::int_(1024)) || code.equal(py::int_(4)); }

}  // namespace

py::object masterInit(Call& call) {
  auto [self, baseDrv, address, options, connect, numPorts] = call.args<6>();
  // None is replaced by an empty dict, and that dict is what CommonMasterDriver receives.
  framework::requireOptions(options);
  py::object opts = options.is_none() ? py::object(py::dict()) : options;
  // Both options are set before the base constructor runs, so they already exist while it does.
  self.attr(PYC_NAME("_retries")) = intOption(opts, "connectRetries", 5, 1);
  self.attr(PYC_NAME("_checkDevSetPortRepeats")) = intOption(opts, "checkDevSetPortRepeats", 21, 0);
  call.global(PYC_NAME("CommonMasterDriver"))
      .attr(PYC_NAME("__init__"))(self, baseDrv, address, opts, connect, numPorts);
  return py::none();
}

py::object read(Call& call) {
  auto [self, port, index, subIdx, stat, iodd, noLock] = call.args<7>();
  Bytes request;
  try {
    request = isduReadRequest(fieldValue(port, "port", 0, 0xFF), fieldValue(index, "index", 0, 0xFFFF),
                              fieldValue(subIdx, "subIdx", 0, 0xFF));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  // Without a stat argument, the port's own status from _getStat is charged.
  py::object charged = pyclass::truthy(stat) ? stat : self.attr(PYC_NAME("_getStat"))(port);
  // The request goes out as hex text, expecting reply code 09; retPort and noLock are passed as
  // keywords.
  py::object triple = callKeywords<3, 3>(self.attr(PYC_NAME("_processTMG")),
                                         {requestText(request), charged, PYC_NAME("09")},
                                         {PYC_NAME("iodd"), PYC_NAME("retPort"), PYC_NAME("noLock")},
                                         {iodd, py::handle(Py_True), noLock});
  // The reply's port is not compared with the request's: the master answers
  // one request at a time on its link.
  py::object payload = triple[py::int_(0)];
  std::size_t offset = 0;
  {
    ByteView view(payload);
    try {
      // Finds where the value begins in the reply payload; a reply it cannot read becomes the
      // driver's reply error.
      offset = isduReadValueOffset(view.span());
    } catch (const codec::Error& error) {
      raiseReplyError(call, error);
    }
  }
  return sliceFrom(payload, offset);
}

py::object write(Call& call) {
  auto [self, port, index, subIdx, data, stat, iodd] = call.args<7>();
  // Values longer than 255 bytes fail with "Parameter length exceeded" before any request is
  // built.
  const Bytes value = dataBytes(call, data, 0xFF, "Parameter length exceeded");
  Bytes request;
  try {
    request = isduWriteRequest(fieldValue(port, "port", 0, 0xFF), fieldValue(index, "index", 0, 0xFFFF),
                               fieldValue(subIdx, "subIdx", 0, 0xFF), value);
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  py::object charged = pyclass::truthy(stat) ? stat : self.attr(PYC_NAME("_getStat"))(port);
  // Write requests expect reply code 08; the reply itself is discarded, so failures surface only
  // as exceptions from _processTMG.
  callKeywords<3, 1>(self.attr(PYC_NAME("_processTMG")), {requestText(request), charged, PYC_NAME("08")},
                     {PYC_NAME("iodd")}, {iodd});
  return py::int_(0);
}

py::object getNumPorts(Call& call) {
  auto [self, options] = call.args<2>();
  py::object kolbrand = call.global(PYC_NAME("Kolbrand"));
  py::object ioLinkError = kolbrand.attr(PYC_NAME("IOLinkException"));
  py::object socketTimeout = call.global(PYC_NAME("socket")).attr(PYC_NAME("timeout"));
  py::object address = self.attr(PYC_NAME("address"));
  py::object retriesValue = self.attr(PYC_NAME("_retries"));
  const long retries = retriesValue.cast<long>();

  py::list codes;
  // One slot per probed port records the IO-Link code it refused with, and stays 0 otherwise; the
  // list is quoted in the warning below.
  for (long p = 0; p < kProbeLimit; ++p) codes.append(py::int_(0));
  std::optional<long> missing;
  // Probing stops at the first missing port, whose number is the port count: if ports 0 to 3
  // answer and 4 refuses, the result is 4.
  for (long p = 0; p < kProbeLimit && !missing; ++p) {
    for (long retry = 0; retry < retries; ++retry) {
      try {
        // Any reply, even an IO-Link error for an empty port, ends the retries for that port.
        self.attr(PYC_NAME("read"))(p, kProbeIndex);
        break;  // the port exists, whatever it answered
      } catch (py::error_already_set& error) {
        if (error.matches(ioLinkError)) {
          py::object code = error.value().attr(PYC_NAME("code"));
          codes[static_cast<std::size_t>(p)] = code;
          // Any other IO-Link error (a port without a device) is a port.
          if (isMissingPortCode(code)) missing = p;
          break;
        }
        // Only socket timeouts are retried; every other exception propagates unchanged.
        if (!error.matches(socketTimeout)) throw;
        // With _retries 5, the fifth timeout on the same port raises and names the current
        // setting.
        if (retry >= retries - 1) {
          raiseDriverException(call, py::str(py::str("Timeout occured in ") + py::str(address) +
                                             py::str(". Please increase connectRetries parameter (actual: ") +
                                             py::str(retriesValue) + py::str(")")));
        }
      }
    }
  }
  // When all 17 probes answer, the port count already set is kept.
  py::object result = missing ? py::object(py::int_(*missing)) : py::object(self.attr(PYC_NAME("numPorts")));

  py::object logger = frontLogger(call);
  if (!logger.is_none()) logTo(logger, PYC_NAME("debug"), "%s: %s ports detected", address, result);

  auto isUsb = [&] { return self.attr(PYC_NAME("driverName"))().equal(py::str("TMG-USB")); };
  // A result of 0 means port 0 itself refused: this raises when the options ask for "exception",
  // else falls back to 2 ports for TMG-USB and 16 for any other driver.
  if (result.equal(py::int_(0))) {
    // Only a non-empty dict can ask for the exception; any other options always take the warning
    // path.
    const bool optionsGiven = PyDict_Check(options.ptr()) && pyclass::truthy(options);
    if (optionsGiven && options.attr(PYC_NAME("get"))("portDetectionFailure", "warning").equal(py::str("exception"))) {
      pyclass::raise(kolbrand.attr(PYC_NAME("MasterMalfunctionException")), self);
    }
    result = py::int_(isUsb() ? 2 : 16);
    py::object info = self.attr(PYC_NAME("_masterInfo"));
    py::str master("");
    if (PyDict_Check(info.ptr()) && pyclass::truthy(info)) {
      // .get: a master info without these keys still gets its warning.
      master = py::str(py::str(info.attr(PYC_NAME("get"))("Product Name")) + py::str(", fw ") +
                       py::str(info.attr(PYC_NAME("get"))("Firmware Version")));
    }
    if (!logger.is_none()) {
      logTo(logger, PYC_NAME("warning"),
            "Failed to detect number of ports. Either a master firmware not supporting port number detection or "
            "master is malfunctioning. In case of a malfunction (function failure), please restart the master. "
            "Otherwise please report Master: %s (codes: %s). Setting ports to default number: %s.",
            master, py::str(codes), result);
    }
  }
  // An unchanged count leaves the existing per-port state as it is.
  if (result.equal(self.attr(PYC_NAME("numPorts")))) return py::none();

  // A 2-port USB master marks port 1 as its digital I/O port.
  if (result.equal(py::int_(2)) && isUsb()) {
    py::list dio;
    dio.append(py::int_(1));
    self.attr(PYC_NAME("_dioPorts")) = dio;
  }
  self.attr(PYC_NAME("numPorts")) = result;
  const long count = result.cast<long>();
  // Each per-port list is rebuilt at the new length with the same default in every slot, so any
  // earlier per-port state is dropped.
  auto filled = [count](py::object item) {
    py::list list;
    for (long i = 0; i < count; ++i) list.append(item);
    return list;
  };
  self.attr(PYC_NAME("_portsActivated")) = filled(py::bool_(false));
  self.attr(PYC_NAME("_portModes")) = filled(py::none());
  self.attr(PYC_NAME("_status")) = filled(py::int_(0));
  self.attr(PYC_NAME("_inspLevels")) = filled(py::none());
  return py::none();
}

}  // namespace zentrope::tmg
