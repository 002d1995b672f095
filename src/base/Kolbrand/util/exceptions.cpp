// The package's exception tree, rooted at VelumetException. Each class only
// builds its message and hands it to its base; the root keeps an integer
// code as `code`.
#include "base/Kolbrand/util/util.hpp"

#include <string>

namespace kolbrand {
namespace {

// Calls the next `__init__` after the defining class with the message as its only argument, and
// returns None as an `__init__` must.
py::object initBase(Call& call, py::handle message) {
  call.super().attr("__init__")(message);
  return py::none();
}

// An exception whose constructor passes its `message` on unchanged.
ClassSpec passThrough(const char* name, const char* base, const char* doc, const char* params = "self, message") {
  // The lambda captures nothing. `params` may give `message` a default, as NotSupportedError does
  // below, and the message is forwarded as is.
  return ClassSpec(name, {base}, doc).method("__init__", params, [](Call& c) {
    auto [self, message] = c.args<2>();
    return initBase(c, message);
  });
}

// An exception without arguments and with a fixed message.
ClassSpec fixedMessage(const char* name, const char* base, const char* doc, const char* text) {
  // Each call below passes a string literal, which lives for the whole program, so the captured
  // pointer stays valid for every later construction.
  return ClassSpec(name, {base}, doc).method("__init__", "self", [text](Call& c) {
    return initBase(c, py::str(text));
  });
}

// Takes only the message to the base. `code` becomes an attribute only when it is an int (bool
// included), so a None code leaves no `code` at all; readers look it up optionally.
py::object velumetInit(Call& c) {
  auto [self, message, code] = c.args<3>();
  if (PyLong_Check(code.ptr())) self.attr("code") = code;
  return initBase(c, message);
}

py::object masterInit(Call& c) {
  auto [self, address, bytesdata] = c.args<3>();
  // `bytes.hex(".")` separates octets with dots. For example, b'\x01\x02' as data from address 5
  // gives "Master Error (5): 01.02".
  py::object hex = bytesdata.attr("hex")(".");
  return initBase(c, py::str("Master Error (") + py::str(address) + py::str("): ") + hex);
}

// A master whose info has not been read yet (`_masterInfo` None) still gets
// its message, with None as product name.
py::object masterMalfunctionInit(Call& c) {
  auto [self, masterDrv] = c.args<2>();
  py::handle master = masterDrv;
  // `driverName` is called but `address` is read as a plain attribute, so the master object must
  // offer both in those forms.
  py::object driverName = master.attr("driverName")();
  py::object info = master.attr("_masterInfo");
  py::object product = info.is_none() ? py::object(py::none()) : info.attr("get")("Product Name");
  py::object address = master.attr("address");
  py::object message = py::str(driverName) + py::str(": master malfunction detected: \"") + py::str(product) +
                       py::str("\" (") + py::str(address) + py::str("). Please restart the master.");
  return initBase(c, message);
}

// Either an error code (an int, or an ErrorCode/AdditionalCode pair) with an
// optional front object naming it, or a text with a code or a front object
// that knows the text's code. A front object without the naming operations
// (None among them) is treated as absent: the code's fallback text, or -1 as
// code of a text.
py::object ioLinkInit(Call& c) {
  // Three cases. A number or pair in `message` is a code, with `code` as the front. A text with a
  // non-int second argument looks its code up through that front. A text with an int code passes
  // both through unchanged.
  auto [self, message, code] = c.args<3>();
  py::handle first = message, second = code;
  if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr()) || PyLong_Check(first.ptr())) {
    py::handle front = second;
    if (PyLong_Check(first.ptr())) {
      code = message;
    } else {
      // A pair combines as first * 256 + second. For example, (1, 2) gives 258, and without a
      // naming front the text becomes "IO-Link error code 0x0102".
      py::object high = checked(PyNumber_Multiply(first[py::int_(0)].ptr(), py::int_(256).ptr()));
      code = checked(PyNumber_Add(high.ptr(), py::object(first[py::int_(1)]).ptr()));
    }
    // A falsy front, such as None, or one lacking `_getErrorText`, falls back to ErrorHandler's
    // generic text.
    py::object getErrorText = truthy(front) ? optionalAttr(front, "_getErrorText") : py::object();
    if (getErrorText) message = getErrorText(code);
    else message = c.global("ErrorHandler").attr("getErrorMsg")(code);
  } else if (!PyLong_Check(second.ptr())) {
    py::handle front = second;
    try {
      // A front without `_getError` gives -1. A VelumetException from the lookup also gives -1,
      // while any other exception propagates.
      py::object getError = optionalAttr(front, "_getError");
      code = getError ? getError(message) : py::int_(-1);
    } catch (py::error_already_set& error) {
      if (!error.matches(c.global("VelumetException"))) throw;
      code = py::int_(-1);
    }
  }
  // Passes both to VelumetException.__init__, which keeps the code only when it ended up an int.
  c.super().attr("__init__")(message, code);
  return py::none();
}

