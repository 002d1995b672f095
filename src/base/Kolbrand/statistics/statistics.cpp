// BaseStatistics and the process-wide store Statistics: its tables, the
// selectors that key them, creation of records, the merged report and
// selective clearing.
#include "base/Kolbrand/statistics/support.hpp"

#include <array>

namespace kolbrand {
namespace {

using namespace statistics;

// The port-dict tables in the order a new selector's entries are made.
constexpr std::array<const char*, 5> kPortTables = {"receiveRepeats", "sendRepeats", "receiveDuration",
                                                    "sendReceiveDuration", "drvConnectDuration"};


// ---------------------------------------------------------------------------
// BaseStatistics

py::object baseInit(Call& call) {
  // Fills `_statNames` with every public attribute that is a dict or a `Stat`. Callers run it
  // after creating their tables, because attributes set later are not listed.
  auto [self] = call.args<1>();
  py::list names;
  // The list is stored before the walk and filled in place, so `_statNames` is itself an
  // attribute; its leading underscore keeps it out of its own list.
  self.attr(PYC_NAME("_statNames")) = names;
  py::object statClass = call.global("Stat");
  PyObject* listing = PyObject_Dir(self.ptr());
  if (!listing) throw py::error_already_set();
  // `dir()` made the list for this call alone: nothing else can change it.
  for (py::handle attrName : py::reinterpret_steal<py::list>(listing)) {
    // Names starting with an underscore (`_cache`, `_durMs`, `_statNames`) are skipped. Methods
    // and `active` drop out below, since they are neither dicts nor `Stat` instances.
    if (truthy(py::str(attrName).attr("startswith")("_"))) continue;
    py::object value = self.attr(attrName);
    const int isStat = checked(PyObject_IsInstance(value.ptr(), statClass.ptr()));
    if (PyDict_Check(value.ptr()) || isStat) names.append(attrName);
  }
  return py::none();
}

// Any attribute passes the `hasattr` check, not only those in `_statNames`; `resolveStatistics`
// restricts the names before it calls this.
py::object baseGetStatistic(Call& call) {
  auto [self, name] = call.args<2>();
  if (!truthy(call.global("hasattr")(self, name))) raiseKeyError("Statistic not found: %s", name);
  return self.attr(name);
}

// ---------------------------------------------------------------------------
// Statistics: construction and selectors

py::object newStat(const Call& call, const char* settings) {
  // With no settings name the record is `Stat()`. Otherwise the class attribute is unpacked, so
  // "_durMs" gives `Stat(1000, "%.3f ms")` and "_durSec" gives `Stat(1, "%.3f s")`.
  py::object statClass = call.global("Stat");
  if (!settings) return statClass();
  py::object cls = call.global("Statistics");
  return statClass(*cls.attr(statName(settings)));
}

// Creates an empty dict per statistic, then the grouping lists that `clear` uses to tell how a
// table is keyed. `BaseStatistics.__init__` runs last so that its `dir()` walk sees all eleven
// tables.
py::object storeInit(Call& call) {
  auto [self, drivers] = call.args<2>();
  self.attr(PYC_NAME("active")) = py::bool_(true);
  const std::array<const char*, 11> tables = {
      "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
      "masterConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
      "drvConnectDuration", "devConnectDuration"};
  for (const char* table : tables) self.attr(statName(table)) = py::dict();
  self.attr(PYC_NAME("_cache")) = py::dict();
  py::dict addrPorts;
  // The "sim" address is known from the start, so the address filter of `clear` accepts it before
  // any view exists.
  addrPorts[py::str("sim")] = py::list();
  self.attr(PYC_NAME("_addrPorts")) = addrPorts;
  const std::array<const char*, 10> driverStats = {
      "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
      "masterConnectDuration", "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
      "sendReceiveDuration"};
  // `_driverStats` holds the table objects themselves, all keyed by (driver, address) selectors;
  // `clear` matches tables against it by identity.
  py::list selectorTables;
  for (const char* table : driverStats) selectorTables.append(self.attr(statName(table)));
  self.attr(PYC_NAME("_driverStats")) = selectorTables;
  py::list addrStats;
  // `devConnectDuration` is the one table keyed by (address, port) instead of by selector.
  addrStats.append(self.attr(PYC_NAME("devConnectDuration")));
  self.attr(PYC_NAME("_addrStats")) = addrStats;
  py::list driverNames;
  // Only the names are kept, as each driver's `driverName()` returned them at construction;
  // `clear(driver=...)` checks its filter against them.
  for (py::handle drv : snapshot(drivers)) driverNames.append(drv.attr(PYC_NAME("driverName"))());
  self.attr(PYC_NAME("_driverNames")) = driverNames;
  call.global("BaseStatistics").attr("__init__")(self);
  return py::none();
}

bool isSim(py::handle driverName) { return py::reinterpret_borrow<py::object>(driverName).equal(py::str("Sim")); }

// Example: a Sim driver gives ("Sim", "sim") whatever `addr` is. Another driver with addr "a1"
// gives (its name, "a1"). With no addr or an empty one, the key becomes (`baseDrv.driverName()`,
// `drv.address`).
py::object getMasterSel(Call& call) {
  auto [drv, addr] = call.args<2>();
  py::object drvName = drv.attr(PYC_NAME("driverName"))();
  if (isSim(drvName)) return py::make_tuple(drvName, "sim");
  const bool given = truthy(addr);
  if (given) return py::make_tuple(drvName, addr);
  py::object baseName = drv.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("driverName"))();
  return py::make_tuple(baseName, drv.attr(PYC_NAME("address")));
}

// Device selectors add the port as a third part. A Sim driver maps to ("Sim", "sim", 0). Without a
// port, the base driver's name, the master's address and the driver's own port are used. With a
// port but no address, the driver's own address is used.
py::object getDeviceSel(Call& call) {
  auto [drv, port, address] = call.args<3>();
  py::object drvName = drv.attr(PYC_NAME("driverName"))();
  if (isSim(drvName)) return py::make_tuple(drvName, "sim", 0);
  if (port.is_none()) {
    py::object baseName = drv.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("driverName"))();
    py::object masterAddress = drv.attr(PYC_NAME("master")).attr(PYC_NAME("address"));
    return py::make_tuple(baseName, masterAddress, drv.attr(PYC_NAME("port")));
  }
  if (address.is_none()) {
    py::object baseName = drv.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("driverName"))();
    return py::make_tuple(baseName, drv.attr(PYC_NAME("address")), port);
  }
  return py::make_tuple(drvName, address, port);
}

