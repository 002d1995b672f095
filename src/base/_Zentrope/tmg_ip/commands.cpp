// The commands of TMG-IP masters: factory reset, and setting and reading the
// master's real-time clock. Each goes straight to the base driver's request
// path under the socket lock, without the master's connection refresh.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/tmg_ip/telegrams.hpp"

namespace zentrope::tmg::ip {
namespace {

py::object epoch(const Call& call) { return call.global(PYC_NAME("datetime")).attr(PYC_NAME("datetime"))(1970, 1, 1); }

// The word is compared with the configured one (option
// "factoryResetPassword") through their digests: exact equality of the
// texts, and the word appears in no message and no log line.
bool passwordMatches(py::handle master, py::handle password) {
  if (!PyUnicode_Check(password.ptr())) return false;
  py::object digest =
      py::module_::import("hashlib").attr("sha256")(py::reinterpret_borrow<py::object>(password).attr("encode")(
                                                        "utf-8", "surrogatepass")).attr("digest")();
  return pyclass::truthy(
      py::module_::import("hmac").attr("compare_digest")(digest, master.attr(PYC_NAME("_factoryResetDigest"))));
}

// The MAC address of the master: the web-server masters' master info gives
// it; for the others it comes from the master's discovery record.
py::object masterMac(py::handle master) {
  py::object info = master.attr(PYC_NAME("_masterInfo"));
  if (PyDict_Check(info.ptr()) && info.contains("MAC Address")) return info[py::str("MAC Address")];
  return master.attr(PYC_NAME("getIoddMasterBridge"))().attr(PYC_NAME("mac"));
}

}  // namespace

py::object factoryReset(Call& call) {
  auto [self, password] = call.args<2>();
  py::object master = self.attr(PYC_NAME("_master"));
  if (!passwordMatches(master, password)) raiseDriverException(call, py::str("Invalid factory reset password."));
  py::object mac = masterMac(master);
  Bytes request;
  try {
    if (!PyUnicode_Check(mac.ptr())) throw codec::Error(codec::Error::Kind::Malformed, "Invalid MAC address for factory reset");
    request = factoryResetTelegram(py::str(mac).cast<std::string>());
  } catch (const codec::Error& error) {
    raiseDriverException(call, py::str(std::string(error.what()) + ": " + py::repr(mac).cast<std::string>()));
  }
  py::object stat = master.attr(PYC_NAME("_getStat"))(-1);
  master.attr(PYC_NAME("baseDrv"))
      .attr(PYC_NAME("_sendTMG"))(master.attr(PYC_NAME("address")),
                                  py::bytes(reinterpret_cast<const char*>(request.data()), request.size()), stat);
  return py::none();
}

// A master that refuses the clock says so in its reply: that is an error,
// mapped as every request's error is.
py::object setRTC(Call& call) {
  auto [self] = call.args<1>();
  py::object master = self.attr(PYC_NAME("_master"));
  py::object elapsed = call.global(PYC_NAME("datetime")).attr(PYC_NAME("datetime")).attr(PYC_NAME("now"))() -
                       epoch(call);
  py::object seconds = py::object(elapsed.attr(PYC_NAME("days"))) * py::int_(86400) + py::object(elapsed.attr(PYC_NAME("seconds")));
  if (seconds < py::int_(0)) pyclass::raiseBuiltin(PyExc_ValueError, "host clock before 1970");
  const bool lsbFirst = py::object(master.attr(PYC_NAME("webVersion"))) < py::float_(2.0);
  const std::string request = setRtcText(seconds.cast<std::uint64_t>(), lsbFirst);
  py::object stat = master.attr(PYC_NAME("_getStat"))(-1);
  master.attr(PYC_NAME("baseDrv"))
      .attr(PYC_NAME("_processTMG"))(master.attr(PYC_NAME("address")), py::str(request), stat);
  return py::none();
}

// A master that refuses the clock read answers another code: the request's
// error mapping reports it, instead of a type error on a missing value.
py::object getRTC(Call& call) {
  auto [self, format] = call.args<2>();
  py::object master = self.attr(PYC_NAME("_master"));
  const Bytes request = getRtcTelegram();
  py::object stat = master.attr(PYC_NAME("_getStat"))(-1);
  py::object triple = master.attr(PYC_NAME("baseDrv"))
                          .attr(PYC_NAME("_processTMG"))(
                              master.attr(PYC_NAME("address")),
                              py::bytes(reinterpret_cast<const char*>(request.data()), request.size()), stat);
  std::uint64_t value = 0;
  {
    ByteView view(triple[py::int_(0)]);
    try {
      value = rtcValue(view.span());
    } catch (const codec::Error& error) {
      raiseReplyError(call, error);
    }
  }
  py::dict span;
  span["seconds"] = py::int_(value);
  py::object stamp = epoch(call) + call.global(PYC_NAME("datetime")).attr(PYC_NAME("timedelta"))(**span);
  if (!format.is_none() && pyclass::truthy(format)) return stamp.attr(PYC_NAME("strftime"))(format);
  return stamp;
}

}  // namespace zentrope::tmg::ip
