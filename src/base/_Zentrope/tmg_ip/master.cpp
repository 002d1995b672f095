// TmgIpMasterDriver: construction, connect with the connect telegram, the
// connection refresh, disconnect with the release telegram, master info and
// record, the JSON rendering, and the master's side of the shared socket
// (requests, receives, events, the stream queue and the pause counter of the
// event polls), all forwarded to the base driver under the master's address.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/tmg_ip/telegrams.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <climits>

namespace zentrope::tmg::ip {
namespace {

constexpr double kRefreshAfter = 60.0;

py::object base(py::handle self) { return self.attr(PYC_NAME("baseDrv")); }
py::object address(py::handle self) { return self.attr(PYC_NAME("address")); }
py::object masterNow(const Call& call) { return call.global(PYC_NAME("time")).attr(PYC_NAME("time"))(); }

py::bytes bytesOf(const Bytes& data) { return py::bytes(reinterpret_cast<const char*>(data.data()), data.size()); }

void masterDebugLine(const Call& call, const char* format, py::handle value) {
  py::object logger = frontLogger(call);
  if (!logger.is_none()) logTo(logger, PYC_NAME("debug"), format, value);
}

// The release telegram, awaited but not evaluated; a failure is only logged.
void sendRelease(Call& call, py::handle self) {
  try {
    py::object stat = self.attr(PYC_NAME("_getStat"))(-1);
    base(self).attr(PYC_NAME("_processTMG"))(address(self), bytesOf(releaseTelegram()), stat,
                                             py::arg("raiseErr") = false);
  } catch (py::error_already_set& error) {
    if (!transport::isOrdinary(error)) throw;
    masterDebugLine(call, "TMG-IP: failed to disconnect (error %s)", transport::firstArg(error));
  }
}

// `counter + delta` (delta is 1 or -1) for the pause counter of the event
// polls of every master on the base driver. An integer counter is summed
// here, not by its own `__add__`, which for an int subclass would be Python
// code: read, sum and store are then one step, since the GIL is held and no
// other thread runs between them.
py::object counterPlus(py::handle counter, long delta) {
  if (PyLong_Check(counter.ptr())) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(counter.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && value > LLONG_MIN && value < LLONG_MAX) return py::int_(value + delta);
  }
  return pyclass::checked(PyNumber_Add(counter.ptr(), py::int_(delta).ptr()));
}

// The counter is changed without a lock. Any other counter's sum is its own
// Python code, during which another master's update may be stored: the sum
// is stored only while the counter is still the one it was made from
// (nothing runs between that look and the store), and is made again from
// the new one otherwise, as a compare-and-swap would. No update is lost.
void addToPauseCounter(py::handle self, long delta) {
  py::object drv = base(self);
  for (;;) {
    py::object counter = drv.attr(PYC_NAME("_eventCheckDisabled"));
    py::object sum = counterPlus(counter, delta);
    if (py::object(drv.attr(PYC_NAME("_eventCheckDisabled"))).is(counter)) {
      drv.attr(PYC_NAME("_eventCheckDisabled")) = sum;
      return;
    }
  }
}

double secondsSinceStamp(const Call& call, py::handle self) {
  py::object stamp = base(self).attr(PYC_NAME("lastConnTime"))[address(self)];
  return masterNow(call).cast<double>() - stamp.cast<double>();
}

// The refresh check. With `noLock` the caller holds the socket lock (a data
// storage download, a stream tick): the connect telegram then goes out
// through the unlocked path instead of waiting for a lock this thread holds.
void refreshIfDue(Call& call, py::handle self, bool noLock) {
  const double dt = secondsSinceStamp(call, self);
  if (dt < kRefreshAfter) return;
  py::object logger = frontLogger(call);
  if (!logger.is_none())
    logTo(logger, PYC_NAME("debug"), "TMG-IP: %s: sending connection refresh (%.1f s)", address(self), py::float_(dt));
  if (noLock) {
    sendConnect(call, self, true);
  } else {
    self.attr(PYC_NAME("_sendConnectCmd"))();
  }
}

}  // namespace

bool sendConnect(Call& call, py::handle self, bool noLock) {
  py::object drv = base(self);
  py::object where = address(self);
  py::object stat = self.attr(PYC_NAME("_getStat"))(-1);
  py::object triple = drv.attr(PYC_NAME("_processTMG"))(where, bytesOf(connectTelegram()), stat,
                                                        py::arg("raiseErr") = false, py::arg("noLock") = noLock);
  py::object payload = triple[py::int_(0)];
  bool accepted = false;
  if (!payload.is_none()) {
    ByteView view(payload);
    accepted = connectAccepted(view.span());
  }
  if (accepted) {
    master::MasterLock guard(call, self.attr(PYC_NAME("_commThreadLock")), !noLock);
    drv.attr(PYC_NAME("lastConnTime"))[where] = masterNow(call);
  }
  return accepted;
}

