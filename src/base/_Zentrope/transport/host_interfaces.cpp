// The host's IPv4 interfaces as IP discovery uses them, broadcast addresses,
// and the MAC lookups of a run of neighbour addresses.
//
// The lookups run on a small pool of threads under one overall deadline: a
// subnet of any size costs at most that many threads and that much waiting,
// and the caller gets a copy of the results, so a lookup that finishes late
// never changes a map the caller already holds.
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>

namespace zentrope::transport {
namespace {

// Lookups that run side by side; a /24 subnet (254 addresses) then needs 8
// rounds of lookups, well inside the deadline.
constexpr std::size_t kMaxLookupThreads = 32;
// The whole run of lookups waits at most this long, in seconds.
constexpr double kLookupDeadline = 10.0;

constexpr const char* kNoMac = "00:00:00:00:00:00";

py::object monotonic(const Call& call) { return call.global("time").attr(PYC_NAME("monotonic"))(); }

// The body of one lookup thread: takes addresses from the shared queue until
// it is empty or the run has been called off, and looks each one up. A
// failing lookup costs its own address only.
py::object lookupWorker(Call& call) {
  py::handle work = call.captured(0);
  py::handle macs = call.captured(1);
  py::handle stop = call.captured(2);
  py::object empty = call.global("queue").attr(PYC_NAME("Empty"));
  while (!pyclass::truthy(stop.attr(PYC_NAME("is_set"))())) {
    py::object address;
    try {
      address = work.attr(PYC_NAME("get_nowait"))();
    } catch (py::error_already_set& e) {
      if (e.matches(empty)) return py::none();
      throw;
    }
    try {
      call.global("HttpBaseDriver").attr(PYC_NAME("_macThreadId"))(address, macs);
    } catch (py::error_already_set& e) {
      if (!isOrdinary(e)) throw;
    }
  }
  return py::none();
}

}  // namespace

py::object hostInterfaces(Call& call) {
  call.args<1>();
  py::object inet = call.global("socket").attr(PYC_NAME("AF_INET"));
  py::object broadcastOf = call.global("HttpBaseDriver").attr(PYC_NAME("_getBroadcastIP"));
  py::list found;
  py::object listing = call.global("psutil").attr(PYC_NAME("net_if_addrs"))();
  for (py::handle entries : snapshot(listing.attr(PYC_NAME("values"))())) {
    for (py::handle entry : snapshot(entries)) {
      if (!py::object(entry.attr(PYC_NAME("family"))).equal(inet)) continue;
      py::object address = entry.attr(PYC_NAME("address"));
      if (address.equal(py::str("127.0.0.1"))) continue;
      py::object netmask = entry.attr(PYC_NAME("netmask"));
      // A point-to-point link reports no broadcast address of its own.
      py::object broadcast = pyclass::optionalAttr(entry, "broadcast");
      if (!broadcast || broadcast.is_none() || !pyclass::truthy(broadcast)) broadcast = broadcastOf(address, netmask);
      py::dict record;
      record["addr"] = address;
      record["netmask"] = netmask;
      record["broadcast"] = broadcast;
      found.append(record);
    }
  }
  return py::make_tuple(found, false, py::none());
}

py::object broadcastAddress(Call& call) {
  auto [address, netmask] = call.args<2>();
  py::str mask = py::str(netmask);
  std::string text = mask;
  py::object network = call.global("ipaddress").attr(PYC_NAME("IPv4Network"));
  py::str spec = py::str(address);
  if (!text.empty()) spec = py::str(std::string(spec) + (text[0] == '/' ? "" : "/") + text);
  return py::str(network(spec, py::arg("strict") = false).attr(PYC_NAME("broadcast_address")));
}

py::object macLookup(Call& call) {
  auto [address, macs] = call.args<2>();
  py::object mac = call.global("getmac").attr(PYC_NAME("get_mac_address"))(py::arg("ip") = address);
  if (mac.is_none() || !pyclass::truthy(mac) || mac.equal(py::str(kNoMac))) return py::none();
  macs[address] = mac;
  return py::none();
}

py::object checkMacs(Call& call) {
  auto [start, offsets, blacklist] = call.args<3>();
  const bool filtered = !blacklist.is_none() && pyclass::truthy(blacklist);
  py::list addresses;
  for (py::handle offset : snapshot(offsets)) {
    py::str address = py::str(start + py::reinterpret_borrow<py::object>(offset));
    if (filtered && blacklist.contains(address)) continue;
    addresses.append(address);
  }
  if (addresses.empty()) return py::dict();

  py::object work = call.global("queue").attr(PYC_NAME("SimpleQueue"))();
  // `addresses` and `threads` are this call's own lists: nothing else can
  // change them.
  for (py::handle address : addresses) work.attr(PYC_NAME("put"))(address);
  py::dict macs;
  py::object threading = call.global("threading");
  py::object stop = threading.attr(PYC_NAME("Event"))();

  pyclass::FunctionOptions options;
  options.name = "_lookupWorker";
  options.qualname = "HttpBaseDriver._checkMacs.<locals>._lookupWorker";
  options.module = call.function().attr("__module__");
  options.globals = py::reinterpret_borrow<py::object>(call.globals());
  options.params = "";
  options.captured = py::make_tuple(work, macs, stop);
  py::object worker = pyclass::makeFunction(options, lookupWorker);

  const std::size_t count = std::min(addresses.size(), kMaxLookupThreads);
  py::list threads;
  for (std::size_t i = 0; i < count; ++i) {
    py::object thread = threading.attr(PYC_NAME("Thread"))(py::arg("target") = worker);
    thread.attr(PYC_NAME("start"))();
    threads.append(thread);
  }
  // Whatever happens to the waiting, no thread takes a new address after it.
  struct CallOff {
    py::object event;
    ~CallOff() {
      try {
        event.attr(PYC_NAME("set"))();
      } catch (py::error_already_set&) {
      }
    }
  } callOff{stop};

  py::object deadline = monotonic(call) + py::float_(kLookupDeadline);
  py::object zero = py::float_(0.0);
  for (py::handle thread : threads) {
    py::object left = deadline - monotonic(call);
    if (left < zero) left = zero;
    thread.attr(PYC_NAME("join"))(left);
  }
  return pyclass::checked(PyDict_Copy(macs.ptr()));
}

}  // namespace zentrope::transport
