// The whole-request deadline of the HTTP client: the per-thread deadline,
// the socket reader that keeps to it, and the urllib3 connection and pool
// subclasses that put the reader under every response and the deadline over
// every connect.
#include "base/_Zentrope/transport/http_deadline.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>

namespace zentrope::transport {
namespace {

// 0 while the thread makes no request with a deadline.
thread_local double tDeadline = 0;

// The class attribute that marks a deadline-aware connection class.
constexpr const char* kMarker = "_wholeRequestDeadline";

bool isNumber(py::handle value) {
  return !PyBool_Check(value.ptr()) && (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()));
}

// The class statement `class <name>(*bases): <namespace>` run while `call`
// runs: metaclass from the first base, `__module__` and `__qualname__` as a
// class defined in the caller's body gets them.
py::object makeClass(const Call& call, const std::string& qualname, const char* name, py::tuple bases, py::dict ns) {
  ns["__module__"] = call.function().attr("__module__");
  ns["__qualname__"] = py::str(qualname);
  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  return metaclass(name, bases, ns);
}

// A method of such a class, named after it.
py::object method(const Call& call, const std::string& classQualname, const char* name, const char* params,
                  py::tuple captured, pyclass::Impl impl) {
  pyclass::FunctionOptions options;
  options.name = name;
  options.qualname = classQualname + "." + name;
  options.module = call.function().attr("__module__");
  options.doc = py::none();
  options.params = params;
  options.globals = py::reinterpret_borrow<py::object>(call.globals());
  options.captured = std::move(captured);
  return pyclass::makeFunction(options, std::move(impl));
}

std::string localQualname(const Call& call, const char* name) { return call.qualname() + ".<locals>." + name; }

[[noreturn]] void raiseReadTimeout(const Call& call) {
  pyclass::raise(call.global(PYC_NAME("socket")).attr(PYC_NAME("timeout")), "timed out");
}

// The bytes that wait to be read from `sock` now: those the kernel holds,
// and those a TLS socket has already decrypted.
long waitingBytes(py::handle sock) {
  const int fd = sock.attr(PYC_NAME("fileno"))().cast<int>();
  int queued = 0;
  long total = fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 ? std::max(queued, 0) : 0;
  py::object pending = pyclass::optionalAttr(sock, "pending");
  if (pending) total += std::max(0L, pending().cast<long>());
  return total;
}

// Whether `sock` holds an error for its next read: the peer reset the
// connection, which leaves no byte waiting.
bool errorPending(py::handle sock) {
  const int fd = sock.attr(PYC_NAME("fileno"))().cast<int>();
  if (fd < 0) return false;
  pollfd look{fd, POLLIN, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & POLLERR) != 0;
}

// A read that would have to wait: a plain socket says so with
// BlockingIOError, a TLS socket with ssl.SSLWantReadError (ssl is loaded
// whenever such a socket exists).
bool wouldWait(const py::error_already_set& error) {
  if (error.matches(PyExc_BlockingIOError)) return true;
  py::object ssl = py::reinterpret_steal<py::object>(PyImport_GetModule(PYC_NAME("ssl").ptr()));
  if (!ssl) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return error.matches(ssl.attr("SSLWantReadError"));
}

// One read of the response's last look (see readerClass): at most what is
// left of the bytes that waited when the look began, read without waiting;
// the socket's time-out is put back after it. Nothing (more) to read is the
// socket's time-out error, unless the look begins on a socket that holds an
// error: then its one read reports that error.
py::object lastLookRead(const Call& call, py::handle self, py::handle buffer) {
  py::object sock = self.attr(PYC_NAME("_sock"));
  py::object started = self.attr(PYC_NAME("_lookLeft"));
  long left = started.is_none() ? waitingBytes(sock) : started.cast<long>();
  self.attr(PYC_NAME("_lookLeft")) = py::int_(left);
  if (left <= 0) {
    if (!started.is_none() || !errorPending(sock)) raiseReadTimeout(call);
    left = 1;
    self.attr(PYC_NAME("_lookLeft")) = py::int_(left);
  }
  const long room = py::memoryview(py::reinterpret_borrow<py::object>(buffer)).attr("nbytes").cast<long>();
  py::object timeout = sock.attr(PYC_NAME("gettimeout"))();
  sock.attr(PYC_NAME("settimeout"))(0.0);
  py::object got;
  try {
    got = sock.attr(PYC_NAME("recv_into"))(buffer, std::min(left, room));
  } catch (py::error_already_set& error) {
    try {
      sock.attr(PYC_NAME("settimeout"))(timeout);
    } catch (py::error_already_set&) {
      // The first failure is the one to report.
    }
    if (!wouldWait(error)) throw;
    self.attr(PYC_NAME("_lookLeft")) = py::int_(0);
    raiseReadTimeout(call);
  }
  sock.attr(PYC_NAME("settimeout"))(timeout);
  self.attr(PYC_NAME("_lookLeft")) = py::int_(left - got.cast<long>());
  return got;
}

// io.RawIOBase over a connected socket whose every read gets the time left
// until `_deadline` as the socket's time-out. It also stands in for the
// socket where http.client makes its buffered reader (`makefile`), so the
// status line, the headers and the body all come through it.
//
// A read ends at its time-out, but its thread may run long after that (a
// busy host, a collection, a paused virtual machine), and it may find the
// time gone before it reads at all: a reply that came in time then waits in
// the socket. So once the time is up, the response takes its last look: it
// reads, without waiting, what waited in the socket when the look began, in
// as many reads as its reader asks for, and then fails with the socket's
// time-out error. A peer that keeps sending cannot stretch the look, nor a
// trickling one make it wait; a response has one look.
py::object readerClass(const Call& call) {
  py::object rawBase = call.global(PYC_NAME("io")).attr("RawIOBase");
  const std::string qualname = localQualname(call, "DeadlineReader");
  py::dict ns;
  ns["readable"] = method(call, qualname, "readable", "self", py::tuple(), [](Call&) -> py::object {
    return py::bool_(true);
  });
  ns["readinto"] = method(call, qualname, "readinto", "self, buffer", py::tuple(), [](Call& c) -> py::object {
    auto [self, buffer] = c.args<2>();
    if (self.attr(PYC_NAME("_lookLeft")).is_none()) {
      const double left = self.attr(PYC_NAME("_deadline")).cast<double>() - monotonicSeconds(c);
      if (left > 0) {
        self.attr(PYC_NAME("_sock")).attr(PYC_NAME("settimeout"))(left);
        try {
          return self.attr(PYC_NAME("_stream")).attr(PYC_NAME("readinto"))(buffer);
        } catch (py::error_already_set& error) {
          if (!error.matches(c.global(PYC_NAME("socket")).attr(PYC_NAME("timeout")))) throw;
        }
      }
    }
    return lastLookRead(c, self, buffer);
  });
  ns["fileno"] = method(call, qualname, "fileno", "self", py::tuple(), [](Call& c) -> py::object {
    auto [self] = c.args<1>();
    return self.attr(PYC_NAME("_stream")).attr("fileno")();
  });
  ns["close"] = method(call, qualname, "close", "self", py::make_tuple(rawBase), [](Call& c) -> py::object {
    auto [self] = c.args<1>();
    if (!pyclass::truthy(self.attr("closed"))) {
      // The socket's own file object: closing it gives the socket back to
      // its connection, which closes it or keeps it for the next request.
      py::object stream = pyclass::optionalAttr(self, "_stream");
      if (stream) stream.attr(PYC_NAME("close"))();
    }
    return c.captured(0).attr(PYC_NAME("close"))(self);
  });
  ns["makefile"] = method(call, qualname, "makefile", "self, mode='rb', buffering=None", py::tuple(),
                          [](Call& c) -> py::object {
                            auto [self, mode, buffering] = c.args<3>();
                            (void)mode;
                            (void)buffering;
                            return c.global(PYC_NAME("io")).attr("BufferedReader")(self);
                          });
  return makeClass(call, qualname, "DeadlineReader", py::make_tuple(rawBase), ns);
}

// The response class of a deadline-aware connection: http.client's, read
// through a DeadlineReader while a deadline is in scope.
py::object responseFactory(const Call& call, const std::string& classQualname, py::handle baseResponse) {
  return method(call, classQualname, "response_class", "sock, debuglevel=0, method=None, url=None",
                py::make_tuple(baseResponse, readerClass(call)), [](Call& c) -> py::object {
                  auto [sock, debuglevel, requestMethod, url] = c.args<4>();
                  py::handle response = c.captured(0);
                  if (tDeadline == 0) return response(sock, debuglevel, py::arg("method") = requestMethod,
                                                      py::arg("url") = url);
                  py::object reader = c.captured(1)();
                  reader.attr("_sock") = sock;
                  reader.attr("_stream") = sock.attr("makefile")("rb", py::arg("buffering") = 0);
                  reader.attr("_deadline") = py::float_(tDeadline);
                  reader.attr("_lookLeft") = py::none();
                  return response(reader, debuglevel, py::arg("method") = requestMethod, py::arg("url") = url);
                });
}

// A subclass of the urllib3 connection class `base`: its connect gets at
// most the time left, and fails as a connect that timed out once none is;
// its responses are read through a DeadlineReader.
py::object connectionClass(const Call& call, py::handle base) {
  // Named as its base: urllib3's messages name the class of a connection.
  const std::string name = py::str(base.attr("__name__"));
  const std::string qualname = localQualname(call, name.c_str());
  py::object staticMethod = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  py::dict ns;
  ns[kMarker] = py::bool_(true);
  ns["response_class"] = staticMethod(responseFactory(call, qualname, base.attr("response_class")));
  ns["connect"] = method(call, qualname, "connect", "self", py::make_tuple(base), [](Call& c) -> py::object {
    auto [self] = c.args<1>();
    if (tDeadline != 0) {
      const double left = tDeadline - monotonicSeconds(c);
      if (left <= 0) {
        py::str text = py::str("Connection to {} timed out: the request's time is up.").format(self.attr("host"));
        pyclass::raise(c.global(PYC_NAME("urllib3")).attr("exceptions").attr("ConnectTimeoutError"), self, text);
      }
      py::object timeout = self.attr(PYC_NAME("timeout"));
      if (!isNumber(timeout) || timeout.cast<double>() > left) self.attr(PYC_NAME("timeout")) = py::float_(left);
    }
    return c.captured(0).attr("connect")(self);
  });
  return makeClass(call, qualname, name.c_str(), py::make_tuple(base), ns);
}

}  // namespace