// ---------------------------------------------------------------------------
// Statistics: records and views, each made once per key

py::object checkMaster(Call& call) {
  // For a master selector, creates a record in each of the five master tables and an empty port
  // dict in each of the five port tables. Entries that already exist are kept.
  auto [self, sel] = call.args<2>();
  // Every entry goes in through insertIfAbsent: a thread that loses the race
  // for a new selector finds the winner's records and keeps using those.
  const std::array<const char*, 5> masterSettings = {"_durMs", "_durMs", nullptr, nullptr, "_durSec"};
  for (std::size_t i = 0; i < kMasterTables.size(); ++i) {
    insertIfAbsent(self.attr(statName(kMasterTables[i])), sel, [&] { return newStat(call, masterSettings[i]); });
  }
  for (const char* table : kPortTables) {
    insertIfAbsent(self.attr(statName(table)), sel, [] { return py::dict(); });
  }
  return py::none();
}

py::object checkDev(Call& call) {
  // The master level is made first, because `checkMaster` creates the port dicts this method
  // fills.
  auto [self, drvName, addr, port] = call.args<4>();
  py::tuple sel = py::make_tuple(drvName, addr);
  py::tuple pair = py::make_tuple(addr, port);
  self.attr(PYC_NAME("checkMaster"))(sel);
  // Paired by position with `kPortTables`: repeats with default settings, receive and send-receive
  // durations in milliseconds, and driver connection time in seconds.
  const std::array<const char*, 5> portSettings = {nullptr, nullptr, "_durMs", "_durMs", "_durSec"};
  for (std::size_t i = 0; i < kPortTables.size(); ++i) {
    py::object ports = self.attr(statName(kPortTables[i]))[sel];
    insertIfAbsent(ports, port, [&] { return newStat(call, portSettings[i]); });
  }
  // Device connection time is keyed by (address, port) only, so two drivers with the same address
  // and port share this record.
  insertIfAbsent(self.attr(PYC_NAME("devConnectDuration")), pair, [&] { return newStat(call, "_durSec"); });
  return py::none();
}

