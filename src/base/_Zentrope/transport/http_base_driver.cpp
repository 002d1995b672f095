// HttpBaseDriver: the base of the IP master families' base drivers, with the
// host interfaces IP discovery works on, one pooled HTTP client per driver and
// the connection-error flags of its masters.
//
// The HTTP client talks to devices on the local network, so it trusts them
// only so far: it follows no redirect (a device could send a request, and the
// credentials some carry, elsewhere), retries only connections that were never
// made, and reads at most kMaxBodyBytes of any answer.
#include "base/_Zentrope/transport/transport.hpp"
#include "base/_Zentrope/framework/framework.hpp"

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
// end but no further than the bound. The connection goes back to the pool in
// every case; after a refused body it is closed first, since the rest of that
// body is still on the line.
py::bytes readBounded(const Call& call, py::handle response, py::handle address) {
  try {
    py::object declared = response.attr(PYC_NAME("headers")).attr(PYC_NAME("get"))("Content-Length");
    if (!declared.is_none()) {
      py::object length = pyclass::checked(PyNumber_Long(py::str(declared).ptr()));
      if (length > py::int_(kMaxBodyBytes)) refuseBody(call, address);
    }
    py::list chunks;
    long total = 0;
    for (;;) {
      py::bytes chunk = response.attr(PYC_NAME("read"))(kReadChunk);
      const long size = static_cast<long>(py::len(chunk));
      if (size == 0) break;
      total += size;
      if (total > kMaxBodyBytes) refuseBody(call, address);
      chunks.append(chunk);
    }
    response.attr(PYC_NAME("release_conn"))();
    return py::bytes(py::bytes("").attr("join")(chunks));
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

py::object request(Call& call, const char* method, py::handle address, py::handle body, py::handle headers) {
  py::object self = call.self();
  py::object pool = self.attr(PYC_NAME("_http"));
  py::dict kwargs;
  if (body) kwargs["body"] = body;
  if (headers) kwargs["headers"] = headers;
  kwargs["redirect"] = false;
  kwargs["preload_content"] = false;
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
      logger.attr(PYC_NAME("debug"))(logLine, record[py::str("addr")], record[py::str("netmask")]);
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
  self.attr("_http") = urllib3.attr("PoolManager")(py::arg("maxsize") = maxsize,
                                                    py::arg("timeout") = self.attr(PYC_NAME("_httpTimeout")),
                                                    py::arg("block") = true, py::arg("retries") = retries);
  return py::none();
}

py::object getHttp(Call& call) {
  auto [self, address] = call.args<2>();
  py::object response = request(call, "GET", address, {}, {});
  return readBounded(call, response, address);
}

// The caller reads status, headers and body; the body is already read (and
// bounded), so the response handed out is a complete one built from it.
py::object postHttp(Call& call) {
  auto [self, address, body, headers] = call.args<4>();
  py::object response = request(call, "POST", address, body, headers);
  py::bytes data = readBounded(call, response, address);
  py::object stream = call.global("io").attr("BytesIO")(data);
  return call.global("urllib3").attr("HTTPResponse")(
      py::arg("body") = stream, py::arg("headers") = response.attr(PYC_NAME("headers")),
      py::arg("status") = response.attr(PYC_NAME("status")), py::arg("version") = response.attr("version"),
      py::arg("reason") = response.attr("reason"), py::arg("preload_content") = true,
      py::arg("decode_content") = false, py::arg("request_method") = "POST", py::arg("request_url") = url(address));
}

py::object hasConnectionError(Call& call) {
  auto [self, address] = call.args<2>();
  py::object flags = self.attr(PYC_NAME("_hasConnErr"));
  if (address.is_none() || !pyclass::truthy(address)) return flags;
  return flags.attr(PYC_NAME("get"))(address, false);
}

}  // namespace zentrope::transport
