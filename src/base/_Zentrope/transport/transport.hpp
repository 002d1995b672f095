// The transport layer of the USB and IP master families: serial-port
// discovery and the USB serial connection of a master, the device driver of a
// USB master's port, the pooled HTTP client of the IP base drivers, the host's
// IPv4 interfaces and the MAC lookups of IP discovery.
//
// Every outside facility (pyserial, urllib3, psutil, getmac, time, threading)
// is looked up in the module namespace at each use, so tests and the front
// package can replace it.
#pragma once

#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/http_deadline.hpp"
#include "base/_Zentrope/transport/owed_replies.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zentrope::transport {

using framework::fill;

// support.cpp: what the bodies of this folder share.

// The front object's logger (`CommonDriverManager.iodd._logger`), or None
// while no front object is set.
py::object frontLogger(const Call& call);
// Raise the system's DriverException with one message.
[[noreturn]] void refuse(const Call& call, py::handle message);
// `time.time()`.
py::object now(const Call& call);
// pyserial's `serial`, looked up in the module namespace like every outside
// package. It is optional when the module loads; a USB master's discovery or
// connect without it raises ModuleNotFoundError (name "serial") that says
// what to install, where the interpreter would only say the name is not
// defined.
py::object serialPackage(const Call& call);
// The first argument of an exception, or None when it has none.
py::object firstArg(const py::error_already_set& error);
// Python exceptions only: KeyboardInterrupt and SystemExit go on unchanged.
bool isOrdinary(const py::error_already_set& error);
// A time-out or similar number of seconds given as an option or argument:
// refused with ValueError unless it is a finite real number above 0. None
// would make reads block for ever under the master's lock.
void requirePositiveSeconds(const char* name, py::handle value);

// A request's serial line. A port closed, or no longer the master's, has
// been taken from under the request (a connect, reconnect, disconnect or
// close on another thread): the master is not connected then, whatever
// pyserial raised for the closed port (PortNotOpenError, or a TypeError from
// its `in_waiting` once the descriptor is gone).
//
// Whether the master's serial port `port` is open: None is not, nor a port
// whose descriptor (`fd`) is None; a port object that does not tell counts
// as open.
bool serialPortOpen(py::handle port);
// Whether `port`, the line a request of `master` began on, is closed or is
// no longer the master's `handle`.
bool lineTakenAway(py::handle master, py::handle port);
// Kolbrand.MasterNotConnectedException, as a request without a line raises it.
[[noreturn]] void raiseLineNotConnected(const Call& call);

// serial_write.cpp: `port.write(frame)` for a master's serial line. A port
// whose write is pyserial's own is written on its descriptor, its settings
// untouched, with its write time-out judged by the line rather than by when
// the writing thread next looks at its clock: a frame the line takes is
// written however late the thread runs, and a line that takes nothing more
// until the time-out is up fails with pyserial's SerialTimeoutException
// ("Write timeout"), part of the frame perhaps on the line; None waits for
// the line. A close of the port on another thread ends the write at once
// (MasterNotConnectedException), as does a signal's handler that raises;
// one that returns lets it go on.
// Any other port object's write writes the frame as it does.
void writeSerialFrame(const Call& call, py::handle port, py::handle frame);

// reply_cost.cpp: what one answer of a master may cost to read
// (reply_bounds.hpp), on Python objects. `refuse` is called with the reason
// of a refusal and must raise the caller's own error.
using Refusal = std::function<void(const std::string& why)>;

// Refused when `body` (bytes-like) is larger than any page or document.
void checkAnswerSize(py::handle body, const Refusal& refuse);

// `json.loads(raw, **kwargs)` of an answer: a str as it stands, bytes-like
// data decoded as `json.loads` decodes it. Refused, before the parser builds
// anything, when the text would cost too much to read, and when it is
// nested deeper than the parser recurses ("JSON nested too deeply").
py::object loadJson(const Call& call, py::handle raw, const py::dict& kwargs, const Refusal& refuse);

