// The event machinery every master driver inherits from IoddMasterDriver:
// event records and their log lines, per-port collections and callbacks,
// awaited events, the event-check timer, and the master-event tables.
//
// State lives in the master's __dict__ under the documented names
// (`_eventCallbacks`, `_eventCollections`, `eventCollectionOrder`, ...) and is
// read anew on every call; the master's `_threadLock` guards it. The lock is
// not reentrant, so nothing here that holds it calls back into user code:
// event callbacks and the front object's `_parseEvent` run after it is
// released.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <utility>

namespace zentrope::events {

using pyclass::truthy;

// --- shared helpers (event_records.cpp) --------------------------------------

// `left <op> right` with the interpreter's comparison (op: Py_LT, Py_GT, ...).
bool compare(py::handle left, py::handle right, int op);

// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpackPair(py::handle value);

// Python exceptions derived from Exception; KeyboardInterrupt and SystemExit
// are never caught and logged by the event machinery.
bool isOrdinary(const py::error_already_set& error);

// What a log line shows of a failure: its first argument, or its class name
// when it carries none.
py::object firstArgument(const py::error_already_set& error);

// Kolbrand's `format_exception` text of `error`, or the empty text when the
// logger's level is below 9 (debug).
py::object traceText(Call& call, py::handle logger, const py::error_already_set& error);

// --- per-port lists (event_collections.cpp) -----------------------------------

// Fit the per-port callback, size and collection lists to `numPorts`: new
// ports get no callback, the size most ports have, and no collection; the
// lists of removed ports go, with their entries in `eventCollectionOrder`.
// Nothing changes while the master has no ports yet. The caller holds
// `_threadLock`.
void fitPortLists(py::handle self);

// `list[port]` for a port that must be one of the list's indexes (0 to
// len - 1): an IndexError otherwise, negative ports included.
py::object portItem(py::handle list, py::handle port);

// Remove the first `count` occurrences of `port` from a deque of ports.
void removeFirstOccurrences(py::handle order, py::handle port, Py_ssize_t count);

// --- IoddMasterDriver members -------------------------------------------------

// event_records.cpp
py::object parseEvent(Call& call);
py::object logEvent(Call& call);

// event_collections.cpp
py::object getEventCallback(Call& call);
py::object setEventCallback(Call& call);
py::object getEventCollectionSize(Call& call);
py::object setEventCollectionSize(Call& call);
py::object getEventCollection(Call& call);
py::object clearEventCollection(Call& call);
py::object addEventOrder(Call& call);
py::object removeEventOrder(Call& call);

// wait_events.cpp
py::object registerWaitEvent(Call& call);
py::object getWaitEvent(Call& call);
py::object popWaitEvent(Call& call);
py::object getWaitEventRet(Call& call);
py::object execWaitEventCommand(Call& call);
py::object getWaitEventEntry(Call& call);  // _getWaitEvent
py::object popWaitEventEntry(Call& call);  // _popWaitEvent
py::object processWaitEvent(Call& call);

// event_timer.cpp
py::object setupEventTimer(Call& call);
py::object stopEventTimer(Call& call);
py::object eventCheckPeriodGet(Call& call);
py::object eventCheckPeriodSet(Call& call);
py::object eventTimerCallback(Call& call);

// master_events.cpp
py::object isMasterEventCode(Call& call);
py::object getMasterEventNameEx(Call& call);
py::object processMasterStdEventsState(Call& call);
// TmgMasterDriver._processMasterEventsState
py::object processMasterEventsState(Call& call);
// TmgIpBaseDriver.isMasterEventCode and getMasterEventName
py::object tmgIsMasterEventCode(Call& call);
py::object tmgGetMasterEventName(Call& call);

}  // namespace zentrope::events
