// HttpBaseDriver: the base of the IP master families' base drivers, with the
// host interfaces IP discovery works on, one pooled HTTP client per driver and
// the connection-error flags of its masters.
//
// The HTTP client talks to devices on the local network, so it trusts them
// only so far: it follows no redirect (a device could send a request, and the
// credentials some carry, elsewhere), retries only connections that were never
// made, reads at most kMaxBodyBytes of any answer, and gives each request, from
// the wait for a pooled connection to the last byte of the body, the pool's
// time-out as a whole (http_deadline.hpp): a device that trickles its answer
// cannot hold a request, and the master lock above it, any longer.
#include "base/_Zentrope/transport/http_deadline.hpp"
#include "base/_Zentrope/transport/transport.hpp"
#include "base/_Zentrope/framework/framework.hpp"

#include <algorithm>

namespace zentrope::transport {
namespace {

// Far above any page or JSON document a master serves, far below what would
// hurt the host.
constexpr long kMaxBodyBytes = 16L * 1024 * 1024;
constexpr long kReadChunk = 64L * 1024;

py::object url(py::handle address) { return py::str("http://") + py::str(address); }

[[noreturn]] void refuseBody(const Call& call, py::handle address) {
  py::str text = py::str("HTTP response of {} exceeds {} bytes.").format(url(address), kMaxBodyBytes);
  refuse(call, text);
}

// The body of a response that was requested without preloading, read to its
// end but no further than the bound, in one loop: a body of declared length
// that comes as sent is asked for in one read. The connection goes back to
// the pool in every case; after a refused or failed body it is closed first,
// since the rest of that body is still on the line.
py::bytes readBounded(const Call& call, py::handle response, py::handle address) {
  try {
    py::object headers = response.attr(PYC_NAME("headers"));
    py::object declared = headers.attr(PYC_NAME("get"))("Content-Length");
    long expected = -1;  // the length still to come, when it is known
    if (!declared.is_none()) {
      py::object length = pyclass::checked(PyNumber_Long(py::str(declared).ptr()));
      if (length > py::int_(kMaxBodyBytes)) refuseBody(call, address);
      // A body with a content coding decodes to another length.
      if (headers.attr(PYC_NAME("get"))("Content-Encoding").is_none()) expected = length.cast<long>();
    }
    py::object read = response.attr(PYC_NAME("read"));
    py::object body;
    py::list chunks;
    long total = 0;
    while (expected != 0) {
      py::bytes chunk = read(expected > 0 ? expected : kReadChunk);
      const long size = static_cast<long>(PyBytes_GET_SIZE(chunk.ptr()));
      if (size == 0) break;
      total += size;
      if (total > kMaxBodyBytes) refuseBody(call, address);
      if (expected > 0) expected -= std::min(expected, size);
      if (!body) {
        body = chunk;
      } else {
        if (chunks.empty()) chunks.append(body);
        chunks.append(chunk);
      }
    }
    response.attr(PYC_NAME("release_conn"))();
    if (!chunks.empty()) return py::bytes(py::bytes("").attr("join")(chunks));
    return body ? py::bytes(body) : py::bytes("");
  } catch (...) {
    try {
      response.attr(PYC_NAME("close"))();
      response.attr(PYC_NAME("release_conn"))();
    } catch (py::error_already_set&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

// One request, under a deadline of the pool's time-out from now. The pool
// made by initHttp has deadline-aware connections; one put in its place
// from outside keeps urllib3's time-outs per operation.
py::object request(Call& call, const char* method, py::handle address, py::handle body, py::handle headers) {
  py::object self = call.self();
  py::object pool = self.attr(PYC_NAME("_http"));
  double budget = poolTimeoutSeconds(pool);
  if (budget <= 0) budget = self.attr(PYC_NAME("_httpTimeout")).cast<double>();
  RequestDeadline deadline(monotonicSeconds(call) + budget);
  py::dict kwargs;
  if (body) kwargs["body"] = body;
  if (headers) kwargs["headers"] = headers;
  kwargs["redirect"] = false;
  kwargs["preload_content"] = false;
  kwargs["pool_timeout"] = budget;
  return pool.attr(PYC_NAME("request"))(method, url(address), **kwargs);
}

}  // namespace

py::object httpInit(Call& call) {
  auto [self, driverPaths, options, timeout] = call.args<4>();
  self.attr("_active") = false;
  framework::requireOptions(options);
  requirePositiveSeconds("timeout", timeout);
  self.attr("_http") = py::none();
  self.attr("_hasConnErr") = py::dict();
  self.attr("_version") = py::none();
  self.attr("_build") = py::none();
  self.attr("_datum") = py::none();
  self.attr("_httpTimeout") = timeout;
  self.attr("_addresses") = py::list();
  call.super().attr("__init__")(driverPaths, options);
  return py::none();
}

py::object httpRefreshOptions(Call& call) {
  auto [self, given] = call.args<2>();
  // Taken first, so a missing front object fails before anything changes.
  py::object logger = call.global("Kolbrand").attr(PYC_NAME("CommonDriverManager")).attr(PYC_NAME("iodd")).attr(
      PYC_NAME("_logger"));
  py::object options = given.is_none() ? py::dict() : given;

  if (options.contains("httpTimeout")) {
    py::object timeout = options[py::str("httpTimeout")];
    requirePositiveSeconds("httpTimeout", timeout);
    self.attr("_httpTimeout") = timeout;
  }

  py::object get = options.attr(PYC_NAME("get"));
  py::object interfaces = get("interfaces");
  py::object broadcastOf = self.attr(PYC_NAME("_getBroadcastIP"));
  py::list fresh;
  const char* logLine;
  if (!interfaces.is_none() && pyclass::truthy(interfaces)) {
    py::object netmask = get("netmask", "/24");
    if (!PyList_Check(interfaces.ptr()) && !PyTuple_Check(interfaces.ptr())) interfaces = py::make_tuple(interfaces);
    py::object makeDict = py::module_::import("builtins").attr("dict");
    for (py::handle entry : snapshot(interfaces)) {
      py::object record;
      if (PyUnicode_Check(entry.ptr())) {
        py::dict made;
        made["addr"] = entry;
        made["netmask"] = netmask;
        record = made;
      } else {
        // A copy: the caller's options keep their own "broadcast".
        record = makeDict(entry);
      }
      py::object address = record[py::str("addr")];
      py::object mask = record[py::str("netmask")];
      record[py::str("broadcast")] = broadcastOf(address, mask);
      fresh.append(record);
    }
    logLine = "TMG-IP: using host interface: %s, netmask %s";
  } else {
    fresh = self.attr(PYC_NAME("exist"))()[py::int_(0)];
    if (!pyclass::truthy(fresh)) refuse(call, py::str("TMG-IP: failed to get interfaces (not connected to network)"));
    logLine = "TMG-IP: host interface found: %s, netmask %s";
  }
  if (fresh.not_equal(self.attr(PYC_NAME("_addresses")))) {
    for (py::handle record : snapshot(fresh))
      logTo(logger, PYC_NAME("debug"), logLine, record[py::str("addr")], record[py::str("netmask")]);
  }
  self.attr("_addresses") = fresh;
  return py::none();
}

py::object initHttp(Call& call) {
  auto [self, maxsize] = call.args<2>();
  if (!self.attr(PYC_NAME("_http")).is_none()) return py::none();
  py::object urllib3 = call.global("urllib3");
  // Connection failures are retried twice (nothing reached the device, so a
  // POST is safe to repeat); a request that reached it is never sent again.
  py::object retries = urllib3.attr("util").attr("Retry")(py::arg("total") = 2, py::arg("connect") = 2,
                                                         py::arg("read") = 0, py::arg("status") = 0,
                                                         py::arg("other") = 0, py::arg("redirect") = false,
                                                         py::arg("respect_retry_after_header") = false);
  py::object manager = urllib3.attr("PoolManager")(py::arg("maxsize") = maxsize,
                                                   py::arg("timeout") = self.attr(PYC_NAME("_httpTimeout")),
                                                   py::arg("block") = true, py::arg("retries") = retries);
  // Plain HTTP pools of this manager make deadline-aware connections. The
  // table is copied: urllib3's module-level one is every manager's default.
  py::object classes = pyclass::checked(PyDict_Copy(manager.attr("pool_classes_by_scheme").ptr()));
  classes[py::str("http")] = deadlinePoolClass(call, classes[py::str("http")]);
  manager.attr("pool_classes_by_scheme") = classes;
  self.attr("_http") = manager;
  return py::none();
}

py::object getHttp(Call& call) {
  auto [self, address] = call.args<2>();
  py::object response = request(call, "GET", address, {}, {});
  return readBounded(call, response, address);
}

// The caller reads status, headers and body. The body is read (and bounded)
// here already; the response keeps it, so that its `data` gives it as for
// a response urllib3 read itself.
py::object postHttp(Call& call) {
  auto [self, address, body, headers] = call.args<4>();
  py::object response = request(call, "POST", address, body, headers);
  response.attr("_body") = readBounded(call, response, address);
  return response;
}

py::object hasConnectionError(Call& call) {
  auto [self, address] = call.args<2>();
  py::object flags = self.attr(PYC_NAME("_hasConnErr"));
  if (address.is_none() || !pyclass::truthy(address)) return flags;
  return flags.attr(PYC_NAME("get"))(address, false);
}

}  // namespace zentrope::transport
