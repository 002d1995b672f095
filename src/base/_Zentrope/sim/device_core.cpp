// The simulated device as an object: its constructors, its small status
// operations and the factory state (`_reset`): Direct Parameter page 1, the
// identification texts of a device without description file, the Data
// Storage Index, and the process-data lengths and buffers. Also the helpers
// that the other files of the device share.
#include "base/_Zentrope/sim/device.hpp"

#include "base/_Zentrope/sim/bit_layout.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zentrope::simdev {

// Kolbrand is fetched from the call's globals on each use, so the exception classes come from
// whatever that global holds at the moment of the raise.
py::object kolbrand(Call& call, const char* name) { return call.global(PYC_NAME("Kolbrand")).attr(name); }

void raiseNamed(Call& call, const char* exception, py::handle message) {
  pyclass::raise(kolbrand(call, exception), message);
}

void raiseFixed(Call& call, const char* exception) { pyclass::raise(kolbrand(call, exception)); }

void raiseIoLink(Call& call, py::handle self, const char* text) {
  pyclass::raise(kolbrand(call, "IOLinkException"), py::str(text), self.attr(PYC_NAME("iodd")));
}

// The value is wrapped in a one-item tuple, so a tuple value fills a single placeholder instead of
// being spread over several: fill("got %r", (1, 2)) gives "got (1, 2)".
py::str fill(const char* format, py::handle value) {
  return checked(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr()));
}

