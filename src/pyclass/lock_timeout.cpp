// The lock guard's bounded acquisition, for threads that must not wait for a
// lock forever (a timer tick that gives up and tries again next period).
#include "pyclass/pyclass.hpp"

namespace pyclass {

LockGuard::LockGuard(py::handle lock, Timeout timeout) {
  lock_ = py::reinterpret_borrow<py::object>(lock);
  held_ = truthy(lock_.attr(PYC_NAME("acquire"))(true, timeout.seconds));
}

}  // namespace pyclass