py::object masterDriverInit(Call& call) {
  auto [self, baseDrv, addr, options, connect] = call.args<5>();
  framework::requireOptions(options);
  // Refused before anything is set or sent, not by the socket deep inside
  // the connect telegram.
  requireMasterAddress(addr);
  call.super().attr(PYC_NAME("__init__"))(baseDrv, addr, options, connect, 0);
  self.attr("_commThreadLock") = baseDrv.attr(PYC_NAME("_threadLock"));
  baseDrv.attr(PYC_NAME("lastConnTime"))[addr] = masterNow(call);
  // The factory-reset word is an option of the master's section; only its
  // digest is kept, so no dump of the driver's state shows it. Every text
  // has a digest (lone surrogates as factoryReset encodes them), so no
  // encoder's error carries the word in its arguments either.
  py::object opts = options.is_none() ? py::object(py::dict()) : options;
  py::object word = opts.attr(PYC_NAME("get"))("factoryResetPassword", "clrok");
  if (!PyUnicode_Check(word.ptr())) pyclass::raiseBuiltin(PyExc_ValueError, "factoryResetPassword must be text");
  py::object encoded = word.attr(PYC_NAME("encode"))("utf-8", "surrogatepass");
  self.attr("_factoryResetDigest") =
      py::module_::import("hashlib").attr(PYC_NAME("sha256"))(encoded).attr(PYC_NAME("digest"))();
  py::object cls = call.global(PYC_NAME("TmgIpMasterDriver"));
  if (py::type::handle_of(self).is(cls)) {
    self.attr("webVersion") = py::float_(2.0);
    self.attr("commands") = cls.attr(PYC_NAME("TmgIpMasterCommands"))(self);
  }
  const bool stay = pyclass::truthy(connect);
  self.attr(PYC_NAME("connect"))(options, py::bool_(!stay));
  if (!stay) self.attr(PYC_NAME("disconnect"))(options);
  framework::commonDrivers(call).attr(PYC_NAME("addMasterDriver"))(addr, self);
  return py::none();
}

// A connect that fails once the master has accepted the connect telegram
// releases the connection again (best effort) and takes back an active
// registration it made, so the master is free and the next connect starts
// clean; the original error goes on.
py::object masterConnect(Call& call) {
  auto [self, options, check, activatePorts] = call.args<4>();
  py::object where = address(self);
  if (pyclass::truthy(self.attr(PYC_NAME("connected"))()))
    raiseDriverException(call, framework::fill("Master %s already connected.", where));
  py::object t0 = masterNow(call);
  base(self).attr(PYC_NAME("_readBuffer")).attr(PYC_NAME("pop"))(where, py::none());
  if (!pyclass::truthy(self.attr(PYC_NAME("_sendConnectCmd"))()))
    raiseDriverException(call, py::str("Failed to connect."));

  const bool checking = pyclass::truthy(check);
  bool registered = false;
  try {
    self.attr(PYC_NAME("getMasterInfo"))();
    if (py::int_(0).equal(self.attr(PYC_NAME("numPorts")))) {
      self.attr(PYC_NAME("_getNumPorts"))(options);
      self.attr(PYC_NAME("_readPortModes"))();
    }
    if (pyclass::truthy(activatePorts) && !checking) self.attr(PYC_NAME("_activatePorts"))(py::none(), options);
    framework::commonDrivers(call).attr(PYC_NAME("addActiveMasterDriver"))(where, self);
    registered = true;
    self.attr(PYC_NAME("_connectStat"))(masterNow(call) - t0);
    self.attr("_connected") = true;
    if (!checking) {
      master::MasterLock guard(call, master::threadLock(self));
      self.attr(PYC_NAME("_setupEventTimer"))();
    }
  } catch (py::error_already_set& error) {
    // The event timer's start is the last step: one that fails leaves the
    // master released, not connected and not registered, like any other.
    master::abandonConnect(call, self, registered);
    if (transport::isOrdinary(error)) sendRelease(call, self);
    throw;
  }
  return py::none();
}