long long toInt(py::handle value) {
  // PyNumber_Index accepts ints and objects with __index__ and refuses floats with TypeError.
  // PyLong_AsLongLong returns -1 both for a real -1 and for an overflow, so the pending error
  // tells the two apart.
  py::object number = checked(PyNumber_Index(value.ptr()));
  const long long result = PyLong_AsLongLong(number.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

py::int_ portSlot(py::handle port) {
  py::object number = checked(PyNumber_Index(port.ptr()));
  // Only the lower bound is checked: port -1 raises IndexError here, while a port past the end is
  // left to the list lookup that uses the slot.
  if (PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    pyclass::raiseBuiltin(PyExc_IndexError, "port " + std::string(py::str(number)) + " is no port of the master");
  // release hands over the reference from PyNumber_Index, so the returned int owns it without a
  // second count.
  return py::reinterpret_steal<py::int_>(number.release());
}

bool compares(py::handle a, py::handle b, int op) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  // PyObject_RichCompareBool gives 1, 0, or -1 when the comparison itself raised; that error
  // becomes a C++ exception.
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool contains(py::handle container, py::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::object paramState(py::handle self, const char* name) {
  return self.attr(PYC_NAME("ParamState")).attr(name);
}

py::object zeroBytes(long long length) {
  // With a null source buffer the new bytearray's contents are not set, hence the explicit zero
  // fill. The callers in this file pass only positive lengths.
  py::object out = checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
  std::fill_n(PyByteArray_AS_STRING(out.ptr()), length, '\0');
  return out;
}

double now(Call& call) {
  py::object seconds = callMethod(call.global(PYC_NAME("time")), PYC_NAME("time"));
  // -1.0 is a real time value unless an error is pending, so both are checked.
  const double value = PyFloat_AsDouble(seconds.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

void addDuration(Call& call, py::handle self, py::handle statName, double start) {
  // The elapsed time is taken before the lock is acquired, so waiting on the shared lock is not
  // counted into the statistic. Only the add runs under the lock.
  const double elapsed = now(call) - start;
  py::object statistic = self.attr(PYC_NAME("stat")).attr(statName);
  pyclass::LockGuard guard(self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("_threadLock")));
  callMethod(statistic, PYC_NAME("add"), py::float_(elapsed));
}

// --- construction -------------------------------------------------------------------------

py::object simCoreInit(Call& call) {
  // The order matters. _valid and _pluggedin exist before the base initialiser runs. Every
  // attribute that _reset clears or fills is created before it is called. Only then is the device
  // registered and possibly plugged in.
  auto [self, master, port, iodd, baseDrv, content] = call.args<6>();
  self.attr(PYC_NAME("_valid")) = py::bool_(true);
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  call.super().attr(PYC_NAME("__init__"))(master, port, iodd, baseDrv);
  self.attr(PYC_NAME("_connectediodd")) = py::none();
  self.attr(PYC_NAME("readDefaultIfEmpty")) = py::bool_(true);
  self.attr(PYC_NAME("readZeroIfEmpty")) = py::bool_(true);
  self.attr(PYC_NAME("_dsState")) = py::none();
  self.attr(PYC_NAME("_blockparamState")) = py::none();
  self.attr(PYC_NAME("_blockWriteData")) = py::dict();
  self.attr(PYC_NAME("_blockParamWriteCheckDataCallback")) = py::none();
  self.attr(PYC_NAME("vendorId")) = py::none();
  self.attr(PYC_NAME("deviceId")) = py::none();
  self.attr(PYC_NAME("data")) = py::dict();
  self.attr(PYC_NAME("pdIn")) = py::list();
  self.attr(PYC_NAME("pdOut")) = py::none();
  self.attr(PYC_NAME("_reset"))();
  // With content given, the device stops after its factory state: it is neither registered with
  // the base driver as unplugged nor plugged in.
  if (truthy(content)) return py::none();
  self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("addUnpluggedSimDevice"))(self);
  // A device created with a port is first registered as unplugged and then plugged in at that
  // port.
  if (!port.is_none()) self.attr(PYC_NAME("plugin"))();
  return py::none();
}

// `core` is the object seen from SimCore onwards: the unchecked operations.
py::object simInit(Call& call) {
  auto [self, master, port, iodd, baseDrv, content] = call.args<6>();
  call.super().attr(PYC_NAME("__init__"))(master, port, iodd, baseDrv, content);
  // call.super() is a proxy that starts the lookup past Sim. So core.read or core.write reaches
  // SimCore's unchecked method, even though Sim overrides the name with its checking version.
  self.attr(PYC_NAME("core")) = call.super();
  return py::none();
}

// --- status --------------------------------------------------------------------------------

py::object connected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object pluggedin(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_pluggedin"));
}

py::object coreHasIolink(Call& call) {
  // The argument count is still checked although self is not used.
  call.args<1>();
  return py::int_(2);
}

// A device that never had a master or port has no port mode: not connected.
py::object simHasIolink(Call& call) {
  auto [self] = call.args<1>();
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  if (!truthy(master) || port.is_none()) return py::int_(-1);
  // The mode is the master's _iolMode entry at the port's slot, so a negative port raises
  // IndexError instead of reading another port's mode.
  return master.attr(PYC_NAME("_iolMode"))[portSlot(port)];
}

py::object isSimDevice(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_isSimDevice"));
}

// --- factory state -------------------------------------------------------------------------

namespace {

// "1.1" -> 0x11: the revision times ten, its decimal digits read as hex.
py::int_ revisionId(py::handle revision) {
  // The revision goes through float(), so "1.1" and 1.1 both work. Example: 1.1 * 10 is
  // 11.000000000000002, truncated to 11, whose text "11" read as hex is 0x11 = 17; "1.0" gives
  // 0x10.
  const double value = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(revision)));
  const long long tenths = static_cast<long long>(value * 10);
  return py::int_(std::stoll(std::to_string(tenths), nullptr, 16));
}

bool isZeroOrNone(py::handle value) {
  return value.is_none() || PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_EQ) == 1;
}

// Only the bytes of the first item of the encoder's result are kept.
py::object encodedBytes(py::handle encoded) { return encoded[py::int_(0)].attr(PYC_NAME("bytes")); }

std::vector<std::pair<long long, long long>> dsPairs(py::handle dsIndexes) {
  std::vector<std::pair<long long, long long>> pairs;
  // Each entry contributes its first two items as C++ integers, in the order the front object
  // lists them, for the index list encoder.
  for (py::handle pair : snapshot(dsIndexes)) pairs.emplace_back(toInt(pair[py::int_(0)]), toInt(pair[py::int_(1)]));
  return pairs;
}

// The page-1 MinCycleTime octet of the description's "minCycleTime" in
// microseconds, or None for 0 (the page keeps its default). An integer too
// large for a float is longer than the octet can say, as infinity is: both
// are held at the longest cycle time. A time that is no cycle time
// (negative, NaN) is refused, shown as the float it was read as.
py::object minCycleTimeOctet(Call& call, py::handle microseconds) {
  double milliseconds = 0;
  try {
    // Converting through float() lets ints, floats and numeric strings through: 2400 microseconds
    // becomes 2.4 milliseconds.
    milliseconds = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(microseconds))) / 1000.0;
  } catch (py::error_already_set& error) {
    // Only an OverflowError from a Python int is mapped; any other failure, such as a non-numeric
    // value, propagates unchanged.
    if (!error.matches(PyExc_OverflowError) || !PyLong_Check(microseconds.ptr())) throw;
    const double infinity = std::numeric_limits<double>::infinity();
    // Example: 10**400 becomes +infinity, and -(10**400) becomes -infinity, which the encoder then
    // refuses as a negative time.
    milliseconds = compares(microseconds, py::int_(0), Py_GT) ? infinity : -infinity;
  }
  // Both 0 and -0.0 compare equal to 0 here.
  if (milliseconds == 0) return py::none();
  try {
    return py::int_(bits::encodeMinCycleTime(milliseconds));
  } catch (const codec::Error& e) {
    // raiseNamed never returns, so no return follows the catch. The time is shown back in
    // microseconds, so an overflowing integer appears as inf.
    raiseNamed(call, "DriverException",
               py::str("Invalid minCycleTime {!r} in the device description: the {}")
                   .format(py::float_(milliseconds * 1000.0), py::str(e.what())));
  }
}

}  // namespace

