// UsbSerialMasterDriver: the serial line of a USB master. Opens the port,
// identifies the master over it, brings it into the connected state, closes
// the port on disconnect and reopens it (possibly under a new device name)
// on reconnect; also the pause counter of the event poll.
//
// The port is opened exclusively: a second descriptor on the same line would
// take bytes out of the other's frames, and it is closed only by whoever
// holds the master's lock, never under an exchange. A connect opens the
// master the driver was made for, wherever the host lists its USB device now,
// or fails. A connect that fails leaves nothing behind: the port is closed
// and a registration it made is taken back before the original error goes
// on, so the next connect starts clean; a master whose line is lost for good
// is left disconnected, with nothing of it running or registered, and its
// next reconnect looks for it again.
#include "base/_Zentrope/transport/transport.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace zentrope::transport {
namespace {

constexpr int kBaudRate = 115200;
constexpr int kIdentificationTries = 10;
constexpr double kIdentificationPause = 0.1;

py::object openPort(const Call& call, py::handle self, py::handle device) {
  return serialPackage(call).attr("Serial")(device, kBaudRate,
                                              py::arg("timeout") = self.attr(PYC_NAME("_timeout")),
                                              py::arg("write_timeout") = self.attr(PYC_NAME("_timeout")),
                                              py::arg("exclusive") = true);
}

// Close a port whose errors no longer matter (it is being replaced or
// abandoned).
void closeQuietly(py::handle port) {
  if (port.is_none()) return;
  try {
    port.attr(PYC_NAME("close"))();
  } catch (py::error_already_set& e) {
    if (!isOrdinary(e)) throw;
  }
}

// The master's port, taken from it under its lock: an exchange under way
// (which holds the lock from its write to its last read) keeps the port to
// its end, and one that comes after finds none and fails as not connected.
// So no read ever uses a descriptor that was closed under it, nor one that
// another open got again after the close. The caller holds no `_threadLock`.
py::object takePort(Call& call, py::handle self) {
  master::MasterLock lock(call, master::threadLock(self));
  py::object port = self.attr(PYC_NAME("handle"));
  self.attr("handle") = py::none();
  return port;
}

// Close the master's port and forget it.
void dropPort(Call& call, py::handle self) { closeQuietly(takePort(call, self)); }

void logDebug(const Call& call, const char* format, py::handle value) {
  if (py::object logger = frontLogger(call); !logger.is_none()) logTo(logger, PYC_NAME("debug"), format, value);
}

// Steps that only tidy up after a failure: an ordinary error of theirs is
// logged and dropped, the failure that made them necessary is the one the
// caller gets.
template <typename Step>
void tidily(const Call& call, Step&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!isOrdinary(e)) throw;
    logDebug(call, "TMG-USB: failed to disconnect: %s", firstArg(e));
  }
}

bool closedForGood(py::handle self) {
  py::object closed = pyclass::optionalAttr(self, "_closed");
  return closed && pyclass::truthy(closed);
}

// A master that counted as connected and whose line is lost for good (a
// reconnect or a connect that could not open or identify it again) ends as a
// forced disconnect ends it, without a word to the master: its event timer
// and stream stopped, its device drivers disconnected, its active
// registration taken back, its port closed. Nothing of it runs on, and a
// close, a disconnect or the next connect finds a disconnected master. The
// caller holds no `_threadLock`.
void abandonLine(Call& call, py::handle self) {
  tidily(call, [&] { self.attr(PYC_NAME("_disconnectDefault"))(py::none(), py::none(), py::none()); });
  // While the port object is still there: a USB device driver counts as
  // connected, and disconnects, only while its master has one.
  tidily(call, [&] { self.attr(PYC_NAME("_disconnectMaster"))(py::none(), true, false); });
  self.attr("_connected") = false;
  tidily(call, [&] {
    py::object drivers = framework::commonDrivers(call);
    py::object address = self.attr(PYC_NAME("address"));
    if (pyclass::truthy(drivers.attr(PYC_NAME("checkActiveMasterDriver"))(address)) &&
        py::object(drivers.attr(PYC_NAME("getActiveMasterDriver"))(address)).is(self))
      drivers.attr(PYC_NAME("removeActiveMasterDriver"))(address, true);
  });
  dropPort(call, self);
}

