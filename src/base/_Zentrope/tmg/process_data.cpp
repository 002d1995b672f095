// Process data of a TMG master: reading process data in (one port or all
// ports in one telegram), writing process data out, writing out and reading
// in with one exchange, reading back what the master holds as output, and
// the process-data-invalid flag kept from each port status byte.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

#include <string>

namespace zentrope::tmg {
namespace {

constexpr long kPdValid = 0x08;  // SensorStatus.SS_PDVALID

bool isSinglePort(py::handle ports) { return PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()); }

// A command code as the callers name it: two hex digits ("0A"), or a number.
std::uint8_t commandCode(py::handle code) {
  if (PyUnicode_Check(code.ptr())) {
    py::object number = pyclass::checked(PyLong_FromUnicodeObject(code.ptr(), 16));
    return static_cast<std::uint8_t>(fieldValue(number, "code", 0, 0xFF));
  }
  return static_cast<std::uint8_t>(fieldValue(code, "code", 0, 0xFF));
}

py::bytearray byteArray(ByteSpan bytes) {
  return py::bytearray(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object asIndex(py::handle value) { return pyclass::checked(PyNumber_Index(value.ptr())); }

// The payload of a process-data exchange. The exchanges are made with
// `raiseErr` false; a reply with another code is reported here as the
// transport would have reported it, and never decoded.
py::object payloadOf(const Call& call, py::handle self, const Bytes& request, py::handle triple) {
  py::object payload = py::reinterpret_borrow<py::object>(triple)[py::int_(0)];
  if (!payload.is_none()) return payload;
  py::bytes sent(reinterpret_cast<const char*>(request.data()), request.size());
  finishExchange(call, self.attr(PYC_NAME("address")), sent, triple, py::bool_(true), py::none(), py::none());
  // finishExchange raises for a triple without payload; this is not reached.
  raiseDriverException(call, py::str("No process data received"));
}

// Refuse a selection that names a port the master does not have before
// anything is sent: the master would answer for no port, or for another.
void requireSelection(Call& call, py::handle self, py::handle ports) {
  if (ports.is_none()) return;
  if (isSinglePort(ports)) {
    py::object port = pyclass::checked(PyNumber_Long(ports.ptr()));
    // 255 is the selection of all ports in one telegram.
    if (!port.equal(py::int_(kAllPorts))) master::requirePort(call, self, port);
    return;
  }
  py::list listed = pyclass::checked(PySequence_List(ports.ptr()));
  for (std::size_t i = 0, n = listed.size(); i < n; ++i)
    master::requirePort(call, self, pyclass::checked(PyNumber_Long(py::object(listed[i]).ptr())));
}

}  // namespace

py::object parsePdPorts(Call& call) {
  auto [ports] = call.args<1>();
  if (PyLong_CheckExact(ports.ptr())) return ports;
  if (isSinglePort(ports)) return pyclass::checked(PyNumber_Long(ports.ptr()));
  return py::int_(kAllPorts);
}

py::object processPDret(Call& call) {
  auto [ports, retPD] = call.args<2>();
  if (ports.is_none() || isSinglePort(ports)) return retPD;
  const Py_ssize_t available = PyObject_Length(retPD.ptr());
  if (available < 0) throw py::error_already_set();
  py::list out;
  for (py::handle q : snapshot(ports)) {
    py::object position = pyclass::checked(PyNumber_Long(q.ptr()));
    const long p = position.cast<long>();
    // A port the reply holds no block for: the reply was short, or the port
    // does not exist. Never another port's data.
    if (p < 0 || p >= available) {
      raiseDriverException(call, py::str("No process data of port " + std::to_string(p)));
    }
    out.append(retPD[position]);
  }
  return out;
}

py::object processPdIn(Call& call) {
  auto [self, ret, port, code] = call.args<4>();
  if (ret.is_none()) raiseDriverException(call, py::str("No process data received"));
  const bool withStatus = commandCode(code) == kPdRead;
  const long numPorts = self.attr(PYC_NAME("numPorts")).cast<long>();
  const long p = asIndex(port).cast<long>();
  py::object status = self.attr(PYC_NAME("_status"));
  ByteView view(ret);
  try {
    if (p != kAllPorts) {
      const PdEntry entry = decodePdOne(view.span(), withStatus);
      if (entry.status && p >= 0 && p < numPorts) status[py::int_(p)] = py::int_(*entry.status);
      return byteArray(entry.value);
    }
    const std::vector<PdEntry> entries = decodePdAll(view.span(), static_cast<std::size_t>(std::max(numPorts, 0L)),
                                                     withStatus);
    py::list out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].status) status[py::int_(i)] = py::int_(*entries[i].status);
      out.append(byteArray(entries[i].value));
    }
    return out;
  } catch (const codec::Error& error) {
    raiseReplyError(call, error);
  }
}