// _reset rebuilds the factory state from the front object. Parameter data and the pending block
// are emptied, and both command states become INACTIVE. Index 0 is rewritten from the default
// page, and the process-data buffers are rebuilt. Then the fixed texts and the Data Storage record
// are written where they apply.
py::object reset(Call& call) {
  auto [self] = call.args<1>();
  py::object iodd = self.attr(PYC_NAME("iodd"));
  // Emptying data first means every index not rewritten below reads as empty after a reset.
  self.attr(PYC_NAME("data")).attr(PYC_NAME("clear"))();
  self.attr(PYC_NAME("_blockWriteData")).attr(PYC_NAME("clear"))();
  self.attr(PYC_NAME("_dsState")) = paramState(self, "INACTIVE");
  self.attr(PYC_NAME("_blockparamState")) = paramState(self, "INACTIVE");

  py::object page = iodd.attr(PYC_NAME("_getDefaultValue"))(0, 0, true, false, false);
  // The names are kept in record order (sort=False), so field(n) is the n-th field by position;
  // every page write below depends on that order.
  py::list names = snapshot(iodd.attr(PYC_NAME("getRecordFieldNames"))(0, py::arg("sort") = false));
  auto field = [&](int position) { return names[position]; };
  page[field(4)] = revisionId(iodd.attr(PYC_NAME("_revision")));

  bool sio = false;
  py::object minCycleOctet;  // none: the page's default stays
  py::object identity = iodd.attr(PYC_NAME("_identity"));
  if (truthy(identity)) {
    py::object vid = identity[py::str("vendorId")];
    py::object did = identity[py::str("deviceId")];
    self.attr(PYC_NAME("vendorId")) = vid;
    self.attr(PYC_NAME("deviceId")) = did;
    const long long vendor = toInt(vid);
    const long long device = toInt(did);
    // The vendor ID fills two octets and the device ID three, high octet first, and higher bits
    // are dropped. Example: vendor 0x1234 gives 0x12 and 0x34; device 0x0A0B0C gives 0x0A, 0x0B
    // and 0x0C.
    page[field(7)] = py::int_((vendor >> 8) & 0xFF);
    page[field(8)] = py::int_(vendor & 0xFF);
    page[field(9)] = py::int_((device >> 16) & 0xFF);
    page[field(10)] = py::int_((device >> 8) & 0xFF);
    page[field(11)] = py::int_(device & 0xFF);
    py::object profile = iodd.attr(PYC_NAME("_commnetprofile"));
    if (truthy(profile)) {
      py::object physical = profile[py::str("TransportLayers")][py::str("PhysicalLayer")];
      // Without a communication profile the minimum cycle time keeps the page default and sio
      // stays false.
      minCycleOctet = minCycleTimeOctet(call, physical[py::str("minCycleTime")]);
      sio = truthy(physical[py::str("sioSupported")]);
    }
  } else {
    // A device without description behaves as the simplest IO-Link device.
    minCycleOctet = py::int_(bits::encodeMinCycleTime(2.4));
    sio = true;
    iodd.attr(PYC_NAME("_pdInLen")) = py::int_(16);
    iodd.attr(PYC_NAME("_pdOutLen")) = py::int_(16);
    iodd.attr(PYC_NAME("_msequencecap")) = py::int_(1);
  }
  py::object mseq = iodd.attr(PYC_NAME("_msequencecap"));
  // A capability of 0 or None leaves the page's default in place.
  if (!isZeroOrNone(mseq)) page[field(3)] = mseq;
  // A null minCycleOctet (an identity without profile) and None (a time of 0) both keep the
  // default octet.
  if (minCycleOctet && !minCycleOctet.is_none()) page[field(2)] = minCycleOctet;
  // Only the input length is encoded with the SIO flag.
  page[field(5)] = self.attr(PYC_NAME("encodePdLength"))(iodd.attr(PYC_NAME("_pdInLen")), sio);
  page[field(6)] = self.attr(PYC_NAME("encodePdLength"))(iodd.attr(PYC_NAME("_pdOutLen")));

  py::object data = self.attr(PYC_NAME("data"));
  // The page is stored as encoded bytes, like every entry of data, not as the record.
  data[py::int_(0)] = encodedBytes(iodd.attr(PYC_NAME("_getWriteData"))(0, 0, page, true));
  // The process-data lengths and buffers are rebuilt only after index 0 has been stored.
  self.attr(PYC_NAME("_setPdLen"))();

  // Only a front object without a description file gets the fixed identification texts at indexes
  // 16, 17, 18 and 23; the last one is the base driver's version.
  if (!truthy(iodd.attr(PYC_NAME("ioddFile")))) {
    const std::pair<int, py::object> texts[] = {
        {16, py::str("Tarvix UG")},
        {17, py::str("Brivel")},
        {18, py::str("IODD-less Simulator")},
        {23, self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("getDriverVersion"))()},
    };
    for (const auto& [index, text] : texts)
      data[py::int_(index)] = encodedBytes(iodd.attr(PYC_NAME("_getWriteData"))(index, 0, text));
  }

  py::object dsIndexes = iodd.attr(PYC_NAME("_dsIndexes"));
  if (truthy(dsIndexes)) {
    py::object size = py::int_(0);
    for (py::handle pair : snapshot(dsIndexes))
      size = size + iodd.attr(PYC_NAME("_getSizeBytes"))(pair[py::int_(0)], pair[py::int_(1)]);
    bits::Bytes list;
    try {
      list = bits::dataStorageIndexList(dsPairs(dsIndexes));
    } catch (const codec::Error& e) {
      // A codec error from the list encoder becomes DriverException carrying the codec's message.
      raiseNamed(call, "DriverException", py::str(e.what()));
    }
    py::dict record;
    // Command, state and checksum start at 0; only the size and the index list come from the
    // description.
    record["DS Command"] = py::int_(0);
    record["State Property"] = py::int_(0);
    record["Data Storage Size"] = size;
    record["Parameter Checksum"] = py::int_(0);
    record["Index List"] = py::bytes(reinterpret_cast<const char*>(list.data()), list.size());
    data[py::int_(3)] = encodedBytes(
        iodd.attr(PYC_NAME("_getWriteData"))(3, 0, record, py::arg("allowUndefinedValues") = true));
  }
  return py::none();
}

