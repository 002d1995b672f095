// Bodies of the vendor-ID table: reading one copy, loading the newer of the
// package and user copies, the vendor-name lookup, forgetting the table,
// removing the user copy, and the update by download.
#include "base/_Zentrope/master/vendor_table.hpp"
#include "base/_Zentrope/transport/http_deadline.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zentrope::master {
namespace {

using pyclass::checked;
using pyclass::truthy;

// DocumentInfo is looked for first in the namespace of the published table's
// document schema; a table that puts it elsewhere still reads when it is the
// root's first child.
constexpr const char* kDocumentInfoPath = "./{http://www.io-link.com/IODD/2010/10}DocumentInfo";

constexpr const char* kNoDocumentInfo = "Could not find DocumentInfo in Vendor ID file.";
constexpr const char* kDeclarationRefused = "Vendor ID file must not declare a DOCTYPE or entities.";
constexpr const char* kNoUserDir = "No user directory set";
constexpr const char* kUserCopyIgnored = "Ignoring the unreadable vendor ID table %s: %s";

// The published table is a few hundred kilobytes. A body beyond the cap is no
// table and is refused before it fills memory or the disk.
constexpr long kMaxDownloadBytes = 16L * 1024 * 1024;
constexpr long kDownloadChunk = 64L * 1024;
// The whole download, from the connect to the body's last byte, takes at
// most the time-out of the shared pool when it has one, else this long [s];
// a connect alone at most kConnectTimeout.
constexpr double kDownloadLongest = 60.0;
constexpr double kConnectTimeout = 10.0;

py::object masterClass(Call& c) { return c.global(PYC_NAME("IoddMasterDriver")); }
py::object osPath(Call& c) { return c.global(PYC_NAME("os")).attr(PYC_NAME("path")); }
py::object velumetException(Call& c) { return c.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("VelumetException")); }

[[noreturn]] void vendorRefuse(Call& c, py::handle message) { pyclass::raise(velumetException(c), message); }

// `format % (value,)`: one value fills one "%s", whatever its type.
py::str vendorFill(const char* format, py::handle value) {
  py::tuple values = py::make_tuple(value);
  return py::reinterpret_steal<py::str>(checked(PyUnicode_Format(py::str(format).ptr(), values.ptr())).release());
}