// A master whose line was lost while it counted as connected, left
// disconnected by `abandonLine`: unlike one its application disconnected, it
// is still wanted, and a reconnect looks for it again (`_lineLost`, until a
// connect succeeds).
void loseLine(Call& call, py::handle self) {
  abandonLine(call, self);
  self.attr("_lineLost") = true;
}

bool lineLostBefore(py::handle self) {
  py::object lost = pyclass::optionalAttr(self, "_lineLost");
  return lost && pyclass::truthy(lost);
}

// Undo a failed connect. Once the master was identified, the common
// disconnect steps still talk to it. A master whose line was lost before
// this connect is then taken down as a whole; any other loses the
// registration this connect made (`registered`) and its port.
void undoConnect(Call& call, py::handle self, py::handle options, bool identified, bool registered, bool lineLost,
                 bool ordinary) {
  if (identified && ordinary) {
    tidily(call, [&] {
      py::object sioOutput = call.global("IoddMasterDriver").attr("Mode").attr("SIO_OUTPUT");
      self.attr(PYC_NAME("_disconnectDefault"))(py::none(), options, py::none(), sioOutput);
    });
  }
  if (lineLost) {
    loseLine(call, self);
    return;
  }
  // Not connected first: without force the registry takes back only a
  // master that reports itself not connected.
  self.attr("_connected") = false;
  if (registered)
    tidily(call, [&] {
      framework::commonDrivers(call).attr(PYC_NAME("removeActiveMasterDriver"))(self.attr(PYC_NAME("address")));
    });
  dropPort(call, self);
}

// What of a master belongs to the port it has open: a read over another
// port must neither take from nor leave anything to the master's own line.
constexpr const char* kLineState[] = {"handle", "nextdata", "_hasConnErr", "_lineUnsettled", "_outstandingReplies"};

// The master's line state set aside while it talks over another port, and
// put back (an item the master did not have is removed again).
class LineSetAside {
 public:
  explicit LineSetAside(py::handle master) : master_(master) {
    for (std::size_t i = 0; i < std::size(kLineState); ++i) saved_[i] = pyclass::optionalAttr(master, kLineState[i]);
  }
  void restore() {
    for (std::size_t i = 0; i < std::size(kLineState); ++i) {
      if (saved_[i]) {
        master_.attr(kLineState[i]) = saved_[i];
      } else if (PyObject_HasAttrString(master_.ptr(), kLineState[i]) && PyObject_DelAttrString(master_.ptr(), kLineState[i]) < 0) {
        throw py::error_already_set();
      }
    }
  }

 private:
  py::handle master_;
  py::object saved_[std::size(kLineState)];
};

// A line opened afresh owes nothing: what the master owed on another line
// cannot come on this one (a master back under another name was enumerated
// anew), and a reply taken as paying for such a send would cost a request
// its answer. Masters that keep no owed replies are left alone.
void forgetOwedReplies(py::handle master) {
  if (py::object owed = pyclass::optionalAttr(master, "_outstandingReplies"); owed && !owed.is_none())
    master.attr("_outstandingReplies") = py::list();
}

[[noreturn]] void refuseNotFound(const Call& call, py::handle info) {
  py::object get = info.attr(PYC_NAME("get"));
  refuse(call, py::str("Master not found: ") + py::str(get("Product Name")) + py::str(", serial ") +
                   py::str(get("Serial Number")));
}

bool knownValue(py::handle value, const char* key) {
  // A port that reports no serial number tells no device from another of
  // its kind.
  return !value.is_none() && (std::string_view(key) != "Serial Number" || pyclass::truthy(value));
}

// What identifies a master: the identification it answers with, and the
// USB device it was found on.
constexpr const char* kIdentityKeys[] = {"Vendor ID", "Device ID", "Serial Number", "USB VID", "USB PID"};

// Whether `info`, just read over a port, is that of the master `known`
// describes: the same value under every identity key that `known` has a
// value for.
bool sameMaster(py::handle known, py::handle info) {
  py::dict before = py::reinterpret_borrow<py::dict>(known);
  py::dict now = py::reinterpret_borrow<py::dict>(info);
  for (const char* key : kIdentityKeys) {
    if (!before.contains(key) || !knownValue(before[key], key)) continue;
    if (!now.contains(key) || !py::object(before[key]).equal(now[key])) return false;
  }
  return true;
}

