// The owed sends of a master between Python's list and the plain rules.
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::transport {
namespace {

int smallInt(py::handle value) { return value.is_none() ? -1 : value.cast<int>(); }

py::object intOrNone(int value) { return value < 0 ? py::object(py::none()) : py::object(py::int_(value)); }

}  // namespace

std::vector<owed::Send> owedSends(py::handle list) {
  std::vector<owed::Send> sends;
  if (!list || list.is_none()) return sends;
  // A snapshot: the items are read before anything else runs.
  py::object items = pyclass::checked(PySequence_List(list.ptr()));
  sends.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
  for (py::handle item : py::reinterpret_borrow<py::list>(items)) {
    py::tuple fields = py::reinterpret_borrow<py::object>(item).cast<py::tuple>();
    if (fields.size() != 4 && fields.size() != 5)
      pyclass::raiseBuiltin(PyExc_ValueError, "an owed send is (time, command, port, request[, code])");
    sends.push_back({fields[0].cast<double>(), smallInt(fields[1]), smallInt(fields[2]),
                     std::string(fields[3].cast<py::bytes>()), fields.size() == 5 ? smallInt(fields[4]) : -1});
  }
  return sends;
}

py::list owedList(const std::vector<owed::Send>& sends) {
  py::list list;
  // The reply code goes along only when the caller named one, so the
  // families that never name one keep their four fields.
  for (const owed::Send& send : sends) {
    if (send.code < 0) {
      list.append(py::make_tuple(py::float_(send.givenUp), intOrNone(send.command), intOrNone(send.port),
                                 py::bytes(send.request)));
    } else {
      list.append(py::make_tuple(py::float_(send.givenUp), intOrNone(send.command), intOrNone(send.port),
                                 py::bytes(send.request), py::int_(send.code)));
    }
  }
  return list;
}

Owed loadOwed(py::handle master) {
  Owed owed;
  py::object list = pyclass::optionalAttr(master, "_outstandingReplies");
  owed.sends = owedSends(list ? list : py::none());
  return owed;
}

void storeOwed(py::handle master, Owed& owed) {
  if (!owed.changed) return;
  master.attr("_outstandingReplies") = owedList(owed.sends);
  owed.changed = false;
}

}  // namespace zentrope::transport