py::object masterConnected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object masterDisconnect(Call& call) {
  auto [self, options, force, removeDriverOrigin] = call.args<4>();
  const bool wasConnected = pyclass::truthy(self.attr(PYC_NAME("connected"))());
  if (!wasConnected && !pyclass::truthy(removeDriverOrigin))
    raiseDriverException(call, framework::fill("Master %s already disconnected.", address(self)));
  py::object disconnectMaster = self.attr(PYC_NAME("_disconnectMaster"));
  disconnectMaster(options, force, py::arg("checkOnly") = true);
  self.attr(PYC_NAME("_disconnectDefault"))(py::none(), options);
  {
    master::MasterLock guard(call, master::threadLock(self));
    base(self).attr(PYC_NAME("_pdStreamBuffer")).attr(PYC_NAME("pop"))(address(self), py::none());
  }
  self.attr("_connected") = false;
  disconnectMaster(options, force, removeDriverOrigin);
  if (wasConnected) sendRelease(call, self);
  return py::none();
}

py::object masterGetMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  py::object info = base(self).attr(PYC_NAME("getMasterInfo"))(address(self), self.attr(PYC_NAME("_getStat"))(-1));
  self.attr("_masterInfo") = info;
  return info;
}

py::object masterReadEvent(Call& call) {
  auto [self, port] = call.args<2>();
  return master::callByName(call, base(self), PYC_NAME("readEvent"), address(self), port);
}

py::object masterGetStatusEventAvailable(Call& call) {
  auto [self, port] = call.args<2>();
  return master::callByName(call, base(self), PYC_NAME("getStatusEventAvailable"), address(self), port,
                            self.attr(PYC_NAME("numPorts")));
}

py::object disableEventChecking(Call& call) {
  auto [self] = call.args<1>();
  addToPauseCounter(self, 1);
  return py::none();
}

py::object enableEventChecking(Call& call) {
  auto [self] = call.args<1>();
  addToPauseCounter(self, -1);
  return py::none();
}

py::object getMasterEventDef(Call& call) {
  auto [self] = call.args<1>();
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_masterEvents"));
}

py::object masterIsMasterEventCode(Call& call) {
  auto [self, code] = call.args<2>();
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("isMasterEventCode"))(code);
}

py::object masterGetMasterEventName(Call& call) {
  auto [self, code, mode] = call.args<3>();
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("getMasterEventName"))(code, mode);
}

py::object getIoddMasterBridge(Call& call) {
  auto [self] = call.args<1>();
  py::object retries = self.attr(PYC_NAME("_retries"));
  const long tries = std::max(1L, retries.cast<long>());
  py::object discover = base(self).attr(PYC_NAME("discover"));
  for (long i = 0; i < tries; ++i) {
    py::object bridge = discover(address(self));
    if (pyclass::truthy(bridge)) return bridge;
  }
  raiseDriverException(call, py::str(py::str("Failed to get master for ") + py::str(address(self)) +
                                     py::str(". Please increase connectRetries parameter (actual: ") +
                                     py::str(retries) + py::str(")")));
}

py::object masterHasConnectionError(Call& call) {
  auto [self] = call.args<1>();
  return base(self).attr(PYC_NAME("hasConnectionError"))(address(self));
}

py::object streamProcessDataStopCmdIp(Call& call) {
  auto [self] = call.args<1>();
  base(self).attr(PYC_NAME("_streamProcessDataStopCmd"))(address(self), self.attr(PYC_NAME("_pdPort")));
  return py::none();
}

py::object clearStreamBuffer(Call& call) {
  auto [self] = call.args<1>();
  base(self).attr(PYC_NAME("_pdStreamBuffer"))[address(self)] = call.global(PYC_NAME("queue")).attr(
      PYC_NAME("Queue"))();
  return py::none();
}

py::object getStreamBuffer(Call& call) {
  auto [self] = call.args<1>();
  return base(self).attr(PYC_NAME("_pdStreamBuffer"))[address(self)];
}