py::object readProcessDataEx(Call& call) {
  auto [self, ports, stat, code, noLock] = call.args<5>();
  requireSelection(call, self, ports);
  py::object port = self.attr(PYC_NAME("_parsePdPorts"))(ports);
  Bytes request;
  try {
    request = pdReadRequest(commandCode(code), fieldValue(port, "port", 0, kAllPorts));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  if (!pyclass::truthy(stat)) {
    stat = self.attr(PYC_NAME("_getStat"))(port < py::int_(kAllPorts) ? port : py::object(py::int_(-1)));
  }
  py::object triple = callKeywords<2, 3>(self.attr(PYC_NAME("_processTMG")), {requestText(request), stat},
                                         {PYC_NAME("raiseErr"), PYC_NAME("retPort"), PYC_NAME("noLock")},
                                         {py::handle(Py_False), py::handle(Py_True), noLock});
  py::object payload = payloadOf(call, self, request, triple);
  py::object decoded = self.attr(PYC_NAME("_processPdIn"))(payload, port, code);
  py::object result = self.attr(PYC_NAME("_processPDret"))(ports, decoded);
  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  if (PyList_Check(result.ptr()) && py::int_(py::len(result)) > numPorts) {
    result = result[py::slice(py::int_(0), numPorts, py::none())];
  }
  return result;
}

py::object writeProcessDataEx(Call& call) {
  auto [self, ports, pdOut, stat, code] = call.args<5>();
  const std::uint8_t command = commandCode(code);
  py::object selected = self.attr(PYC_NAME("_parsePorts"))(ports);
  master::requirePorts(call, self, selected);
  const bool perPort = PyList_Check(pdOut.ptr());
  py::list results;
  std::size_t k = 0;
  for (py::handle port : snapshot(selected)) {
    py::object charged = pyclass::truthy(stat) ? stat : self.attr(PYC_NAME("_getStat"))(port);
    py::object value = perPort ? py::object(pdOut[py::int_(k)]) : pdOut;
    const Bytes data = dataBytes(call, value, kMaxProcessData, "Process data length exceeded");
    Bytes request;
    try {
      request = pdWriteRequest(command, fieldValue(port, "port", 0, kMaxPort), data);
    } catch (const codec::Error& error) {
      raiseFieldError(error);
    }
    // The confirmation is read in the port form on every transport: the
    // write result is the first byte after the reply's port byte.
    py::object triple = callKeywords<2, 2>(self.attr(PYC_NAME("_processTMG")), {requestText(request), charged},
                                           {PYC_NAME("raiseErr"), PYC_NAME("retPort")},
                                           {py::handle(Py_False), py::handle(Py_True)});
    py::object payload = payloadOf(call, self, request, triple);
    if (command == kPdWrite) {
      ByteView view(payload);
      if (view.span().empty()) {
        raiseDriverException(call, py::str("Failed to write process data: no result from port " +
                                           py::str(port).cast<std::string>()));
      }
      results.append(py::int_(view.span()[0]));
    } else {
      results.append(payload);
    }
    ++k;
  }
  if (results.size() == 1 && isSinglePort(ports)) return results[0];
  return results;
}

py::object readProcessData(Call& call) {
  auto [self, ports, stat, noLock] = call.args<4>();
  return self.attr(PYC_NAME("_readProcessData"))(ports, stat, "0A", noLock);
}

py::object getWriteProcessData(Call& call) {
  auto [self, ports, stat] = call.args<3>();
  return self.attr(PYC_NAME("_readProcessData"))(ports, stat, "0D");
}

py::object writeProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  return self.attr(PYC_NAME("_writeProcessData"))(ports, pdOut, stat, "0B");
}

py::object transferProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  py::object results = self.attr(PYC_NAME("_writeProcessData"))(ports, pdOut, stat, "0C");
  py::object selected = self.attr(PYC_NAME("_parsePorts"))(ports);
  py::object decode = self.attr(PYC_NAME("_processPdIn"));
  if (!PyList_Check(results.ptr())) return decode(results, selected[py::int_(0)], "0A");
  py::list out;
  std::size_t k = 0;
  for (py::handle result : snapshot(results)) out.append(decode(result, selected[py::int_(k++)], "0A"));
  return out;
}

py::object getStatusPdInvalid(Call& call) {
  auto [self, port] = call.args<2>();
  py::object status = self.attr(PYC_NAME("_status"));
  const long p = asIndex(port).cast<long>();
  // A negative port would read another port's entry from the end.
  if (p < 0 || p >= static_cast<long>(py::len(status))) {
    pyclass::raiseBuiltin(PyExc_IndexError, "port out of range: " + std::to_string(p));
  }
  const long value = status[py::int_(p)].cast<long>();
  return py::bool_((value & kPdValid) == 0);
}

}  // namespace zentrope::tmg