bool greater(py::handle left, py::handle right) {
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_GT);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `first, second = pair`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> vendorUnpackPair(py::handle pair) {
  py::tuple items = py::reinterpret_steal<py::tuple>(checked(PySequence_Tuple(pair.ptr())).release());
  if (items.size() > 2) pyclass::raiseBuiltin(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (items.size() < 2)
    pyclass::raiseBuiltin(PyExc_ValueError,
                          "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

// Raise `type(message)` as if from inside an `except` block that caught
// `handled`, which stays attached, with its traceback, as the context.
[[noreturn]] void raiseWhileHandling(py::handle type, py::handle message, py::error_already_set& handled) {
  py::object exc = type(message);
  py::object context = pyclass::caughtException(handled);
  PyException_SetContext(exc.ptr(), context.release().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// The file name of every copy: the last path segment of `_vendorUrl`.
py::object tableFileName(Call& c) {
  py::object url = masterClass(c).attr(PYC_NAME("_vendorUrl"));
  py::object path = py::module_::import("urllib.parse").attr("urlsplit")(url).attr("path");
  py::list segments = path.attr("rsplit")("/", 1);
  return segments[segments.size() - 1];
}

// The user directory, for the operations that write or remove the user copy:
// refused up front when the front object has set none, rather than after a
// download or as a path error.
py::object requireUserDir(Call& c) {
  py::object userDir = masterClass(c).attr(PYC_NAME("_userDir"));
  if (!truthy(userDir)) vendorRefuse(c, py::str(kNoUserDir));
  return userDir;
}

// The whole content of a file, read as bytes.
py::object readFile(Call& c, py::handle file) {
  py::object stream = c.global(PYC_NAME("open"))(file, "rb");
  py::object data;
  try {
    data = stream.attr("read")();
  } catch (...) {
    try {
      stream.attr("close")();
    } catch (py::error_already_set&) {
      // The read failure is the one worth reporting.
    }
    throw;
  }
  stream.attr("close")();
  return data;
}

// Refuse a document that has a DOCTYPE: only there can entities be declared,
// and the table needs none, so no entity is ever expanded. Expat reports the
// declaration whatever the document's encoding. A document expat cannot parse
// is left to the tree parser, which reports it with its own ParseError.
void refuseDeclarations(Call& c, py::handle data) {
  pyclass::FunctionOptions options;
  options.name = "refuseDeclaration";
  options.qualname = "IoddMasterDriver._readVendorListEx.<locals>.refuseDeclaration";
  options.module = c.function().attr("__module__");
  options.params = "*args";
  options.globals = py::reinterpret_borrow<py::object>(c.globals());
  options.captured = py::make_tuple(velumetException(c));
  py::object handler = pyclass::makeFunction(options, [](Call& inner) -> py::object {
    pyclass::raise(inner.captured(0), kDeclarationRefused);
  });
  py::module_ expat = py::module_::import("xml.parsers.expat");
  py::object parser = expat.attr("ParserCreate")();
  parser.attr("StartDoctypeDeclHandler") = handler;
  parser.attr("EntityDeclHandler") = handler;
  try {
    parser.attr("Parse")(data, true);
  } catch (py::error_already_set& e) {
    if (!e.matches(expat.attr("ExpatError"))) throw;
  }
}

// A warning through the front object's logger; nothing while no front object
// is registered.
void warnFront(Call& c, const char* format, py::handle first, py::handle second) {
  py::object iodd = c.global(PYC_NAME("Kolbrand")).attr("CommonDriverManager").attr("iodd");
  if (iodd.is_none() || !truthy(iodd)) return;
  logTo(iodd.attr("_logger"), PYC_NAME("warning"), format, first, second);
}

// Ends a download on every way out, its connection closed rather than kept
// for reuse: the table is fetched once in a long while, and an idle
// keep-alive socket would stay open in the shared pool until then. The
// connection is taken before the body is read, because reading to the end
// hands it back to the pool.
class ResponseCloser {
 public:
  explicit ResponseCloser(py::object response)
      : response_(std::move(response)), connection_(pyclass::optionalAttr(response_, "connection")) {}
  ResponseCloser(const ResponseCloser&) = delete;
  ResponseCloser& operator=(const ResponseCloser&) = delete;
  ~ResponseCloser() {
    try {
      response_.attr("close")();
      if (connection_ && !connection_.is_none()) connection_.attr("close")();
      response_.attr("release_conn")();
    } catch (...) {
      // A failed close must not hide the download's own outcome.
    }
  }

 private:
  py::object response_;
  py::object connection_;
};

[[noreturn]] void refuseDownload(Call& c, py::error_already_set& failure, py::handle reason) {
  raiseWhileHandling(velumetException(c), py::str("Failed to download vendor ID table: ") + py::str(reason), failure);
}

// The body of `_vendorUrl`, fetched through the shared pool: under one
// deadline for the whole download (a server that trickles its answer is cut
// off), only with HTTP status 200, and at most kMaxDownloadBytes long. A
// redirect is not followed, to another host or scheme or anywhere: it is a
// status other than 200. The body is taken as sent: the request asks for no
// compression, and none is undone.
py::object download(Call& c) {
  py::object urllib3 = c.global(PYC_NAME("urllib3"));
  py::object url = masterClass(c).attr(PYC_NAME("_vendorUrl"));
  py::object pool = c.global(PYC_NAME("Kolbrand")).attr("_http");
  double budget = transport::poolTimeoutSeconds(pool);
  if (budget <= 0) budget = kDownloadLongest;
  transport::boundPoolConnections(c, pool.attr("connection_from_url")(url));
  transport::RequestDeadline deadline(transport::monotonicSeconds(c) + budget);

  py::object timeout = urllib3.attr("Timeout")(py::arg("connect") = std::min(kConnectTimeout, budget),
                                               py::arg("read") = budget);
  // Connections that were never made are tried again; nothing else is, and
  // no Retry-After of the server is waited for.
  py::object retries = urllib3.attr("util").attr("Retry")(py::arg("total") = 2, py::arg("connect") = 2,
                                                         py::arg("read") = 0, py::arg("status") = 0,
                                                         py::arg("other") = 0, py::arg("redirect") = false,
                                                         py::arg("respect_retry_after_header") = false);
  py::dict headers;
  headers["Connection"] = "close";
  py::object response;
  try {
    response = pool.attr("request")("GET", url, py::arg("headers") = headers, py::arg("timeout") = timeout,
                                    py::arg("retries") = retries, py::arg("redirect") = false,
                                    py::arg("pool_timeout") = budget, py::arg("preload_content") = false,
                                    py::arg("decode_content") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(urllib3.attr("exceptions").attr("HTTPError"))) throw;
    py::object args = e.value().attr("args");
    refuseDownload(c, e, py::len(args) ? py::object(args[py::int_(0)]) : py::object(py::str(e.value())));
  }
  ResponseCloser closer(response);
  py::object status = response.attr("status");
  if (!status.equal(py::int_(200))) vendorRefuse(c, vendorFill("Failed to download vendor ID table: HTTP %s", status));
  py::object read = response.attr("read");
  py::list chunks;
  long total = 0;
  try {
    for (;;) {
      py::object chunk = read(kDownloadChunk);
      const auto size = static_cast<long>(py::len(chunk));
      if (size == 0) break;
      total += size;
      if (total > kMaxDownloadBytes)
        vendorRefuse(c, vendorFill("Failed to download vendor ID table: larger than %s bytes", py::int_(kMaxDownloadBytes)));
      chunks.append(chunk);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(urllib3.attr("exceptions").attr("HTTPError"))) throw;
    refuseDownload(c, e, e.value());
  }
  return py::bytes("").attr("join")(chunks);
}

// The file a download is written to, made with a unique name. It is removed
// again on every way out unless it has been moved into place.
class DownloadFile {
 public:
  DownloadFile(py::object os, py::object path) : os_(std::move(os)), path_(std::move(path)) {}
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile() {
    closeQuietly();
    if (kept_) return;
    try {
      os_.attr("remove")(path_);
    } catch (...) {
      // Gone already, or not removable: the outcome of the update stands.
    }
  }

  // Take over the descriptor the file was made with.
  void open(py::handle fd) {
    try {
      file_ = os_.attr("fdopen")(fd, "wb");
    } catch (py::error_already_set&) {
      try {
        os_.attr("close")(fd);
      } catch (py::error_already_set&) {
        // The fdopen failure is the one worth reporting.
      }
      throw;
    }
  }
  void write(py::handle data) {
    file_.attr("write")(data);
    py::object file = std::move(file_);
    file.attr("close")();
  }
  const py::object& path() const { return path_; }
  // The file has been moved into place: leave it.
  void keep() { kept_ = true; }

 private:
  void closeQuietly() noexcept {
    if (!file_) return;
    try {
      file_.attr("close")();
    } catch (...) {
      // Only reached on a failure path, whose own error is the one to report.
    }
  }

  py::object os_;
  py::object path_;
  py::object file_;
  bool kept_ = false;
};

}  // namespace

py::object readVendorListEx(Call& c) {
  auto [file, path] = c.args<2>();
  if (!truthy(file)) {
    py::object paths = osPath(c);
    if (!truthy(path)) {
      py::object moduleDir = paths.attr("dirname")(paths.attr("abspath")(c.global(PYC_NAME("__file__"))));
      path = paths.attr("join")(moduleDir, "..");
    }
    file = paths.attr("join")(path, tableFileName(c));
    if (!truthy(paths.attr("exists")(file))) return py::make_tuple(0, py::none());
  }
  py::object data = readFile(c, file);
  refuseDeclarations(c, data);
  py::object root = c.global(PYC_NAME("ElementTree")).attr("fromstring")(data);
  py::object ns = c.global(PYC_NAME("Kolbrand")).attr("getRootNamespace")(root);

  py::object info = root.attr("find")(kDocumentInfoPath);
  if (info.is_none()) {
    if (py::len(root) == 0) vendorRefuse(c, py::str(kNoDocumentInfo));
    info = py::reinterpret_steal<py::object>(checked(PySequence_GetItem(root.ptr(), 0)).release());
    if (!truthy(info.attr("tag").attr("endswith")("DocumentInfo"))) vendorRefuse(c, py::str(kNoDocumentInfo));
  }
  py::object version = checked(PyNumber_Long(py::object(info.attr("attrib")[py::str("Version")]).ptr()));

  // Document order: a later Manufacturer with the same ID replaces the name.
  py::dict vendors;
  py::object namePath = ns + py::str("ManufacturerInfo/") + ns + py::str("ManufacturerName");
  for (py::handle manufacturer : snapshot(root.attr("findall")(vendorFill("./%sManufacturer", ns)))) {
    py::object id = checked(PyNumber_Long(py::object(manufacturer.attr("attrib")[py::str("ID")]).ptr()));
    vendors[id] = manufacturer.attr("find")(namePath).attr("text");
  }
  return py::make_tuple(version, vendors);
}

py::object readVendorList(Call& c) {
  py::object cls = masterClass(c);
  if (truthy(cls.attr(PYC_NAME("_vendors")))) return py::none();
  py::object reader = cls.attr(PYC_NAME("_readVendorListEx"));
  auto [version, vendors] = vendorUnpackPair(reader());
  // Without a user directory the package copy is all there is.
  py::object userDir = cls.attr(PYC_NAME("_userDir"));
  if (truthy(userDir)) {
    // A broken user copy (a write cut short, a file edited by hand) must not
    // make every lookup fail while the package copy is sound.
    try {
      auto [userVersion, userVendors] = vendorUnpackPair(reader(py::arg("path") = userDir));
      if (greater(userVersion, version)) {
        version = userVersion;
        vendors = userVendors;
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      warnFront(c, kUserCopyIgnored, osPath(c).attr("join")(userDir, tableFileName(c)), e.value());
    }
  }
  cls.attr(PYC_NAME("_vendors")) = vendors;
  cls.attr(PYC_NAME("_vendorsVersion")) = version;
  return py::none();
}

py::object clearVendorList(Call& c) {
  py::object cls = masterClass(c);
  cls.attr(PYC_NAME("_vendors")) = py::dict();
  cls.attr(PYC_NAME("_vendorsVersion")) = py::int_(0);
  return py::none();
}

py::object deleteUserVendorList(Call& c) {
  py::object target = osPath(c).attr("join")(requireUserDir(c), tableFileName(c));
  try {
    c.global(PYC_NAME("os")).attr("remove")(target);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  return py::none();
}

// The download is written to a file of its own with a unique name, made
// before anything is fetched (so an unusable user directory shows first): in
// the user directory when a newer table is to be installed, so that the move
// into place is one atomic rename that readers never see half done and that
// leaves the old copy whole when anything before it fails; in the temporary
// directory for a check.
py::object updateVendorList(Call& c) {
  auto [checkOnly] = c.args<1>();
  const bool install = !truthy(checkOnly);
  py::object cls = masterClass(c);
  py::object os = c.global(PYC_NAME("os"));
  py::object name = tableFileName(c);
  py::object userDir = install ? requireUserDir(c) : py::none();

  py::object made = c.global(PYC_NAME("tempfile"))
                        .attr("mkstemp")(py::arg("prefix") = py::str(".") + name + py::str("."),
                                         py::arg("suffix") = ".download", py::arg("dir") = userDir);
  auto [fd, path] = vendorUnpackPair(made);
  DownloadFile downloaded(os, path);
  downloaded.open(fd);
  downloaded.write(download(c));

  py::object version = cls.attr(PYC_NAME("_readVendorListEx"))(downloaded.path())[py::int_(0)];
  cls.attr(PYC_NAME("_readVendorList"))();
  const bool newer = greater(version, cls.attr(PYC_NAME("_vendorsVersion")));
  if (newer && install) {
    os.attr("replace")(downloaded.path(), osPath(c).attr("join")(userDir, name));
    downloaded.keep();
    cls.attr(PYC_NAME("_vendors")) = py::dict();
    cls.attr(PYC_NAME("_readVendorList"))();
  }
  return py::bool_(newer);
}

py::object vidToStr(Call& c) {
  auto [vid, fallback] = c.args<2>();
  py::object cls = masterClass(c);
  cls.attr(PYC_NAME("_readVendorList"))();
  py::object vendors = cls.attr(PYC_NAME("_vendors"));
  py::object name = py::none();
  if (truthy(vendors)) name = vendors.attr("get")(vid);
  if (truthy(name)) return name;
  if (truthy(fallback)) return fallback;
  return vendorFill("vid %s", vid);
}

}  // namespace zentrope::master
