// Event callbacks and event collections of a master: the master-wide and
// per-port callback entries, the per-port collection sizes, the collected
// events with their arrival order, and the `eventOrder` queue of the events a
// family buffers.
#include "base/_Zentrope/master/events.hpp"

#include <vector>

namespace zentrope::events {
namespace {

Py_ssize_t length(py::handle sequence) {
  const Py_ssize_t size = PyObject_Length(sequence.ptr());
  if (size < 0) throw py::error_already_set();
  return size;
}

Py_ssize_t asIndex(py::handle value) {
  py::object index = pyclass::checked(PyNumber_Index(value.ptr()));
  const Py_ssize_t result = PyLong_AsSsize_t(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// The index of `port` in a per-port sequence of `size` items. Ports are
// counted from 0; a negative port is refused rather than read from the end,
// so port -1 can never reach the last port's entry.
Py_ssize_t portIndex(Py_ssize_t size, py::handle port, const char* outOfRange) {
  if (!PyIndex_Check(port.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(port.ptr())->tp_name);
    throw py::error_already_set();
  }
  const Py_ssize_t index = asIndex(port);
  if (index < 0 || index >= size) pyclass::raiseBuiltin(PyExc_IndexError, outOfRange);
  return index;
}

void setPortItem(py::handle list, py::handle port, py::handle value) {
  const Py_ssize_t index = portIndex(length(list), port, "list assignment index out of range");
  if (PySequence_SetItem(list.ptr(), index, value.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t numPorts(py::handle self) { return asIndex(self.attr(PYC_NAME("numPorts"))); }

void truncate(py::handle list, Py_ssize_t size) {
  if (PySequence_DelSlice(list.ptr(), size, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
}

void pad(py::handle list, Py_ssize_t size, py::handle value) {
  for (Py_ssize_t i = length(list); i < size; ++i) list.attr(PYC_NAME("append"))(value);
}

// The size that most ports have: the master's common size, from which the
// per-port list was made; the earliest wins a tie.
py::object commonSize(py::handle sizes) {
  py::dict counts;
  py::object best = py::int_(10);
  long bestCount = 0;
  for (py::handle size : snapshot(sizes)) {
    const long count = (counts.contains(size) ? counts[size].cast<long>() : 0) + 1;
    counts[size] = py::int_(count);
    if (count > bestCount) {
      bestCount = count;
      best = py::reinterpret_borrow<py::object>(size);
    }
  }
  return best;
}

// Rebuild the deque in place (holders of the object keep seeing it) without
// the items `drop` selects. `drop` runs an item's `__eq__` or `__index__`:
// the walk is over a snapshot.
template <typename Drop>
void filterInPlace(py::handle order, Drop drop) {
  py::list kept;
  bool changed = false;
  for (py::handle item : snapshot(order)) {
    if (drop(item)) {
      changed = true;
    } else {
      kept.append(item);
    }
  }
  if (!changed) return;
  order.attr(PYC_NAME("clear"))();
  order.attr(PYC_NAME("extend"))(kept);
}

bool equals(py::handle left, py::handle right) {
  const int same = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

py::object order(py::handle self) { return self.attr(PYC_NAME("eventCollectionOrder")); }

// Keep the newest `size` events of the port's collection, in a new list, and
// drop the arrival-order entries of the events cut off.
void cutCollection(py::handle self, py::handle collections, py::handle port, Py_ssize_t size) {
  py::object collection = portItem(collections, port);
  if (collection.is_none()) return;
  const Py_ssize_t diff = length(collection) - size;
  if (diff <= 0) return;
  py::object newest = pyclass::checked(PySequence_GetSlice(collection.ptr(), diff, PY_SSIZE_T_MAX));
  setPortItem(collections, port, newest);
  removeFirstOccurrences(order(self), port, diff);
}


}  // namespace

py::object portItem(py::handle list, py::handle port) {
  const Py_ssize_t index = portIndex(length(list), port, "list index out of range");
  return pyclass::checked(PySequence_GetItem(list.ptr(), index));
}

void removeFirstOccurrences(py::handle order, py::handle port, Py_ssize_t count) {
  if (count <= 0) return;
  if (count == 1) {
    // The tick's case, once per event of a full collection: the deque's own
    // search stops at the first match near its front.
    PyObject* removed = PyObject_CallMethodObjArgs(order.ptr(), PYC_NAME("remove").ptr(), port.ptr(), nullptr);
    if (removed != nullptr) {
      py::object done = py::reinterpret_steal<py::object>(removed);
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  Py_ssize_t left = count;
  filterInPlace(order, [&](py::handle item) {
    if (left > 0 && equals(item, port)) {
      --left;
      return true;
    }
    return false;
  });
}

void fitPortLists(py::handle self) {
  const Py_ssize_t ports = numPorts(self);
  // Until a master knows its ports (a TMG master before it connects) there is
  // nothing to fit to: sizes given as an option stay as given.
  if (ports == 0) return;

  py::object callbacks = self.attr(PYC_NAME("_eventCallbacks"));
  if (PyList_Check(callbacks.ptr()) && length(callbacks) != ports) {
    truncate(callbacks, ports);
    pad(callbacks, ports, py::none());
  }

  py::object sizes = self.attr(PYC_NAME("_eventCollectionSizes"));
  if (PyList_Check(sizes.ptr()) && length(sizes) != ports) {
    py::object common = commonSize(sizes);
    truncate(sizes, ports);
    pad(sizes, ports, common);
  }

  py::object collections = self.attr(PYC_NAME("_eventCollections"));
  if (PyList_Check(collections.ptr()) && length(collections) > 0 && length(collections) != ports) {
    if (length(collections) > ports) {
      filterInPlace(order(self), [&](py::handle item) {
        if (!PyIndex_Check(item.ptr())) return false;
        return asIndex(item) >= ports;
      });
      truncate(collections, ports);
    }
    pad(collections, ports, py::none());
  }
}

// (port=None) -> the callable of the master-wide or the port's entry, or None
py::object getEventCallback(Call& call) {
  auto [self, port] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  py::object entry;
  if (port.is_none()) {
    entry = self.attr(PYC_NAME("_eventCallback"));
  } else {
    fitPortLists(self);
    master::requirePort(call, self, port);
    py::object callbacks = self.attr(PYC_NAME("_eventCallbacks"));
    if (!truthy(callbacks)) return py::none();
    entry = portItem(callbacks, port);
  }
  if (!truthy(entry)) return py::none();
  return entry[py::int_(0)];
}

// (port=None, callback=None, iodd=None) -> None
py::object setEventCallback(Call& call) {
  auto [self, port, callback, iodd] = call.args<4>();
  const bool given = truthy(callback);
  py::object entry = given ? py::object(py::make_tuple(callback, iodd)) : py::object(py::none());
  if (port.is_none()) {
    master::MasterLock lock(call, master::threadLock(self));
    self.attr(PYC_NAME("_eventCallback")) = entry;
    self.attr(PYC_NAME("_setupEventTimer"))();
    return py::none();
  }
  if (given && !PyCallable_Check(callback.ptr())) pyclass::raiseBuiltin(PyExc_TypeError, "Not a callable");
  master::MasterLock lock(call, master::threadLock(self));
  fitPortLists(self);
  master::requirePort(call, self, port);
  py::object callbacks = self.attr(PYC_NAME("_eventCallbacks"));
  if (callbacks.is_none()) {
    // The list is made only for a port that has a place in it, so a callback
    // set before the ports are known leaves no empty list behind.
    const Py_ssize_t ports = numPorts(self);
    const Py_ssize_t index = portIndex(ports, port, "list assignment index out of range");
    py::list made(ports);
    for (Py_ssize_t i = 0; i < ports; ++i) made[static_cast<std::size_t>(i)] = py::none();
    made[static_cast<std::size_t>(index)] = entry;
    self.attr(PYC_NAME("_eventCallbacks")) = made;
  } else {
    setPortItem(callbacks, port, entry);
  }
  self.attr(PYC_NAME("_setupEventTimer"))();
  return py::none();
}

// (port=None) -> the port's size, or the sizes as stored
py::object getEventCollectionSize(Call& call) {
  auto [self, port] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  fitPortLists(self);
  if (!port.is_none()) master::requirePort(call, self, port);
  py::object sizes = self.attr(PYC_NAME("_eventCollectionSizes"));
  if (!port.is_none() && PyList_Check(sizes.ptr())) return portItem(sizes, port);
  return sizes;
}

// (port, size) -> None
py::object setEventCollectionSize(Call& call) {
  auto [self, port, size] = call.args<3>();
  // The getter takes the lock itself, so the old size is read first.
  py::object old = self.attr(PYC_NAME("getEventCollectionSize"))(port);
  master::MasterLock lock(call, master::threadLock(self));
  // One integer, never a list: a sequence fails the conversion. Negative
  // sizes are refused as they are at construction.
  py::object newSize = PyList_Check(size.ptr()) || PyTuple_Check(size.ptr())
                           ? pyclass::checked(PyNumber_Long(size.ptr()))
                           : master::eventCollectionSize(size);
  const Py_ssize_t keep = PyLong_AsSsize_t(newSize.ptr());
  if (keep == -1 && PyErr_Occurred()) throw py::error_already_set();
  fitPortLists(self);

  py::object collections = self.attr(PYC_NAME("_eventCollections"));
  if (port.is_none()) {
    self.attr(PYC_NAME("_eventCollectionSizes")) = newSize;
    // One size for all ports cuts every collection to it, so no port holds
    // more events than its size.
    if (truthy(collections)) {
      const Py_ssize_t count = length(collections);
      // Written in place, so not a snapshot: every access is bounds-checked,
      // and a list that shrinks meanwhile ends the call in IndexError.
      for (Py_ssize_t p = 0; p < count; ++p) cutCollection(self, collections, py::int_(p), keep);
    }
  } else {
    if (!newSize.equal(old)) {
      py::object sizes = self.attr(PYC_NAME("_eventCollectionSizes"));
      if (!PyList_Check(sizes.ptr())) {
        const Py_ssize_t ports = numPorts(self);
        const Py_ssize_t index = portIndex(ports, port, "list assignment index out of range");
        py::list made(ports);
        for (Py_ssize_t i = 0; i < ports; ++i) made[static_cast<std::size_t>(i)] = old;
        made[static_cast<std::size_t>(index)] = newSize;
        self.attr(PYC_NAME("_eventCollectionSizes")) = made;
      } else {
        setPortItem(sizes, port, newSize);
      }
    }
    if (truthy(collections)) cutCollection(self, collections, port, keep);
  }
  self.attr(PYC_NAME("_setupEventTimer"))();
  return py::none();
}

// (port=None) -> a port's live collection, or every collected event as
// (port, event) in arrival order
py::object getEventCollection(Call& call) {
  auto [self, port] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  fitPortLists(self);
  if (!port.is_none()) master::requirePort(call, self, port);
  py::object collections = self.attr(PYC_NAME("_eventCollections"));
  if (!truthy(collections)) return py::list();
  if (!port.is_none()) {
    py::object collection = portItem(collections, port);
    return collection.is_none() ? py::object(py::list()) : collection;
  }
  const Py_ssize_t count = length(collections);
  std::vector<Py_ssize_t> taken(static_cast<std::size_t>(count), 0);
  std::vector<py::object> lists(static_cast<std::size_t>(count));
  for (Py_ssize_t p = 0; p < count; ++p)
    lists[static_cast<std::size_t>(p)] = pyclass::checked(PySequence_GetItem(collections.ptr(), p));
  py::list all;
  for (py::handle entry : snapshot(order(self))) {
    if (!PyIndex_Check(entry.ptr())) continue;
    const Py_ssize_t p = asIndex(entry);
    if (p < 0 || p >= count) continue;
    const py::object& collection = lists[static_cast<std::size_t>(p)];
    Py_ssize_t& next = taken[static_cast<std::size_t>(p)];
    if (collection.is_none() || next >= length(collection)) continue;
    all.append(py::make_tuple(entry, pyclass::checked(PySequence_GetItem(collection.ptr(), next))));
    ++next;
  }
  return all;
}

// (port=None) -> None
py::object clearEventCollection(Call& call) {
  auto [self, port] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  fitPortLists(self);
  if (!port.is_none()) master::requirePort(call, self, port);
  py::object collections = self.attr(PYC_NAME("_eventCollections"));
  if (!truthy(collections)) return py::none();
  if (port.is_none()) {
    self.attr(PYC_NAME("_eventCollections")) = py::none();
    order(self).attr(PYC_NAME("clear"))();
    return py::none();
  }
  py::object collection = portItem(collections, port);
  const Py_ssize_t held = collection.is_none() ? 0 : length(collection);
  if (held > 0) {
    // Emptied in place: a list handed out earlier for the port empties too.
    if (PySequence_DelSlice(collection.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
    removeFirstOccurrences(order(self), port, held);
  }
  return py::none();
}

// (port) -> None
py::object addEventOrder(Call& call) {
  auto [self, port] = call.args<2>();
  self.attr(PYC_NAME("eventOrder")).attr(PYC_NAME("append"))(port);
  return py::none();
}

// (port=None) -> the port removed: the oldest, or the first occurrence of port
py::object removeEventOrder(Call& call) {
  auto [self, port] = call.args<2>();
  py::object queue = self.attr(PYC_NAME("eventOrder"));
  if (port.is_none()) return queue.attr(PYC_NAME("popleft"))();
  queue.attr(PYC_NAME("remove"))(port);
  return port;
}

}  // namespace zentrope::events