// Callers hold the socket lock (the stream tick, the stop's last pass): the
// socket's time-out is changed for one non-blocking read and restored on
// every way out. A non-blocking read that meets only other masters'
// datagrams (routed to them) ends with the socket's time-out error: there is
// nothing for this master either way.
py::object hasData(Call& call) {
  auto [self] = call.args<1>();
  py::object buffer = self.attr(PYC_NAME("getStreamBuffer"))();
  if (!pyclass::truthy(buffer.attr(PYC_NAME("empty"))())) {
    py::object data = buffer.attr(PYC_NAME("get_nowait"))();
    return py::make_tuple(py::len(data), data);
  }
  py::object drv = base(self);
  py::object udp = openSocket(call, drv);
  py::object stat = self.attr(PYC_NAME("_getStat"))(self.attr(PYC_NAME("_pdPort")));
  py::object data = py::bytes();
  py::object flags = drv.attr(PYC_NAME("_hasConnErr"));
  py::object flagBefore = flags.attr(PYC_NAME("get"))(address(self), py::none());
  udp.attr(PYC_NAME("settimeout"))(0.0);
  try {
    data = self.attr(PYC_NAME("_recvTMG"))(stat, py::arg("readStream") = true);
  } catch (py::error_already_set& error) {
    const bool empty = error.matches(PyExc_BlockingIOError) ||
                       error.matches(call.global(PYC_NAME("socket")).attr(PYC_NAME("timeout")));
    try {
      udp.attr(PYC_NAME("settimeout"))(drv.attr(PYC_NAME("_timeout")));
    } catch (py::error_already_set&) {
      if (empty) throw;
      // The read's own failure is the one to report.
    }
    if (!empty) throw;
    // A give-up of the non-blocking read is no connection error of this
    // master: its flag stays as it was.
    if (flagBefore.is_none()) {
      flags.attr(PYC_NAME("pop"))(address(self), py::none());
    } else {
      flags[address(self)] = flagBefore;
    }
    return py::make_tuple(0, data);
  }
  udp.attr(PYC_NAME("settimeout"))(drv.attr(PYC_NAME("_timeout")));
  return py::make_tuple(py::len(data), data);
}

py::object checkRefreshConnection(Call& call) {
  auto [self] = call.args<1>();
  refreshIfDue(call, self, false);
  return py::none();
}

py::object sendConnectCmd(Call& call) {
  auto [self] = call.args<1>();
  return py::bool_(sendConnect(call, self, false));
}

py::object masterProcessTMGmsg(Call& call) {
  auto [self, ret, confCode, retPort] = call.args<4>();
  (void)retPort;  // every TMG-IP reply is decoded with its port split off
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_processTMGmsg"))(ret, confCode, true);
}

py::object masterProcessTMG(Call& call) {
  auto [self, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock] = call.args<10>();
  (void)retPort;
  const bool unlocked = pyclass::truthy(noLock);
  if (unlocked) {
    refreshIfDue(call, self, true);
  } else {
    self.attr(PYC_NAME("_checkRefreshConnection"))();
  }
  return base(self).attr(PYC_NAME("_processTMG"))(address(self), data, stat, confCode, wait, raiseErr, errStr, iodd,
                                                  true, noLock);
}

py::object masterSendTMGdata(Call& call) {
  auto [self, data, wait] = call.args<3>();
  return base(self).attr(PYC_NAME("_sendTMGdata"))(address(self), data, wait);
}

py::object masterRecvTMG(Call& call) {
  auto [self, stat, readStream] = call.args<3>();
  return base(self).attr(PYC_NAME("_recvTMG"))(address(self), stat, readStream)[py::int_(0)];
}

py::object masterGetWrongDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  return base(self).attr(PYC_NAME("_getWrongDeviceInfo"))(address(self), port);
}

py::object masterGetLostDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  return base(self).attr(PYC_NAME("getLostDeviceInfo"))(address(self), port);
}

// A master that does not answer still renders: its master info shows the
// error of the request instead.
py::object masterRepr(Call& call) {
  auto [self] = call.args<1>();
  if (!pyclass::truthy(self.attr(PYC_NAME("isValid"))()))
    return framework::jsonRecord(call, "IoddMasterDriver", py::str("invalid"));
  py::object info = self.attr(PYC_NAME("_masterInfo"));
  if (!pyclass::truthy(info)) {
    try {
      info = self.attr(PYC_NAME("getMasterInfo"))();
    } catch (py::error_already_set& error) {
      if (!transport::isOrdinary(error)) throw;
      info = transport::firstArg(error);
    }
  }
  py::object undefIfNone = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("undefIfNone"));
  py::object modes = self.attr(PYC_NAME("_portModes"));
  py::object portInfo = modes;
  if (pyclass::truthy(modes)) {
    py::list names;
    for (py::handle mode : snapshot(modes)) names.append(py::str(mode));
    portInfo = names;
  }
  py::dict data;
  data["address"] = address(self);
  data["driverInfo"] = undefIfNone(self.attr(PYC_NAME("getDriverInfo"))());
  data["masterInfo"] = undefIfNone(info);
  data["portInfo"] = undefIfNone(portInfo);
  data["connected"] = self.attr(PYC_NAME("connected"))();
  return framework::jsonRecord(call, "IoddMasterDriver", data);
}

}  // namespace zentrope::tmg::ip