// The master info a connect is to find again: the last identification, when
// there was one.
py::object knownMaster(py::handle self) {
  py::object info = pyclass::optionalAttr(self, "_masterInfo");
  return info && PyDict_Check(info.ptr()) && pyclass::truthy(info) ? info : py::object();
}

// Of the ports listed with the master's USB identity (their names, in the
// listing's order), the one that is the master's: of those no other master
// driver holds, the port its line is on, else the name it was made with,
// else the first. Two units of one product may share the identity: a port
// still listed under the master's own name is its own, and another one's
// port is never taken for it. None when every port is another's.
std::optional<std::size_t> ownPortAmong(Call& call, py::handle self, py::handle line,
                                        const std::vector<py::object>& names) {
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!portOfAnotherMaster(call, self, names[i])) free.push_back(i);
  py::object address = self.attr(PYC_NAME("address"));
  for (py::handle own : {line, py::handle(address)}) {
    for (std::size_t i : free)
      if (sameName(names[i], own)) return i;
  }
  if (free.empty()) return std::nullopt;
  return free.front();
}

// Where a connect finds the master the driver was made for: on the port the
// host lists with the USB device it was identified on, whatever that port
// is called now (after a replug it may be another name, and the driver's
// own address another master's), its own port first (`ownPortAmong`). None
// when its USB device is not known (the caller opens the address then);
// refused when the device is known and no port listing it is the master's.
std::optional<ListedPort> portOfMaster(Call& call, py::handle self, py::handle known) {
  if (!known) return std::nullopt;
  py::dict info = py::reinterpret_borrow<py::dict>(known);
  for (const char* key : {"USB VID", "USB PID", "Serial Number"}) {
    if (!info.contains(key) || !knownValue(info[key], key)) return std::nullopt;
  }
  std::vector<ListedPort> listed = listedUsbPorts(call, info["USB VID"], info["USB PID"], info["Serial Number"]);
  std::vector<py::object> names;
  for (const ListedPort& port : listed) names.push_back(port.device);
  std::optional<std::size_t> own = ownPortAmong(call, self, lineDevice(self), names);
  if (!own) refuseNotFound(call, known);
  return listed[*own];
}

}  // namespace

py::object identifyOverPort(Call& call, py::handle master, py::handle device, py::handle serialNumber,
                            py::handle special, bool lockHeld) {
  std::optional<pyclass::LockGuard> held;
  if (!lockHeld) {
    held.emplace(master.attr(PYC_NAME("_threadLock")), pyclass::LockGuard::TryOnce{});
    if (!held->held()) return py::none();
  }
  py::object port = openPort(call, master, device);
  LineSetAside line(master);
  py::object info;
  try {
    master.attr("handle") = port;
    master.attr("nextdata") = py::bytes("");
    master.attr("_hasConnErr") = false;
    master.attr("_lineUnsettled") = false;
    forgetOwedReplies(master);
    info = master.attr(PYC_NAME("getMasterInfo"))(true);
  } catch (py::error_already_set&) {
    line.restore();
    closeQuietly(port);
    throw;
  }
  line.restore();
  closeQuietly(port);
  if (!info.is_none() && PyDict_Check(info.ptr())) {
    info[py::str("Serial Number")] = serialNumber;
    if (!special.is_none() && pyclass::truthy(special)) info.attr(PYC_NAME("update"))(special);
  }
  return info;
}

py::object usbMasterInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  self.attr("handle") = py::none();
  self.attr("_eventCheckDisabled") = py::int_(0);
  self.attr("minEventcheckTime") = py::float_(1.0);
  self.attr("_lastEventCheckTime") = now(call);
  self.attr("_pdStreamBuffer") = call.global("queue").attr("Queue")();
  self.attr("_hasConnErr") = false;
  self.attr("_timeout") = py::float_(1.5);
  self.attr("_recvRetries") = py::int_(3);
  self.attr(PYC_NAME("refreshOptions"))(options);
  return py::none();
}