double monotonicSeconds(const Call& call) {
  return call.global(PYC_NAME("time")).attr(PYC_NAME("monotonic"))().cast<double>();
}

RequestDeadline::RequestDeadline(double deadline) noexcept : previous_(tDeadline) { tDeadline = deadline; }

RequestDeadline::~RequestDeadline() { tDeadline = previous_; }

py::object deadlinePoolClass(const Call& call, py::handle basePool) {
  // Named as its base: urllib3's messages name the class of the pool.
  const std::string name = py::str(basePool.attr("__name__"));
  py::dict ns;
  ns["ConnectionCls"] = connectionClass(call, basePool.attr("ConnectionCls"));
  return makeClass(call, localQualname(call, name.c_str()), name.c_str(), py::make_tuple(basePool), ns);
}

void boundPoolConnections(const Call& call, py::handle pool) {
  py::object current = pool.attr("ConnectionCls");
  if (pyclass::optionalAttr(current, kMarker)) return;
  pool.attr("ConnectionCls") = connectionClass(call, current);
}

double poolTimeoutSeconds(py::handle manager) {
  py::object settings = pyclass::optionalAttr(manager, "connection_pool_kw");
  if (!settings || !PyDict_Check(settings.ptr())) return 0;
  PyObject* timeout = PyDict_GetItemString(settings.ptr(), "timeout");  // borrowed; the dict holds it
  if (timeout == nullptr || !isNumber(timeout)) return 0;
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return seconds > 0 ? seconds : 0;
}

}  // namespace zentrope::transport