// `text.splitlines()` of a page's text, refused when it has more lines than
// any page.
py::object pageLines(py::handle text, const Refusal& refuse);
// owed_replies.cpp: the sends a master still owes a reply (owed_replies.hpp),
// as the families keep them where Python sees them: a list of (time given up
// on `time.monotonic()`, command, port, request bytes) tuples, oldest first,
// None where the rules read nothing; a fifth item, the reply code the caller
// named, when it named one. The serial masters keep theirs in `_outstandingReplies`,
// the TMG-IP base driver one per master address in the dict
// `_outstandingReplies`.
std::vector<owed::Send> owedSends(py::handle list);  // None: nothing owed
py::list owedList(const std::vector<owed::Send>& sends);
// A serial master's owed sends, kept in its `_outstandingReplies`: loaded,
// and written back by `storeOwed` only when something changed.
struct Owed {
  std::vector<owed::Send> sends;
  bool changed = false;
};
Owed loadOwed(py::handle master);
void storeOwed(py::handle master, Owed& owed);
// The time a send was given up is on `monotonicSeconds` (http_deadline.hpp);
// it is kept for the record, and no rule reads it.

// host_interfaces.cpp: static operations of HttpBaseDriver.
py::object hostInterfaces(Call& call);    // exist
py::object broadcastAddress(Call& call);  // _getBroadcastIP
py::object macLookup(Call& call);         // _macThreadId
py::object checkMacs(Call& call);         // _checkMacs

// http_base_driver.cpp: HttpBaseDriver.
py::object httpInit(Call& call);
py::object httpRefreshOptions(Call& call);
py::object initHttp(Call& call);
py::object getHttp(Call& call);
py::object postHttp(Call& call);
py::object hasConnectionError(Call& call);

// serial_base_driver.cpp: SerialBaseDriver and the USB discovery.
py::object serialInit(Call& call);
py::object serialGetMaster(Call& call);
py::object serialGetMasterInfo(Call& call);
py::object serialReadMasterInfo(Call& call);  // _getMasterInfo
py::object getSerialMasters(Call& call);      // _getSerialMasters
py::object serialExist(Call& call);
py::object usbToNameCode(Call& call);
// A serial port the host lists now, as a discovery describes it: its device
// name, USB serial number and USB port identity.
struct ListedPort {
  py::object device;
  py::object serialNumber;
  py::dict identity;
};
// Whether two device names are one, as the host compares them (case
// ignored); false unless both are texts.
bool sameName(py::handle a, py::handle b);
// The device a master's line is open on: the name its port was opened with
// (the address for a port object that does not tell), None without a port.
py::object lineDevice(py::handle master);
// The listed ports with this USB vendor id, product id and serial number,
// in the listing's order. No port is opened.
std::vector<ListedPort> listedUsbPorts(const Call& call, py::handle vid, py::handle pid, py::handle serialNumber);
// Whether a master driver of the registry other than `master` holds the
// port `device`: its line is open on it, or, with no line, it was made for
// that name (its connect goes there first).
bool portOfAnotherMaster(Call& call, py::handle master, py::handle device);
// Whether the host lists, with the USB identity `master` was last identified
// on, the port its line is on or the name it was made with, under a name
// other than `device`: the master's own port is there, and `device`, though
// it carries the same identity (two units of one product), is not its.
bool ownPortElsewhere(const Call& call, py::handle master, py::handle device);

// usb_master_connection.cpp: UsbSerialMasterDriver.
py::object usbMasterInit(Call& call);
py::object usbMasterConnect(Call& call);
py::object usbMasterConnected(Call& call);
py::object usbMasterDisconnect(Call& call);
py::object usbMasterReconnect(Call& call);
py::object usbMasterRefreshOptions(Call& call);
py::object getUsbMasterInfo(Call& call);
py::object disableEventChecking(Call& call);
py::object enableEventChecking(Call& call);
// The master info of the master on `device`, a port that is not the USB
// master's own line (its master came back under another name, or under the
// same one while the old line is dead): read through `master` over a port
// opened for the read alone, under the master's lock, with the master's own
// line state set aside; the port's serial number and USB identity merged in
// as `getUsbMasterInfo` does. None when the master is busy (its lock is not
// free at once) unless `lockHeld` says the caller holds it.
py::object identifyOverPort(Call& call, py::handle master, py::handle device, py::handle serialNumber,
                            py::handle special, bool lockHeld);

// usb_serial_device.cpp: UsbSerial, the device driver of one port.
py::object usbDeviceInit(Call& call);
py::object usbDeviceConnected(Call& call);
py::object usbDeviceDisconnect(Call& call);
py::object usbDeviceConnect(Call& call);
py::object usbDeviceRead(Call& call);
py::object usbDeviceWrite(Call& call);
py::object usbDeviceReadProcessData(Call& call);
py::object usbDeviceGetWriteProcessData(Call& call);
py::object usbDeviceWriteProcessData(Call& call);
py::object usbDeviceTransferProcessData(Call& call);
py::object usbDeviceRepr(Call& call);

}  // namespace zentrope::transport