py::object usbMasterRefreshOptions(Call& call) {
  auto [self, options] = call.args<2>();
  if (options.is_none() || !pyclass::truthy(options)) return py::none();
  if (options.contains("timeout")) {
    py::object timeout = options[py::str("timeout")];
    requirePositiveSeconds("timeout", timeout);
    self.attr("_timeout") = timeout;
  }
  if (options.contains("receiveRetries")) {
    py::object retries = pyclass::checked(PyNumber_Long(py::object(options[py::str("receiveRetries")]).ptr()));
    self.attr("_recvRetries") = retries > py::int_(1) ? retries : py::int_(1);
  }
  return py::none();
}

py::object usbMasterConnected(Call& call) {
  auto [self] = call.args<1>();
  py::object flag = self.attr(PYC_NAME("_connected"));
  if (!pyclass::truthy(flag)) return flag;
  py::object port = self.attr(PYC_NAME("handle"));
  if (port.is_none()) return port;
  return port.attr(PYC_NAME("isOpen"))();
}

py::object usbMasterConnect(Call& call) {
  auto [self, givenOptions, check, activatePorts] = call.args<4>();
  py::object address = self.attr(PYC_NAME("address"));
  if (pyclass::truthy(self.attr(PYC_NAME("connected"))())) refuse(call, fill("Master %s already connected.", address));
  py::object options = givenOptions.is_none() ? py::dict() : givenOptions;
  py::object t0 = now(call);

  // Still counted as connected, its line closed under it: a connect that
  // succeeds keeps its registration, event timer and device drivers; one
  // that fails takes them all down, or the master would run on, and stay
  // registered, after its base driver's close.
  const bool lineLost = pyclass::truthy(self.attr(PYC_NAME("_connected")));
  bool identified = false;
  bool registered = lineLost;
  try {
    // A port left from before is closed first (the exclusive open of the
    // same device would fail), under the lock as every close of the line.
    // It stays the master's until the new one is open: the device drivers
    // of a master whose line was lost count as connected, and can be
    // disconnected, only while their master has a port.
    {
      master::MasterLock lock(call, master::threadLock(self));
      closeQuietly(self.attr(PYC_NAME("handle")));
    }
    py::object get = options.attr(PYC_NAME("get"));
    py::object serialNumber = get("serial");
    py::object special = get("special");
    // A caller that gives the port's USB identity (a discovery) asks what
    // answers at the address. Any other connect is for the master the
    // driver was made for, found by what identifies it, never another
    // master that the host has since given the address to.
    const bool forPort = !special.is_none() && pyclass::truthy(special);
    py::object known = forPort ? py::object() : knownMaster(self);
    py::object target = address;
    if (std::optional<ListedPort> port = portOfMaster(call, self, known)) {
      target = port->device;
      serialNumber = port->serialNumber;
      special = port->identity;
    }
    self.attr("handle") = openPort(call, self, target);
    self.attr("nextdata") = py::bytes("");

    py::object sleep = call.global("time").attr(PYC_NAME("sleep"));
    py::object info;
    for (int i = 0; i < kIdentificationTries; ++i) {
      info = self.attr(PYC_NAME("getUsbMasterInfo"))(serialNumber, special);
      if (!info.is_none() && pyclass::truthy(info)) break;
      sleep(kIdentificationPause);
    }
    if (info.is_none() || !pyclass::truthy(info)) refuse(call, fill("Failed to connect to %s", address));
    // The master's identity stays what it was when another one answers.
    if (known && !sameMaster(known, info)) refuseNotFound(call, known);
    self.attr("_masterInfo") = info;
    identified = true;

    if (py::object(self.attr(PYC_NAME("numPorts"))).equal(py::int_(0))) {
      self.attr(PYC_NAME("_getNumPorts"))(options);
      self.attr(PYC_NAME("_readPortModes"))();
    }
    if (pyclass::truthy(activatePorts) && !pyclass::truthy(check))
      self.attr(PYC_NAME("_activatePorts"))(py::none(), options);
    if (!pyclass::truthy(self.attr(PYC_NAME("_connected")))) {
      framework::commonDrivers(call).attr(PYC_NAME("addActiveMasterDriver"))(address, self);
      registered = true;
    }
    self.attr(PYC_NAME("_connectStat"))(now(call) - t0);
    self.attr("_connected") = true;
    if (lineLostBefore(self)) self.attr("_lineLost") = false;
    if (!pyclass::truthy(check)) {
      master::MasterLock guard(call, master::threadLock(self));
      self.attr(PYC_NAME("_setupEventTimer"))();
    }
  } catch (py::error_already_set& e) {
    undoConnect(call, self, options, identified, registered, lineLost, isOrdinary(e));
    throw;
  }
  return py::none();
}