namespace {

// Bits of one direction: the front object's length without a definition,
// else the definition's "bitLen" of that direction, 0 when it has none.
py::object directionBits(py::handle pdDef, py::handle iodd, const char* key, const char* ioddLength) {
  // Example: with pdDef {"in": {"bitLen": 12}, "out": None}, the input has 12 bits and the output
  // 0. With no pdDef, both come from the front object's _pdInLen and _pdOutLen.
  if (!truthy(pdDef)) return iodd.attr(ioddLength);
  py::object direction = pdDef[py::str(key)];
  if (!truthy(direction)) return py::int_(0);
  return direction[py::str("bitLen")];
}

}  // namespace

py::object setPdLen(Call& call) {
  auto [self, pdDef] = call.args<2>();
  py::object iodd = self.attr(PYC_NAME("iodd"));
  const long long inBits = toInt(directionBits(pdDef, iodd, "in", "_pdInLen"));
  const long long outBits = toInt(directionBits(pdDef, iodd, "out", "_pdOutLen"));
  // Bits round up to whole bytes: 12 bits give 2 bytes, 16 give 2, 1 gives 1 and 0 gives 0.
  self.attr(PYC_NAME("pdInByteLength")) = py::int_((inBits + 7) / 8);
  self.attr(PYC_NAME("pdOutByteLength")) = py::int_((outBits + 7) / 8);
  // Every length change rebuilds the buffers, so old process data never outlives a change of
  // layout.
  self.attr(PYC_NAME("_resetPdValues"))();
  return py::none();
}

py::object resetPdValues(Call& call) {
  auto [self] = call.args<1>();
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  // The master's pdIndex entry for this port is set to -1 only when the device has a master and a
  // port; portSlot refuses a negative port.
  if (truthy(master) && !port.is_none()) master.attr(PYC_NAME("pdIndex"))[portSlot(port)] = py::int_(-1);
  const long long inLength = toInt(self.attr(PYC_NAME("pdInByteLength")));
  const long long outLength = toInt(self.attr(PYC_NAME("pdOutByteLength")));
  py::list pdIn;
  // pdIn is a list holding one zeroed buffer, or an empty list for no input data. pdOut is a
  // single zeroed buffer, or None for no output data.
  if (inLength > 0) pdIn.append(zeroBytes(inLength));
  self.attr(PYC_NAME("pdIn")) = pdIn;
  self.attr(PYC_NAME("pdOut")) = outLength > 0 ? zeroBytes(outLength) : py::none();
  return py::none();
}

}  // namespace zentrope::simdev