// The file name is quoted as given, with no escaping.
py::object invalidIoddInit(Call& c) {
  auto [self, fn] = c.args<2>();
  return initBase(c, py::str("Not a valid IODD: \"") + py::str(fn) + py::str("\""));
}

}  // namespace

// Each base class is added before any class that names it as a base: VelumetException first,
// DriverException before its four subclasses, and BlockParameterException before its four.
void addExceptions(ModuleBody& m) {
  m.cls(ClassSpec("VelumetException", {"Exception"}, "Base class for Velumet exceptions")
            .method("__init__", "self, message, code=-1", velumetInit));
  m.cls(passThrough("NonConformIoddException", "VelumetException", "Non conform IODD exception"));
  m.cls(passThrough("IoddCollectionException", "VelumetException", "IoddCollection exception"));
  m.cls(passThrough("DriverException", "VelumetException", "Velumet driver exception"));
  m.cls(ClassSpec("MasterException", {"DriverException"}, "Velumet master exception")
            .method("__init__", "self, address, bytesdata", masterInit));
  m.cls(fixedMessage("MasterNotConnectedException", "DriverException", "Not connected exception",
                     "Master not connected."));
  // The default in the parameter string is the message used when none is passed.
  m.cls(passThrough("NotSupportedError", "DriverException", "Not supported exception",
                    "self, message='Not supported by this master'"));
  m.cls(fixedMessage("CommunicationFailedError", "DriverException", "Communication failed exception",
                     "Communication failed."));
  m.cls(ClassSpec("MasterMalfunctionException", {"DriverException"}, "Master malfunction exception")
            .method("__init__", "self, masterDrv", masterMalfunctionInit));
  // `code` has no default here, so both arguments are required even when the second is a front
  // object.
  m.cls(ClassSpec("IOLinkException", {"VelumetException"}, "IO-Link exception")
            .method("__init__", "self, message, code", ioLinkInit));
  m.cls(ClassSpec("InvalidIoddException", {"VelumetException"}, "Invalid IODD exception")
            .method("__init__", "self, fn", invalidIoddInit));
  m.cls(fixedMessage("NotSupportedBySimDeviceException", "VelumetException",
                     "Function not supported by simulation device exception",
                     "Function not supported by simulation device."));
  // The fixed message is lower case, unlike MasterNotConnectedException's "Master not connected."
  m.cls(fixedMessage("NotConnectedException", "VelumetException", "Not connected exception", "not connected"));
  m.cls(fixedMessage("SimNotPluggedinException", "VelumetException",
                     "Simulation device or master not plugged in exception",
                     "Simulation device or master not plugged in"));
  m.cls(fixedMessage("NotSimulatorException", "VelumetException", "Not simulator exception", "not simulator"));
  m.cls(fixedMessage("NoIoLinkException", "VelumetException", "IO-Link not active exception", "IO-Link not active"));
  m.cls(passThrough("IndexUnavailableException", "VelumetException", "Index unavailable exception."));
  m.cls(passThrough("TTimeException", "VelumetException", "TTime exception."));
  m.cls(passThrough("RecordFieldException", "VelumetException", "Record field exception."));
  m.cls(passThrough("BlockParameterException", "VelumetException", "Block parameter exception"));
  m.cls(fixedMessage("BlockParameterNotAllowedException", "BlockParameterException",
                     "Block parameter command not allowed exception", "Block parameter command not allowed"));
  m.cls(fixedMessage("BlockParameterAlreadyActiveException", "BlockParameterException",
                     "Block parameter already active exception", "Block parameter already active"));
  m.cls(fixedMessage("BlockParameterWritingNotActiveException", "BlockParameterException",
                     "Block parameter writing not active exception", "Block parameter writing not active"));
  m.cls(fixedMessage("BlockParameterReadingNotActiveException", "BlockParameterException",
                     "Block parameter reading not active exception", "Block parameter reading not active"));
}

}  // namespace kolbrand