py::object getUsbMasterInfo(Call& call) {
  auto [self, givenSerial, givenSpecial, noLock] = call.args<4>();
  py::object port = self.attr(PYC_NAME("handle"));
  if (port.is_none() || !pyclass::truthy(port)) return py::none();
  py::object info = self.attr(PYC_NAME("getMasterInfo"))(noLock);
  if (info.is_none()) return info;
  py::object serialNumber = givenSerial;
  py::object special = givenSpecial;
  // Only a caller that has no port identity makes the master ask the base
  // driver for its record. Whoever has the identity has the serial number too
  // (None for a port that reports none), and a discovery always has both: it
  // holds the base driver's lock, which a second discovery would wait for.
  if (special.is_none() || !pyclass::truthy(special)) {
    py::object found = self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("discover"))(self.attr(PYC_NAME("address")),
                                                                                 py::none(), info);
    // A list means that no port, or more than one, fits the address: the
    // port's USB data is not known then, and the caller's stays.
    if (!PyList_Check(found.ptr())) {
      serialNumber = found.attr(PYC_NAME("serial"));
      special = found.attr(PYC_NAME("special"));
    }
  }
  info[py::str("Serial Number")] = serialNumber;
  if (!special.is_none() && pyclass::truthy(special)) info.attr(PYC_NAME("update"))(special);
  return info;
}

py::object usbMasterDisconnect(Call& call) {
  auto [self, options, force, removeDriverOrigin] = call.args<4>();
  if (!pyclass::truthy(self.attr(PYC_NAME("connected"))()))
    refuse(call, fill("Master %s already disconnected.", self.attr(PYC_NAME("address"))));
  py::object disconnectMaster = self.attr(PYC_NAME("_disconnectMaster"));
  disconnectMaster(options, force, py::arg("checkOnly") = true);
  try {
    self.attr(PYC_NAME("_disconnectDefault"))(py::none(), options, py::none());
  } catch (py::error_already_set& e) {
    // Forced (a close, a removal of the master): the master is left
    // disconnected all the same, its line closed, and the failure reported.
    if (!pyclass::truthy(force) || !isOrdinary(e)) throw;
    abandonLine(call, self);
    throw;
  }
  self.attr("_connected") = false;
  disconnectMaster(options, force, removeDriverOrigin);
  py::object port = takePort(call, self);
  if (!port.is_none() && pyclass::truthy(port)) {
    try {
      port.attr(PYC_NAME("close"))();
    } catch (py::error_already_set& e) {
      if (!isOrdinary(e)) throw;
      logDebug(call, "TMG-USB: failed to disconnect: %s", firstArg(e));
    }
  }
  return py::none();
}

