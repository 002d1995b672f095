// The shared TMG reply check, TmgIpBaseDriver._processTMGmsg: every TMG
// transport runs every reply through it before a caller sees the reply.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

// The code the reply must carry as a byte, when `confCode` is an int; an
// int outside 0..255 can never match.
std::optional<std::uint8_t> intCode(py::handle confCode, bool& isInt) {
  isInt = PyLong_Check(confCode.ptr());
  if (!isInt) return std::nullopt;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(confCode.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || value < 0 || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

py::object processTMGmsg(Call& call) {
  auto [ret, confCode, retPort] = call.args<3>();
  const bool portForm = pyclass::truthy(retPort);
  ReplyCheck check;
  {
    ByteView view(ret);
    try {
      bool isInt = false;
      const std::optional<std::uint8_t> expected = intCode(confCode, isInt);
      check = checkReply(view.span(), expected, portForm);
      if (!isInt) {
        // Any other code object is compared as `ret[3] == confCode` would:
        // a text never matches, a float 9.0 matches 9.
        const bool equal = py::int_(check.code).equal(confCode);
        if (equal) check = checkReply(view.span(), check.code, portForm);
      }
    } catch (const codec::Error& error) {
      raiseReplyError(call, error);
    }
  }
  if (!check.matched) return py::make_tuple(py::none(), sliceFrom(ret, check.offset), py::none());
  py::object port = check.port ? py::object(py::int_(*check.port)) : py::object(py::none());
  return py::make_tuple(sliceFrom(ret, check.offset), py::int_(check.code), port);
}

}  // namespace zentrope::tmg