// Gives one view per master selector: the cached view when there is one, otherwise a new
// `MasterStatistics` that is then cached.
py::object getMasterStatistics(Call& call) {
  auto [self, drv, addr] = call.args<3>();
  py::object sel = self.attr(PYC_NAME("getMasterSel"))(drv, addr);
  py::object cache = self.attr(PYC_NAME("_cache"));
  if (py::object view = lookup(cache, sel)) return view;
  // The address is registered before the view is built, because `MasterStatistics.__init__` looks
  // `addr` up in `_addrPorts` and raises KeyError when it is missing; both use `addr` as passed.
  insertIfAbsent(self.attr(PYC_NAME("_addrPorts")), addr, [] { return py::list(); });
  py::object view = call.global("MasterStatistics")(self, drv, addr);
  // Another thread may have cached a view for the selector meanwhile: both
  // bind the same records, and every caller gets the one that was stored.
  return insertIfAbsent(cache, sel, [&] { return view; });
}

py::object getDevStatistics(Call& call) {
  auto [self, drv, port, address] = call.args<4>();
  py::object sel = self.attr(PYC_NAME("getDeviceSel"))(drv, port, address);
  py::object cache = self.attr(PYC_NAME("_cache"));
  if (py::object view = lookup(cache, sel)) return view;
  // The address registered is the selector's, which for a call without port or address comes from
  // the driver, so `clear(addr=...)` accepts it.
  py::object selAddress = sel[py::int_(1)];
  insertIfAbsent(self.attr(PYC_NAME("_addrPorts")), selAddress, [] { return py::list(); });
  py::object view = call.global("DevStatistics")(self, drv, port, address);
  return insertIfAbsent(cache, sel, [&] { return view; });
}

// ---------------------------------------------------------------------------
// Statistics: summaries, report, clearing

py::object stat(Call& call) {
  // A falsy record, None included, yields None; otherwise the result is the record's own
  // `getStat()`.
  auto [record] = call.args<1>();
  const bool truth = truthy(record);
  if (!truth) return py::none();
  return record.attr(PYC_NAME("getStat"))();
}

// A falsy table (None or an empty dict) yields None. Otherwise the values are copied in one
// snapshot and merged through `StatMerge`.
py::object mergestat(Call& call) {
  auto [table] = call.args<1>();
  const bool truth = truthy(table);
  if (!truth) return py::none();
  py::list records;
  for (const py::object& value : snapshotValues(table)) records.append(value);
  return call.global("StatMerge")(records).attr(PYC_NAME("getStat"))();
}

// Clears recursively: each value of a dict is cleared in turn, so a table of port dicts reaches
// every port record. Anything else needs a `clear()` method. The dicts keep their keys.
void clearStat(py::handle astat) {
  if (PyDict_Check(astat.ptr())) {
    for (const py::object& value : snapshotValues(astat)) clearStat(value);
    return;
  }
  astat.attr(PYC_NAME("clear"))();
}

py::object clearStatStatic(Call& call) {
  auto [astat] = call.args<1>();
  clearStat(astat);
  return py::none();
}