// The lock order is the base driver's, then a master's `_threadLock`: a
// discovery holds its base driver's lock while it reads (and may connect in
// check mode) the masters it lists, which takes their locks. So the
// rediscovery runs before this master's `_threadLock` is taken, and that
// lock covers the change of port and the reactivation only. Without it
// held, the discovery reads this master as any other: over its line under
// its lock, over the port its USB device came back on (under another name,
// or under the same one with the old line dead), or from its last
// identification when the lock is busy.
py::object usbMasterReconnect(Call& call) {
  auto [self, options] = call.args<2>();
  // One at a time with the master's connect and disconnect: a disconnect
  // that closed the port during the change of port would leave the new one
  // open. (A discovery only tries this lock, so it may be held while the
  // rediscovery waits for the base driver's lock.)
  master::Lifecycle life(call, self);
  // Closed with its base driver: there is nothing to look for it on.
  if (closedForGood(self)) pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
  py::object current = self.attr(PYC_NAME("handle"));
  if (current.is_none() || !pyclass::truthy(current)) {
    // Its line lost by a reconnect or connect that failed: never a silent
    // no-op then. The master is looked for, opened, identified and its
    // ports activated again, as its connect does (which also registers it
    // and starts its event checking again), or the failure is raised. Its
    // device drivers were disconnected with the lost line and stay so.
    if (lineLostBefore(self) && !pyclass::truthy(self.attr(PYC_NAME("_connected"))))
      self.attr(PYC_NAME("connect"))(options);
    return py::none();
  }

  py::object info = self.attr(PYC_NAME("_masterInfo"));
  py::object get = info.attr(PYC_NAME("get"));
  // The ids the discovery gives a record of this master: its own when its
  // identification names them, else its USB vendor and product id (an ifm
  // master names none). A master whose port gave no USB data (it was not
  // listed when it was identified) is looked for under any product id, and
  // by what it is known by.
  const bool ownIds = info.contains("Vendor ID");
  py::object vendorId = ownIds ? py::object(info[py::str("Vendor ID")]) : get("USB VID");
  py::object deviceId = ownIds ? py::object(info[py::str("Device ID")]) : get("USB PID");
  py::object serialNumber = info[py::str("Serial Number")];
  py::object usbPid = get("USB PID", 0);

  py::dict match;
  match["usbpid"] = usbPid;
  match["serial"] = serialNumber;
  py::object records = self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("discover"))(py::arg("match") = match,
                                                                                 py::arg("noLock") = false);
  std::vector<py::object> matching;
  for (py::handle record : snapshot(records)) {
    if ((vendorId.is_none() || py::object(record.attr(PYC_NAME("vendorId"))).equal(vendorId)) &&
        (deviceId.is_none() || py::object(record.attr(PYC_NAME("deviceId"))).equal(deviceId)) &&
        py::object(record.attr(PYC_NAME("serial"))).equal(serialNumber))
      matching.push_back(record.attr(PYC_NAME("address")));
  }
  std::optional<std::size_t> own = ownPortAmong(call, self, pyclass::optionalAttr(current, "port"), matching);
  if (!own) refuseNotFound(call, info);
  py::object target = matching[*own];

  std::optional<py::error_already_set> lost;
  {
    master::MasterLock guard(call, master::threadLock(self));
    // Disconnected while the discovery ran: a closed master is not reopened.
    py::object old = self.attr(PYC_NAME("handle"));
    if (old.is_none() || !pyclass::truthy(old)) return py::none();
    // The same device name again: the old descriptor has to go before the
    // exclusive open can succeed. Another name: the old port stays in use
    // until the new one is open.
    py::object oldDevice = pyclass::optionalAttr(old, "port");
    const bool sameDevice = oldDevice && !oldDevice.is_none() &&
                            py::str(oldDevice).attr("lower")().equal(py::str(target).attr("lower")());
    if (sameDevice) closeQuietly(old);
    py::object fresh;
    try {
      fresh = openPort(call, self, target);
    } catch (py::error_already_set& e) {
      // With its old port closed and no new one the master has no line:
      // it is taken down below, once its lock is free again.
      if (!sameDevice || !isOrdinary(e)) throw;
      lost.emplace(e);
    }
    if (!lost) {
      if (!sameDevice) closeQuietly(old);
      self.attr("handle") = fresh;
      if (!sameDevice) forgetOwedReplies(self);
      self.attr(PYC_NAME("_activatePorts"))(py::none(), options, py::arg("noLock") = true);
      return py::none();
    }
  }
  loseLine(call, self);
  // The stopped timers are waited for outside the lifecycle lock, as a
  // disconnect waits for them: a tick that ends by calling back into the
  // master does not wait for us.
  life.oweJoin(self);
  life.leave(call);
  throw *lost;
}

py::object disableEventChecking(Call& call) {
  auto [self] = call.args<1>();
  self.attr("_eventCheckDisabled") = py::object(self.attr(PYC_NAME("_eventCheckDisabled"))) + py::int_(1);
  return py::none();
}

py::object enableEventChecking(Call& call) {
  auto [self] = call.args<1>();
  self.attr("_eventCheckDisabled") = py::object(self.attr(PYC_NAME("_eventCheckDisabled"))) - py::int_(1);
  return py::none();
}

}  // namespace zentrope::transport
