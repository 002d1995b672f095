// MasterStatistics and DevStatistics: views that bind the store's own
// records and port dicts, so what a driver adds through a view shows in the
// store's report and in every other view of the same master at once.
#include "base/Kolbrand/statistics/support.hpp"

#include <array>

namespace kolbrand {
namespace {

using namespace statistics;

// ---------------------------------------------------------------------------
// MasterStatistics

py::object masterInit(Call& call) {
  // Binds the store's objects for one master selector. `checkMaster` creates any that are missing,
  // so the view's attributes are the same record and port dict objects the store holds.
  auto [self, store, drv, addr] = call.args<4>();
  py::object sel = call.global("Statistics").attr(PYC_NAME("getMasterSel"))(drv, addr);
  store.attr(PYC_NAME("checkMaster"))(sel);
  // The selector's parts are kept, not the arguments: a Sim driver is stored with address "sim"
  // whatever `addr` was.
  self.attr(PYC_NAME("_drvName")) = sel[py::int_(0)];
  self.attr(PYC_NAME("_addr")) = sel[py::int_(1)];
  py::list records;
  for (const char* table : kMasterTables) {
    py::object record = store.attr(statName(table))[sel];
    self.attr(statName(table)) = record;
    records.append(record);
  }
  // Port tables are bound as the whole per-master port dict, so ports that device views add later
  // appear here too.
  for (const char* table : kPortEntry) self.attr(statName(table)) = store.attr(statName(table))[sel];
  // The store registers the address before it builds a view; a view built
  // directly for an address the store does not know is refused.
  py::object registered = store.attr(PYC_NAME("_addrPorts"))[addr];
  (void)registered;
  // In a view, `_addrStats` lists the five master record objects; `clear` tells them apart from
  // port dicts by identity against this list.
  self.attr(PYC_NAME("_addrStats")) = records;
  // Runs last so that `_statNames` lists the ten bound records and port dicts.
  call.global("BaseStatistics").attr("__init__")(self);
  return py::none();
}

// The result always has all five keys; a port missing from a table gets None for that statistic.
py::object masterGetPortStat(Call& call) {
  auto [self, port] = call.args<2>();
  py::dict result;
  for (const char* table : kPortEntry) {
    py::object record = lookup(self.attr(statName(table)), port);
    result[statName(table)] = statOf(call, record);
  }
  return result;
}

py::object masterGetStat(Call& call) {
  auto [self, port] = call.args<2>();
  // With a port, the result is only that port's dict, without driver or address.
  if (!port.is_none()) return self.attr(PYC_NAME("getPortStat"))(port);
  py::dict result;
  result[PYC_NAME("driver")] = self.attr(PYC_NAME("_drvName"));
  result[PYC_NAME("address")] = self.attr(PYC_NAME("_addr"));
  const std::array<const char*, 5> recordOrder = {"discoveryAllDuration", "discoveryAllRepeats",
                                                  "discoveryAddrDuration", "discoveryAddrRepeats",
                                                  "masterConnectDuration"};
  for (const char* table : recordOrder) result[statName(table)] = statOf(call, self.attr(statName(table)));
  for (const char* table : kPortEntry) result[statName(table)] = mergeOf(call, self.attr(statName(table)));
  py::dict ports;
  py::object getPortStat = self.attr(PYC_NAME("getPortStat"));
  // Ports come from the `receiveRepeats` port dict, the same source the store's report uses.
  for (const py::object& p : snapshotKeys(self.attr(PYC_NAME("receiveRepeats")))) ports[p] = getPortStat(p);
  result[PYC_NAME("ports")] = ports;
  return result;
}

py::object masterClear(Call& call) {
  auto [self, ports, values] = call.args<3>();
  // A single int port becomes a one-element tuple, so port 0 is cleared alone instead of being
  // read as false, which would mean every port.
  if (PyLong_Check(ports.ptr())) ports = py::make_tuple(ports);
  const std::vector<py::object> statistics = resolveStatistics(self, values);
  py::object masterRecords = self.attr(PYC_NAME("_addrStats"));
  py::object clearStat = call.global("Statistics").attr(PYC_NAME("_clearStat"));
  const bool somePorts = truthy(ports);
  for (const py::object& statistic : statistics) {
    bool isMasterRecord = false;
    // Identity only: no Python code runs in the body.
    for (py::handle record : masterRecords) isMasterRecord = isMasterRecord || record.ptr() == statistic.ptr();
    // A master record is cleared whole, whatever ports were given.
    if (isMasterRecord) {
      clearStat(statistic);
      continue;
    }
    std::vector<py::object> targets;
    if (somePorts) {
      // Owned copies, taken before any Python code runs.
      for (py::handle p : ports) targets.push_back(py::reinterpret_borrow<py::object>(p));
    } else {
      // Without ports, every port now in the dict is cleared; a given port that the dict lacks is
      // skipped by the lookup below.
      targets = snapshotKeys(statistic);
    }
    for (const py::object& p : targets) {
      if (py::object record = lookup(statistic, p)) record.attr(PYC_NAME("clear"))();
    }
  }
  return py::none();
}

py::object masterRepr(Call& call) {
  auto [self] = call.args<1>();
  return jsonRecord(call, "MasterStatistics", self.attr(PYC_NAME("getStat"))());
}

// ---------------------------------------------------------------------------
// DevStatistics

py::object devInit(Call& call) {
  auto [self, store, drv, port, address] = call.args<5>();
  // The device selector decides the binding. `checkDev` creates the master-level and port records
  // before they are indexed below, so the lookups find them.
  py::object sel = call.global("Statistics").attr(PYC_NAME("getDeviceSel"))(drv, port, address);
  py::object drvName = sel[py::int_(0)], addr = sel[py::int_(1)], selPort = sel[py::int_(2)];
  store.attr(PYC_NAME("checkDev"))(drvName, addr, selPort);
  self.attr(PYC_NAME("_drvName")) = drvName;
  self.attr(PYC_NAME("_addr")) = addr;
  self.attr(PYC_NAME("_port")) = selPort;
  py::tuple masterSel = py::make_tuple(drvName, addr);
  const std::array<const char*, 5> bindOrder = {"receiveRepeats", "sendRepeats", "receiveDuration",
                                                "sendReceiveDuration", "drvConnectDuration"};
  for (const char* table : bindOrder) {
    py::object ports = store.attr(statName(table))[masterSel];
    // Each attribute is one port's record, not the port dict, so a device view sees only its own
    // port.
    self.attr(statName(table)) = ports[selPort];
  }
  // Keyed by (address, port), the same pair `checkDev` used.
  self.attr(PYC_NAME("devConnectDuration")) = store.attr(PYC_NAME("devConnectDuration"))[py::make_tuple(addr, selPort)];
  call.global("BaseStatistics").attr("__init__")(self);
  return py::none();
}

// Every value is one record's `stat`, with no merging.
py::object devGetStat(Call& call) {
  auto [self] = call.args<1>();
  py::dict result;
  result[PYC_NAME("driver")] = self.attr(PYC_NAME("_drvName"));
  result[PYC_NAME("address")] = self.attr(PYC_NAME("_addr"));
  result[PYC_NAME("port")] = self.attr(PYC_NAME("_port"));
  const std::array<const char*, 6> order = {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                                            "receiveRepeats",     "receiveDuration",    "sendReceiveDuration"};
  for (const char* table : order) result[statName(table)] = statOf(call, self.attr(statName(table)));
  return result;
}

py::object devClear(Call& call) {
  auto [self, values] = call.args<2>();
  // Each resolved name is a record bound in `__init__`, so it is cleared directly; the store and
  // the master view share the same record.
  for (const py::object& record : resolveStatistics(self, values)) record.attr(PYC_NAME("clear"))();
  return py::none();
}

py::object devRepr(Call& call) {
  auto [self] = call.args<1>();
  return jsonRecord(call, "DeviceStatistics", self.attr(PYC_NAME("getStat"))());
}

}  // namespace

// The store is passed as `stat`; `Statistics.getMasterStatistics` builds one view per master
// selector and caches it.
ClassSpec masterStatisticsClass() {
  return ClassSpec("MasterStatistics", {"BaseStatistics"}, "Master driver statisticts")
      .method("__init__", "self, stat, drv, addr=None", masterInit)
      .method("clear", "self, ports=None, values=None", masterClear, "Clear some or all statistics.")
      .method("getPortStat", "self, port", masterGetPortStat, "Get master port statistics (dict or None)")
      .method("getStat", "self, port=None", masterGetStat, "Get master statistics (dict)")
      .method("__repr__", "self", masterRepr, "Returns the object data in JSON format");
}

// The store is passed as `stat`; `Statistics.getDevStatistics` builds one view per device selector
// and caches it.
ClassSpec devStatisticsClass() {
  return ClassSpec("DevStatistics", {"BaseStatistics"}, "Device statistics")
      .method("__init__", "self, stat, drv, port=None, address=None", devInit)
      .method("clear", "self, values=None", devClear, "Clear some or all statistics.")
      .method("getStat", "self", devGetStat, "Get device statistics (dict)")
      .method("__repr__", "self", devRepr, "Returns the object data in JSON format");
}

}  // namespace kolbrand
