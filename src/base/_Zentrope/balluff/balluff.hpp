// The Balluff master driver: a TMG-IP master driver that also reads and
// drives the master's own web server. Its construction and web access
// (master.cpp), the web-server information in the master info
// (web_info.cpp), the web commands (commands.cpp) and the
// status LEDs and log (leds.cpp). Page layouts and code tables are
// plain C++ in tables.hpp.
//
// The one family that builds on another: BalluffMasterDriver is a
// TmgIpMasterDriver subclass (its TMG traffic is the TMG-IP master's, reached
// through attribute lookup), and it checks addresses with the TMG-IP
// family's IPv4 literal test (tmg_ip/datagram.hpp).
//
// Web access takes no lock: HTTP requests run on the calling thread through
// the base driver's one pool, beside the TMG traffic on the socket.
#pragma once

#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/balluff/tables.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

#include <string>

namespace zentrope::tmg::balluff {

// ---------------------------------------------------------------------------
// Shared by the bodies (master.cpp)

// `driver._findLineData(lines, name, addLines, prefix, suffix[, maxLines])`
// for one page item, through the driver so an override takes effect;
// `name` replaces the item's own search text when given.
py::object findItem(py::handle driver, py::handle lines, const PageItem& item, py::handle name = {});

// A body decoded as strict UTF-8 and split at every line boundary, the
// line ends removed; a body larger or longer than any page of a master is
// refused as the page at `path` (raiseInvalidPage).
py::object bodyLines(const Call& call, py::handle path, py::handle body);

// A page of the master's web server too large to read: DriverException
// "Invalid page <path>: <what>".
[[noreturn]] void raiseInvalidPage(const Call& call, py::handle path, const std::string& what);

// A JSON document of the master's web server of the wrong shape:
// DriverException "Invalid document <path>: <what>".
[[noreturn]] void raiseInvalidDocument(const Call& call, py::handle path, const std::string& what);

// Whether a password posted in a form (URL-encoded from its UTF-8 bytes)
// can be sent: False for text that does not encode as UTF-8.
bool passwordEncodes(py::handle password);

// What a guard of the web reads swallows: ordinary exceptions only, so a
// KeyboardInterrupt or SystemExit still ends the caller.
bool swallowed(const py::error_already_set& error);

// ---------------------------------------------------------------------------
// BalluffMasterDriver (master.cpp, web_info.cpp)

py::object masterInit(Call& call);  // __init__
py::object getHtml(Call& call);     // _getHtml
py::object postHtmlRaw(Call& call); // _postHtmlRaw
py::object postHtml(Call& call);    // _postHtml
py::object getJson(Call& call);     // _getJson
py::object findLineData(Call& call);  // _findLineData

py::object getMasterWebServerInfo(Call& call);
py::object getMasterInfo(Call& call);

// ---------------------------------------------------------------------------
// BalluffMasterCommandsV1 (commands.cpp, leds.cpp)

py::object configNames(Call& call);
py::object login(Call& call);
py::object logout(Call& call);
py::object reboot(Call& call);
py::object clearLog(Call& call);

py::object getLog(Call& call);
py::object getStatus(Call& call);

}  // namespace zentrope::tmg::balluff