// Builds the report: merged totals per table, then one entry per master selector found in
// `receiveRepeats`, with per-port detail only when `getPorts` is true.
py::object getStat(Call& call) {
  auto [self, getPorts] = call.args<2>();
  const bool withPorts = truthy(getPorts);
  py::object statOf = self.attr(PYC_NAME("stat"));
  py::object mergeOf = self.attr(PYC_NAME("mergestat"));
  const std::array<const char*, 11> totals = {
      "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
      "masterConnectDuration", "drvConnectDuration", "devConnectDuration", "receiveRepeats", "sendRepeats",
      "receiveDuration", "sendReceiveDuration"};
  py::dict report;
  for (const char* table : totals) report[statName(table)] = mergeOf(self.attr(statName(table)));

  py::dict masters;
  // Every selector that went through `checkMaster` has a port dict in `receiveRepeats`, so its
  // keys stand for the set of masters.
  for (const auto& [sel, ports] : snapshotItems(self.attr(PYC_NAME("receiveRepeats")))) {
    py::dict entry;
    entry[PYC_NAME("driver")] = sel[py::int_(0)];
    for (const char* table : kMasterTables) {
      py::object record = lookup(self.attr(statName(table)), sel);
      // A selector missing from a table gives a null object, which is passed on as None so `stat`
      // reports None.
      entry[statName(table)] = statOf(record ? record : py::none());
    }
    for (const char* table : kPortEntry) {
      py::object inner = lookup(self.attr(statName(table)), sel);
      entry[statName(table)] = mergeOf(inner ? inner : py::none());
    }
    const std::vector<py::object> portKeys = snapshotKeys(ports);
    // A master with no ports yet gets no "ports" key at all, even when ports were asked for.
    if (withPorts && !portKeys.empty()) {
      py::dict portEntries;
      for (const py::object& port : portKeys) {
        py::dict portEntry;
        for (const char* table : kPortEntry) {
          py::object inner = lookup(self.attr(statName(table)), sel);
          // Port keys come from `receiveRepeats`, so a port absent from another table reports None
          // there.
          py::object record = inner ? lookup(inner, port) : py::object();
          portEntry[statName(table)] = statOf(record ? record : py::none());
        }
        portEntries[port] = portEntry;
      }
      entry[PYC_NAME("ports")] = portEntries;
    }
    // Entries are keyed by the address alone (the selector's second part); the driver name is kept
    // inside the entry.
    masters[sel[py::int_(1)]] = entry;
  }
  report[PYC_NAME("masters")] = masters;
  return report;
}

py::object storeRepr(Call& call) {
  auto [self] = call.args<1>();
  // `getStat()` runs with its default, so the text has no per-port detail.
  return jsonRecord(call, "GlobalStatistics", self.attr(PYC_NAME("getStat"))());
}

// A name or address filter: a non-empty text is a list of one, any other true
// value a snapshot of what it lists (the names' `__eq__` runs while the filter
// is used), None or an empty value no filter (an empty object).
py::object filterList(py::handle value) {
  if (isNonEmptyText(value)) return py::make_tuple(value);
  if (!truthy(value)) return py::object();
  return snapshot(value);
}

bool contains(py::handle container, py::handle item) {
  // Uses Python's `in`, so on a dict such as `_addrPorts` it tests the keys.
  const int found = checked(PySequence_Contains(container.ptr(), item.ptr()));
  return found != 0;
}

bool isOneOf(py::handle table, py::handle tables) {
  // Identity only: no Python code runs in the body.
  for (py::handle t : tables) {
    if (t.ptr() == table.ptr()) return true;
  }
  return false;
}

