// The TMG-IP family. The base driver: the one UDP socket of every TMG-IP
// master, its construction and options (base.cpp), the request path and the
// routing of everything else that arrives (transport.cpp), the stream drain
// and the stop of unasked streams (streams.cpp), discovery (discovery.cpp),
// event polling and event access (events.cpp), master selection, master info
// and the identify blink (master_lookup.cpp). The master driver: connect,
// connection refresh and release with the master's requests, events and
// streams on the base driver's shared socket (master.cpp), data storage
// (data_storage.cpp), the master commands (commands.cpp), and the device
// driver of one port, TmgIp (device.cpp). Byte-level reading of datagrams is
// plain C++ in datagram.hpp, the telegrams the master driver builds itself in
// telegrams.hpp.
//
// Who is heard on the socket: the master a receive awaits, and masters that
// have a master driver in the registry, each from the masters' UDP port.
// Datagrams of anyone else are logged and dropped, so a stranger on the
// network can neither fill the event stores nor start a stream stop nor
// answer for a master; and since a dropped datagram is no sign of life,
// a stranger that keeps sending cannot stretch any wait either.
#pragma once

#include "base/_Zentrope/tmg_ip/datagram.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/transport/owed_replies.hpp"

#include <vector>

namespace zentrope::tmg::ip {

// ---------------------------------------------------------------------------
// Shared by the bodies (transport.cpp)

// One datagram off the socket: its bytes, its sender's IPv4 address and the
// UDP port it was sent from.
struct Datagram {
  py::object data;
  py::object sender;
  py::object port;
};

// `udp.recvfrom(1024)`.
Datagram receive(py::handle udp);

// Masters send from their UDP port, `_udpport` (1999), as they listen on it.
// A datagram from any other port is a stranger's, whatever address it
// carries: it is logged and dropped before it is sorted, and it neither
// answers, files an event or a stream, nor keeps a wait going.
bool fromMasterPort(const Call& call, py::handle self, const Datagram& datagram);

// Master addresses become UDP destinations and URL authorities: only an IPv4
// literal is taken, so no name is resolved under the socket lock and no
// "host:port/path" or "user@host" text re-targets a request. Anything else
// is refused with a ValueError naming it.
void requireMasterAddress(py::handle address);

// True when `sender` is a master this process talks to: `awaited` itself,
// or an address with a registered master driver.
bool heard(Call& call, py::handle sender, py::handle awaited);

// What `routeUnasked` did with a datagram.
enum class Routing {
  NotUnasked,  // neither an event nor a stream telegram, nor too short: the caller's
  Filed,       // an event or stream telegram of a heard sender, filed
  Dropped,     // too short to sort, a stranger's, or beyond a full stream queue
};

// Files an event or stream telegram of a heard sender (events to the event
// decoder, streams to the sender's queue or its note in
// `_pdUnknownStreams`), drops one of a stranger or one too short to sort.
Routing routeUnasked(Call& call, py::handle self, DatagramKind kind, const Datagram& datagram, py::handle awaited);

// A read that takes whatever already waits on the socket (the drain before a
// request, the stream drain) stops after this many datagrams: a sender that
// never pauses must not keep it, and the socket lock, for ever.
constexpr int kDrainBound = 1000;

// A master's stream queue holds at most this many telegrams (minutes of a
// stream at its shortest sample time); telegrams beyond it are dropped, so a
// flood that other masters' receives route to it cannot fill the memory.
constexpr long kStreamQueueBound = 1024;

// The logger's debug line, when a front object is set.
void debugLine(const Call& call, const char* format, py::handle a, py::handle b);

// `socket.timeout`, the exception a receive gives up with.
py::object socketTimeout(const Call& call);

// The base driver's socket for a request; once the driver is closed (the
// socket gone) the request fails with MasterNotConnectedException.
py::object openSocket(const Call& call, py::handle self);

// Raise `error` again, unless it is the socket's error because the socket
// was closed under a request (the driver closed by another thread): that
// request fails with MasterNotConnectedException instead.
[[noreturn]] void rethrowSocketError(const Call& call, py::handle udp, const py::error_already_set& error);

// The sends of one master still owed a reply (transport/owed_replies.hpp),
// read from the base driver's `_outstandingReplies` and written back by
// `storeOwed` when something changed. Callers hold the socket lock.
struct Owed {
  py::object address;
  std::vector<transport::owed::Send> sends;
  bool changed = false;
};
Owed loadOwed(py::handle self, py::handle address);
void storeOwed(py::handle self, Owed& owed);
// `count` sends of `request`, given up now, with the reply code named for
// them.
void owe(const Call& call, Owed& owed, std::size_t count, ByteSpan request, int replyCode = kOwnReplyCode);

// ---------------------------------------------------------------------------
// Bodies of TmgIpBaseDriver

// base.cpp
py::object init(Call& call);
py::object refreshOptions(Call& call);
py::object setTimeout(Call& call);
py::object clearBuffer(Call& call);  // _clearBuffer
py::object close(Call& call);

// transport.cpp
py::object sendTMGdata(Call& call);
py::object recvTMG(Call& call);
py::object sendTMGnoLock(Call& call);
py::object sendTMG(Call& call);
py::object processTMG(Call& call);

// streams.cpp
py::object processStream(Call& call);
py::object checkAndStopStreaming(Call& call);
py::object streamProcessDataStopCmd(Call& call);

// discovery.cpp
py::object discover(Call& call);

// events.cpp
py::object checkUpdateEvents(Call& call);
py::object readEvent(Call& call);
py::object getStatusEventAvailable(Call& call);
py::object getLostDeviceInfo(Call& call);
py::object getWrongDeviceInfo(Call& call);  // _getWrongDeviceInfo

// master_lookup.cpp
py::object getMaster(Call& call);
py::object getMasterInfo(Call& call);
py::object discoveryBlink(Call& call);

// ---------------------------------------------------------------------------
// The master driver and the device driver

// Shared by the bodies (master.cpp): send the connect telegram and stamp
// `lastConnTime` when the master accepts it. With `noLock` the caller holds
// the socket lock already; the exchange and the stamp then take none.
bool sendConnect(Call& call, py::handle self, bool noLock);

// master.cpp: TmgIpMasterDriver
py::object masterDriverInit(Call& call);
py::object masterConnect(Call& call);
py::object masterConnected(Call& call);
py::object masterDisconnect(Call& call);
py::object masterGetMasterInfo(Call& call);
py::object masterReadEvent(Call& call);
py::object masterGetStatusEventAvailable(Call& call);
py::object disableEventChecking(Call& call);
py::object enableEventChecking(Call& call);
py::object getMasterEventDef(Call& call);
py::object masterIsMasterEventCode(Call& call);
py::object masterGetMasterEventName(Call& call);
py::object getIoddMasterBridge(Call& call);
py::object masterHasConnectionError(Call& call);
py::object streamProcessDataStopCmdIp(Call& call);  // streamProcessDataStopCmd
py::object clearStreamBuffer(Call& call);
py::object getStreamBuffer(Call& call);
py::object hasData(Call& call);  // _hasData
py::object checkRefreshConnection(Call& call);
py::object sendConnectCmd(Call& call);
py::object masterProcessTMGmsg(Call& call);
py::object masterProcessTMG(Call& call);
py::object masterSendTMGdata(Call& call);
py::object masterRecvTMG(Call& call);
py::object masterGetWrongDeviceInfo(Call& call);
py::object masterGetLostDeviceInfo(Call& call);
py::object masterRepr(Call& call);

// data_storage.cpp
py::object getDataStorage(Call& call);
py::object setDataStorage(Call& call);
py::object setDataStorageChunk(Call& call);  // _setDataStorageChunk

// commands.cpp: TmgIpMasterCommands and the V2 web-server command set
py::object factoryReset(Call& call);
py::object setRTC(Call& call);
py::object getRTC(Call& call);

// device.cpp: TmgIp
py::object deviceInit(Call& call);
py::object deviceConnected(Call& call);
py::object deviceDisconnect(Call& call);
py::object deviceConnect(Call& call);
py::object deviceRead(Call& call);
py::object deviceWrite(Call& call);
py::object deviceReadProcessData(Call& call);
py::object deviceWriteProcessData(Call& call);
py::object deviceTransferProcessData(Call& call);
py::object deviceGetWriteProcessData(Call& call);
py::object deviceSetWriteProcessDataValid(Call& call);
py::object deviceRepr(Call& call);

}  // namespace zentrope::tmg::ip
