// Master identification: the 15-byte block of the master info reply decoded
// into the TMG master info dict, and the names of the masters the driver
// knows by vendor and device id.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

// The characters of a UTF-8 version text joined by "." ("123" -> "1.2.3");
// invalid UTF-8 raises the interpreter's decoding error.
py::str versionText(ByteSpan bytes) {
  py::object text = pyclass::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<Py_ssize_t>(bytes.size()), nullptr));
  return py::str(".").attr(PYC_NAME("join"))(text);
}

// An int argument as a key of the product table; anything else is no key.
std::optional<std::int64_t> tableKey(py::handle value) {
  if (!PyLong_Check(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long key = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (key == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return std::nullopt;
  return key;
}

}  // namespace

py::object getMasterInfo(Call& call) {
  auto [data, address] = call.args<2>();
  std::optional<MasterIdentification> block;
  py::str firmware, stack;
  {
    ByteView view(data);
    block = decodeMasterIdentification(view.span());
    if (block) {
      firmware = versionText(block->firmware);
      stack = versionText(block->stack);
    }
  }
  if (!block) pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("MasterException")), address, data);

  py::int_ vendorId(block->vendorId);
  py::int_ deviceId(block->deviceId);
  py::object vendor = call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("_vidToStr"))(vendorId, "unknown");
  py::object product = call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_didToNameCode"))(vendorId, deviceId);
  py::dict info;
  info["Address"] = address;
  info["Vendor ID"] = vendorId;
  info["Device ID"] = deviceId;
  info["Vendor"] = vendor;
  info["Product Name"] = product[py::int_(0)];
  info["Product Code"] = product[py::int_(1)];
  info["Firmware Version"] = firmware;
  info["Stack Version"] = stack;
  return info;
}

py::object didToNameCode(Call& call) {
  auto [vid, did] = call.args<2>();
  const auto vendorKey = tableKey(vid);
  const auto deviceKey = tableKey(did);
  if (vendorKey && deviceKey) {
    if (const auto known = knownMaster(*vendorKey, *deviceKey)) {
      return py::make_tuple(py::str(known->first.data(), known->first.size()),
                            py::str(known->second.data(), known->second.size()));
    }
  }
  py::object vendor = call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("_vidToStr"))(vid);
  return py::make_tuple(py::str(py::str(vendor) + py::str(", did ") + py::str(did)), py::str(""));
}

}  // namespace zentrope::tmg