// Validates both filters and every statistic name before clearing anything, so a bad driver,
// address or name leaves all records as they were.
py::object storeClear(Call& call) {
  auto [self, addrGiven, values, driverGiven] = call.args<4>();
  py::object addr = filterList(addrGiven);
  py::object driver = filterList(driverGiven);
  // A null object from `filterList` means no filter, and its boolean value is false.
  const bool byDriver = static_cast<bool>(driver);
  const bool byAddr = static_cast<bool>(addr);

  // Both filters are tuples or snapshots: a name's `__eq__` cannot change them.
  if (byDriver) {
    py::object known = self.attr(PYC_NAME("_driverNames"));
    for (py::handle d : driver) {
      if (!contains(known, d)) raiseKeyError("Driver not found: %s", d);
    }
  }
  if (byAddr) {
    py::object known = self.attr(PYC_NAME("_addrPorts"));
    for (py::handle a : addr) {
      if (!contains(known, a)) raiseKeyError("Address not found: %s", a);
    }
  }
  const std::vector<py::object> tables = resolveStatistics(self, values);

  const bool filtered = byDriver || byAddr;
  py::object driverStats = self.attr(PYC_NAME("_driverStats"));
  py::object addrStats = self.attr(PYC_NAME("_addrStats"));
  py::object clearOne = self.attr(PYC_NAME("_clearStat"));
  // A selector passes when each given filter contains its matching part: the driver at index 0,
  // the address at index 1. Example: driver ("A",) with no address filter keeps ("A", "x") and
  // drops ("B", "x").
  auto selected = [&](py::handle sel) {
    if (byDriver && !contains(driver, sel[py::int_(0)])) return false;
    if (byAddr && !contains(addr, sel[py::int_(1)])) return false;
    return true;
  };
  for (const py::object& table : tables) {
    if (!filtered) {
      // With no filter, the whole table is cleared recursively, port dicts included.
      clearOne(table);
    } else if (isOneOf(table, driverStats)) {
      // The walk runs over a snapshot of the items, so entries added meanwhile are not visited.
      for (const auto& [sel, value] : snapshotItems(table)) {
        if (selected(sel)) clearOne(value);
      }
    } else if (isOneOf(table, addrStats)) {
      // Keyed by (address, port): the filter applies to the address. A driver
      // filter selects the addresses it has selectors for.
      py::set addresses;
      // Example: with selectors ("A", "x") and ("B", "y") and the driver filter ("A",), the set is
      // {"x"}, so only the records keyed ("x", port) are cleared.
      for (py::handle selectorTable : snapshot(driverStats)) {
        for (const py::object& sel : snapshotKeys(selectorTable)) {
          if (selected(sel)) addresses.add(sel[py::int_(1)]);
        }
      }
      for (const auto& [pair, record] : snapshotItems(table)) {
        if (contains(addresses, pair[py::int_(0)])) clearOne(record);
      }
    } else {
      // Any other table is cleared whole, even under a filter.
      clearOne(table);
    }
  }
  return py::none();
}

}  // namespace

// The base class holds only `__init__` and `getStatistic`; the store and the views inherit both.
ClassSpec baseStatisticsClass() {
  return ClassSpec("BaseStatistics", {}, "Base Statistics")
      .method("__init__", "self", baseInit)
      .method("getStatistic", "self, name", baseGetStatistic, "Get statistic by name");
}

// `_durSec` and `_durMs` are class-level tuples that `newStat` unpacks into `Stat`'s two
// arguments. The static methods (`stat`, `mergestat`, `_clearStat` and the selector builders) are
// what the views call through the class.
ClassSpec statisticsClass() {
  return ClassSpec("Statistics", {"BaseStatistics"}, "Statisticts")
      .attr("_durSec", [](const pyclass::BodyContext&) { return py::object(py::make_tuple(1, "%.3f s")); })
      .attr("_durMs", [](const pyclass::BodyContext&) { return py::object(py::make_tuple(1000, "%.3f ms")); })
      .method("__init__", "self, drivers", storeInit)
      .method("getMasterStatistics", "self, drv, addr=None", getMasterStatistics, "Get cached master stat.")
      .method("getDevStatistics", "self, drv, port=None, address=None", getDevStatistics, "Get cached dev stat.")
      .method("checkMaster", "self, sel", checkMaster)
      .method("checkDev", "self, drvName, addr, port", checkDev)
      .method("clear", "self, addr=None, values=None, driver=None", storeClear, "Clear all statistics")
      .staticmethod("_clearStat", "astat", clearStatStatic)
      .method("getStat", "self, getPorts=False", getStat, "Get overall statistics (dict)")
      .method("__repr__", "self", storeRepr, "Returns the object data in JSON format")
      .staticmethod("getMasterSel", "drv, addr=None", getMasterSel)
      .staticmethod("getDeviceSel", "drv, port=None, address=None", getDeviceSel)
      .staticmethod("stat", "stat", stat, "Get statistics")
      .staticmethod("mergestat", "stats", mergestat, "Get collected statistics");
}

}  // namespace kolbrand
