// BalluffMasterDriver: its construction, which fixes the web version and the
// command set, and the web access every other Balluff operation is built on:
// a page as lines, a posted form, a JSON document and a value cut out of a
// page.
#include "base/_Zentrope/balluff/balluff.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/tmg_ip/datagram.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::tmg::balluff {
namespace {

py::object base(py::handle self) { return self.attr(PYC_NAME("baseDrv")); }

// "http://" + address + path is the request's URL: the address comes first.
py::object url(py::handle self, py::handle addr) {
  return pyclass::checked(PyNumber_Add(self.attr(PYC_NAME("address")).ptr(), addr.ptr()));
}

// The address becomes the authority of every web request: only an IPv4
// literal is taken, so no "host:port/path" or "user@host" text re-targets a
// request (and its credentials) and no name is resolved.
void requireMasterAddress(py::handle address) {
  if (PyUnicode_Check(address.ptr()) && tmg::ip::isIPv4Literal(py::str(address).cast<std::string>())) return;
  pyclass::raiseBuiltin(PyExc_ValueError,
                        "Balluff: master address must be an IPv4 address, not " + py::repr(address).cast<std::string>());
}

const char* const kUseBasicDriver =
    "; the option \"useBasicDriver\" drives it as a plain TMG-IP master without its web server";

// A construction that cannot read the web version has still registered the
// master (and, with `connect`, connected it): both are taken back, so the
// address is free for the next attempt, and the undo's own failures give way
// to the error that explains the refusal.
void undoConstruction(Call& call, py::handle self, py::handle address) {
  try {
    if (pyclass::truthy(self.attr(PYC_NAME("connected"))())) self.attr(PYC_NAME("disconnect"))();
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }
  try {
    py::object registry = framework::commonDrivers(call);
    if (pyclass::truthy(registry.attr(PYC_NAME("checkMasterDriver"))(address)) &&
        registry.attr(PYC_NAME("getMasterDriver"))(address).is(self))
      registry.attr(PYC_NAME("removeMasterDriver"))(address);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }
}

// `float(info["Web Version"][:3])`, the version of the master's web
// interface; a master that gave none or an unreadable one is refused with a
// pointer to the driver that does without the web server.
py::object readWebVersion(Call& call, py::handle self, py::handle address) {
  py::object info = self.attr(PYC_NAME("_masterInfo"));
  py::object text;
  try {
    text = info[py::str("Web Version")];
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError)) throw;
    undoConstruction(call, self, address);
    raiseDriverException(call, py::str(framework::fill("Balluff master %s: no web version from its web server (is "
                                                       "the web server off?)",
                                                       address)) +
                                   py::str(kUseBasicDriver));
  }
  try {
    py::object head = text[py::slice(py::none(), py::int_(3), py::none())];
    return pyclass::checked(PyFloat_FromString(head.ptr()));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    undoConstruction(call, self, address);
    py::str message = py::str("Balluff master {}: web version {!r} is no version number").format(address, text);
    raiseDriverException(call, message + py::str(kUseBasicDriver));
  }
}

// Whether `text` encodes in `encoding` without an error. The encoder's own
// error would hold the whole text in its arguments, and a password must not
// reach a message, a log line or the error stack through them.
bool encodes(py::handle text, const char* encoding) {
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), encoding, "strict"));
  if (encoded) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// The "user:password" text of HTTP basic authorisation, from the pair's two
// items as "%s:%s" formats them. The header carries it as Latin-1 bytes (as
// urllib3's make_headers encodes it), and the first colon ends the user name
// for the server: text that cannot travel so is refused, naming the field
// and never its value.
py::object basicCredentials(const Call& call, py::handle self, py::handle pair) {
  py::str user(pair[py::int_(0)]);
  py::str password(pair[py::int_(1)]);
  const int colon = PySequence_Contains(user.ptr(), py::str(":").ptr());
  if (colon < 0) throw py::error_already_set();
  const char* field = nullptr;
  if (!encodes(user, "latin-1"))
    field = "user name is not Latin-1 text";
  else if (colon == 1)
    field = "user name holds a colon";
  else if (!encodes(password, "latin-1"))
    field = "password is not Latin-1 text";
  if (field)
    raiseDriverException(call, py::str("Balluff master {}: the {}, which HTTP basic authorisation cannot carry")
                                   .format(self.attr(PYC_NAME("address")), field));
  return user + py::str(":") + password;
}

}  // namespace

bool passwordEncodes(py::handle password) { return !PyUnicode_Check(password.ptr()) || encodes(password, "utf-8"); }

bool swallowed(const py::error_already_set& error) { return transport::isOrdinary(error); }

void raiseInvalidDocument(const Call& call, py::handle path, const std::string& what) {
  raiseDriverException(call, py::str("Invalid document {}: {}").format(path, py::str(what)));
}

