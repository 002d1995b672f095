// One deadline for a whole HTTP request: the wait for a pooled connection,
// the connect, the status line and headers, and the body, however slowly a
// peer trickles them.
//
// urllib3's time-outs bound each socket operation on its own: a peer that
// sends one byte within every time-out holds a request for as long as it
// likes, in the headers as well as in the body. A request made while a
// RequestDeadline is in scope on the calling thread, through a pool whose
// connections are deadline-aware (deadlinePoolClass, boundPoolConnections),
// keeps to that deadline instead: each connect gets at most the time left,
// and the response is read from the socket through a reader that gives each
// read the time left and, once it is gone, reads what already waits in the
// socket without waiting (a thread run late still finds a reply that came in
// time) and then fails with the socket's time-out.
// urllib3 turns that into its own time-out errors (ReadTimeoutError, or
// MaxRetryError around it), as it does for any read that times out.
//
// The deadline is kept per thread in C++: urllib3 makes the connection and
// reads the headers on the thread that asked, within the request call. The
// reader of a response takes the deadline along, so the body read after the
// call returns keeps to it too. A deadline-aware connection used without a
// deadline in scope behaves as its urllib3 base class.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::transport {

// `time.monotonic()`, the clock of every deadline here.
double monotonicSeconds(const Call& call);

// The deadline (in monotonicSeconds) of the HTTP request this thread makes
// while the object lives.
class RequestDeadline {
 public:
  explicit RequestDeadline(double deadline) noexcept;
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

 private:
  double previous_;
};

// A subclass of the urllib3 connection pool class `basePool` whose
// connections are deadline-aware: for a PoolManager's
// `pool_classes_by_scheme`. Made while `call` runs, named as a class defined
// in its body.
py::object deadlinePoolClass(const Call& call, py::handle basePool);

// Make the connections that `pool` opens from now on deadline-aware, unless
// they are already.
void boundPoolConnections(const Call& call, py::handle pool);

// The time-out a PoolManager gives its requests, in seconds, when it has a
// plain number for one; 0 otherwise.
double poolTimeoutSeconds(py::handle manager);

}  // namespace zentrope::transport
