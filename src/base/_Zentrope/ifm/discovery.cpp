// IfmIpBaseDriver.discover: ifm masters at given addresses, or found on the
// subnets of host interfaces by their MAC prefix, described as master
// records.
#include "base/_Zentrope/ifm/ifm.hpp"

namespace zentrope::ifm {
namespace {

// The ifm MAC prefix and the largest network that is scanned.
constexpr const char* kIfmMacPrefix = "00:02:01:";
constexpr long kMaxScanAddresses = 512;

struct Discovery {
  Call& call;
  py::handle self;
  py::object logger;
  py::list blacklist;
  py::object start;
  py::object clock;
  py::object maxRetryError;
};

bool discoveryOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The candidates one attempt found: address text -> master info dict.
using InfoTable = py::dict;

// Address target: asked once; any failure ends the target silently.
bool probeAddress(Discovery& d, py::handle address, InfoTable& table) {
  try {
    table[address] = d.self.attr(PYC_NAME("getMasterInfo"))(address, py::none());
  } catch (py::error_already_set& e) {
    if (!discoveryOrdinary(e)) throw;
    return false;
  }
  return true;
}

// Host-interface target: the MAC table of its subnet, then the hosts with the
// ifm prefix. Returns whether the MAC lookup found any host; `stop` ends the
// target's attempts (a network too large to scan).
bool probeInterface(Discovery& d, py::handle target, InfoTable& table, bool& stop) {
  py::object addr = target[py::str("addr")];
  py::str netmask = py::str(target[py::str("netmask")]);
  py::str spec = py::str(addr);
  if (!pyclass::truthy(netmask.attr("startswith")("/"))) spec = py::str(spec + py::str("/"));
  spec = py::str(spec + netmask);
  py::object network = d.call.global("ipaddress").attr("IPv4Network")(spec, py::arg("strict") = false);
  py::object broadcast = network.attr("broadcast_address");
  py::object count = network.attr("num_addresses");
  if (count.cast<long long>() > kMaxScanAddresses) {
    logTo(d.logger, PYC_NAME("debug"), "ifm-IP %s: discard scanning (too much addresses: %s)", broadcast, count);
    stop = true;
    return false;
  }
  logTo(d.logger, PYC_NAME("debug"), "ifm-IP %s: scanning %s IPs", broadcast, count);
  py::object offsets = d.call.global("range")(1, count - py::int_(1));
  py::object found = d.self.attr("_checkMacs")(network.attr("network_address"), offsets, d.blacklist);
  // A lookup thread that outlived its wait may still add to the table it
  // was given; read a copy taken now.
  // The copy is this call's alone, so its borrowed keys and values stay valid.
  py::dict macs = pyclass::checked(PyDict_Copy(found.ptr()));
  for (auto [address, mac] : macs) {
    if (!PyUnicode_Check(mac.ptr()) || !pyclass::truthy(mac.attr("startswith")(kIfmMacPrefix))) continue;
    try {
      table[address] = d.self.attr(PYC_NAME("getMasterInfo"))(address, py::none());
    } catch (py::error_already_set& e) {
      if (!discoveryOrdinary(e)) throw;
      // Nothing answers there over HTTP: not worth another lookup in this
      // call. Any other failure may pass, so the host stays eligible.
      if (e.matches(d.maxRetryError)) d.blacklist.append(address);
    }
  }
  return macs.size() > 0;
}

// `table` is the attempt's own dict: nothing the body runs can reach it, so
// its borrowed keys and values stay valid.
void addRecords(Discovery& d, bool addressTarget, int attempt, const InfoTable& table, py::list& records) {
  for (auto [address, info] : table) {
    py::object vendor = info[py::str("Vendor")];
    py::object product = info[py::str("Product Name")];
    py::object firmware = info[py::str("Firmware Version")];
    py::object serial = info[py::str("Serial Number")];
    py::object record = d.self.attr("_genMasterBridge")(address, py::none(), 310, 0, py::none(), vendor, product,
                                                        product, firmware, serial);
    logTo(d.logger, PYC_NAME("debug"), "ifm-IP discover: %s, %s %s (%s), fw %s", address, vendor, product, product,
          firmware);
    records.append(record);
    py::object dt = d.clock() - d.start;
    py::object stat = d.self.attr(PYC_NAME("_getStat"))(address);
    stat.attr(addressTarget ? "discoveryAddrDuration" : "discoveryAllDuration").attr("add")(dt);
    stat.attr(addressTarget ? "discoveryAddrRepeats" : "discoveryAllRepeats").attr("add")(attempt);
  }
}

py::list discoverTarget(Discovery& d, py::handle target, int retries) {
  const bool addressTarget = PyUnicode_Check(target.ptr());
  py::list records;
  for (int attempt = 0; attempt < retries; ++attempt) {
    InfoTable table;
    bool stop = false;
    const bool answered = addressTarget ? probeAddress(d, target, table) : probeInterface(d, target, table, stop);
    if (stop || !answered) break;
    addRecords(d, addressTarget, attempt, table, records);
    if (records.size() > 0) break;
  }
  return records;
}

}  // namespace

py::object ipBaseDiscover(Call& call) {
  auto [self, address, match] = call.args<3>();
  py::list targets;
  if (pyclass::truthy(address)) {
    // One address or one interface dict is one target; a dict must not be
    // taken apart into its keys.
    if (PyUnicode_Check(address.ptr()) || PyDict_Check(address.ptr())) {
      targets.append(address);
    } else {
      targets = snapshot(address);
    }
  } else {
    targets = snapshot(self.attr("_addresses"));
  }
  // `targets` is this call's own list: the caller's or `_addresses` may change
  // while the targets are asked.
  for (py::handle target : targets) {
    if (!PyUnicode_Check(target.ptr()) && !PyDict_Check(target.ptr()))
      pyclass::raiseBuiltin(PyExc_TypeError, std::string("discovery target must be an address or an interface dict, "
                                                         "not '") +
                                                 Py_TYPE(target.ptr())->tp_name + "'");
  }
  Discovery d{call, self, frontLogger(call), py::list(), py::none(), call.global("time").attr("time"),
              call.global("urllib3").attr("exceptions").attr("MaxRetryError")};
  const int retries = self.attr("_discoverRetries").cast<int>();
  py::list result;
  {
    pyclass::LockGuard lock(self.attr(PYC_NAME("_threadLock")));
    d.start = d.clock();
    for (py::handle target : targets) {
      py::list records = discoverTarget(d, target, retries);
      for (py::handle record : records) result.append(record);  // the target's own list
    }
  }
  if (targets.size() == 1 && PyUnicode_Check(targets[0].ptr()) && result.size() == 1) return result[0];
  return result;
}

}  // namespace zentrope::ifm