void raiseInvalidPage(const Call& call, py::handle path, const std::string& what) {
  raiseDriverException(call, py::str("Invalid page {}: {}").format(path, py::str(what)));
}

py::object findItem(py::handle driver, py::handle lines, const PageItem& item, py::handle name) {
  py::object searched = name ? py::reinterpret_borrow<py::object>(name) : py::object(py::str(item.name));
  return driver.attr(PYC_NAME("_findLineData"))(lines, searched, item.addLines, py::str(item.prefix),
                                                 py::str(item.suffix), item.maxLines);
}

py::object bodyLines(const Call& call, py::handle path, py::handle body) {
  const auto refuse = [&](const std::string& why) { raiseInvalidPage(call, path, why); };
  transport::checkAnswerSize(body, refuse);
  return transport::pageLines(body.attr(PYC_NAME("decode"))("UTF-8", "strict"), refuse);
}

py::object masterInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  if (!address.is_none()) requireMasterAddress(address);
  const bool given = pyclass::truthy(address);
  if (given && pyclass::truthy(framework::commonDrivers(call).attr(PYC_NAME("checkActiveMasterDriver"))(address)))
    raiseDriverException(call, framework::fill("Master already active for %s", address));

  baseDrv.attr(PYC_NAME("initHttp"))();
  self.attr("_version") = "1.5.0";
  self.attr("_build") = "0005";
  self.attr("_datum") = "2021/10/13";
  for (const char* field : {"_FwMode", "_strEventFlag", "_strEvent", "_strStatus", "_strApplTag", "_strVendorName"})
    self.attr(field) = py::none();

  call.super().attr(PYC_NAME("__init__"))(baseDrv, address, options, connect);

  if (given) {
    py::object version = readWebVersion(call, self, address);
    self.attr("webVersion") = version;
    const char* commandSet = version < py::float_(2.0) ? "BalluffMasterCommandsV1" : "BalluffMasterCommandsV2";
    self.attr("commands") = self.attr(commandSet)(self);
  }
  return py::none();
}

py::object getHtml(Call& call) {
  auto [self, addr, encoding, errors] = call.args<4>();
  py::object body = base(self).attr(PYC_NAME("getHttp"))(url(self, addr));
  const auto refuse = [&](const std::string& why) { raiseInvalidPage(call, addr, why); };
  transport::checkAnswerSize(body, refuse);
  return transport::pageLines(body.attr(PYC_NAME("decode"))(encoding, errors), refuse);
}

// The credentials go into the header only; no message and no log line of
// this driver shows the header, a form's body or a credential.
py::object postHtmlRaw(Call& call) {
  auto [self, addr, data, auth] = call.args<4>();
  py::object body = data;
  if (PyUnicode_Check(body.ptr())) body = body.attr(PYC_NAME("encode"))("UTF-8");

  py::object headers = py::dict();
  if (pyclass::truthy(auth)) {
    py::tuple pair = pyclass::checked(PySequence_Tuple(auth.ptr()));
    if (pair.size() != 2) pyclass::raiseBuiltin(PyExc_ValueError, "auth must be a pair of user and password");
    py::object credentials = basicCredentials(call, self, pair);
    headers = call.global(PYC_NAME("urllib3")).attr(PYC_NAME("make_headers"))(py::arg("basic_auth") = credentials);
  }

  if (PyDict_Check(body.ptr())) body = call.global(PYC_NAME("urlencode"))(body);
  return base(self).attr(PYC_NAME("postHttp"))(url(self, addr), body, headers);
}

py::object postHtml(Call& call) {
  auto [self, addr, data, auth] = call.args<4>();
  py::object response = self.attr(PYC_NAME("_postHtmlRaw"))(addr, data, auth);
  return bodyLines(call, addr, response.attr(PYC_NAME("data")));
}

// A document too large, too wide or too deep for any master's is refused
// before the parser builds it.
py::object getJson(Call& call) {
  auto [self, addr] = call.args<2>();
  py::object body = base(self).attr(PYC_NAME("getHttp"))(url(self, addr));
  const auto refuse = [&](const std::string& why) { raiseInvalidDocument(call, addr, why); };
  transport::checkAnswerSize(body, refuse);
  py::object text = body.attr(PYC_NAME("decode"))("utf-8", "strict");
  py::dict options;
  options["object_pairs_hook"] = call.global(PYC_NAME("OrderedDict"));
  return transport::loadJson(call, text, options, refuse);
}

py::object findLineData(Call& call) {
  auto [lines, name, addLines, prefix, suffix, maxLines] = call.args<6>();
  py::object found = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("find_line_data"))(lines, name, addLines, prefix,
                                                                                        suffix, maxLines);
  if (found.is_none()) raiseDriverException(call, framework::fill("Identifier \"%s\" not found", name));
  return found;
}

}  // namespace zentrope::tmg::balluff
