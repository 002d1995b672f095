// Master events: naming a master event from a master-event table, the TMG
// table's lookups, and the wrong-device and lost-device state that standard
// and TMG master events keep per port.
#include "base/_Zentrope/master/events.hpp"

namespace zentrope::events {
namespace {

py::object eventMode(Call& call, const char* member) {
  return call.global("Zentrope").attr(PYC_NAME("EventMode")).attr(member);
}

bool between(py::handle code, long low, long high) {
  return compare(code, py::int_(low), Py_GE) && compare(code, py::int_(high), Py_LE);
}

bool is(py::handle code, long expected) { return py::reinterpret_borrow<py::object>(code).equal(py::int_(expected)); }

// Which codes set the wrong-device state and which the lost-device state.
struct StateCodes {
  long wrongLow, wrongHigh, wrongSingle, lost;
};
constexpr StateCodes kStandardCodes{0x1802, 0x1803, 0x6001, 0x1800};
constexpr StateCodes kTmgCodes{64, 72, 26, 16};

// A wrong-device event, appeared, also ends a lost device; a lost-device
// event, gone, also ends a wrong device.
void updateState(Call& call, const StateCodes& codes, py::handle mode, py::handle code, py::handle port,
                 py::handle wrongDevice, py::handle lostDevice) {
  const bool appeared = py::reinterpret_borrow<py::object>(mode).equal(eventMode(call, "APPEARED"));
  py::object wrong = py::reinterpret_borrow<py::object>(wrongDevice);
  py::object lost = py::reinterpret_borrow<py::object>(lostDevice);
  if (between(code, codes.wrongLow, codes.wrongHigh) || is(code, codes.wrongSingle)) {
    wrong[port] = py::bool_(appeared);
    if (appeared) lost[port] = py::bool_(false);
  }
  if (is(code, codes.lost)) {
    lost[port] = py::bool_(appeared);
    if (!appeared) wrong[port] = py::bool_(false);
  }
}

// `state[address]`, made an empty dict when the address has none yet.
py::object stateOf(py::handle state, py::handle address) {
  py::object states = py::reinterpret_borrow<py::object>(state);
  if (!states.contains(address)) states[address] = py::dict();
  return states[address];
}

py::object tmgIpMasterEvents(Call& call) {
  return call.global("TmgIpBaseDriver").attr(PYC_NAME("_masterEvents"));
}

}  // namespace

// (code) -> False: the root knows no master events
py::object isMasterEventCode(Call& call) {
  call.args<2>();
  return py::bool_(false);
}

// (events, code, mode=None) -> the event's name, "" when the table has none
py::object getMasterEventNameEx(Call& call) {
  auto [events, code, mode] = call.args<3>();
  py::object name = events.attr(PYC_NAME("get"))(code, py::str(""));
  if (!truthy(name) || PyUnicode_Check(name.ptr())) return name;
  // (prefix, text for every mode but DISAPPEARED, text for DISAPPEARED)
  py::object prefix = name[py::int_(0)];
  if (truthy(mode)) {
    const bool disappeared = mode.equal(eventMode(call, "DISAPPEARED"));
    return prefix + name[py::int_(disappeared ? 2 : 1)];
  }
  return prefix + name[py::int_(1)] + py::str(" / ") + name[py::int_(2)];
}

// (mode, code, address, port, wrongDevice, lostDevice) -> None; keyed by port
py::object processMasterStdEventsState(Call& call) {
  auto [mode, code, address, port, wrongDevice, lostDevice] = call.args<6>();
  (void)address;
  updateState(call, kStandardCodes, mode, code, port, wrongDevice, lostDevice);
  return py::none();
}

// (mode, code, address, port, wrongDevice, lostDevice) -> None; with an
// address, the state of each master is kept apart under its address
py::object processMasterEventsState(Call& call) {
  auto [mode, code, address, port, wrongDevice, lostDevice] = call.args<6>();
  if (truthy(address)) {
    py::object wrong = stateOf(wrongDevice, address);
    py::object lost = stateOf(lostDevice, address);
    updateState(call, kTmgCodes, mode, code, port, wrong, lost);
  } else {
    updateState(call, kTmgCodes, mode, code, port, wrongDevice, lostDevice);
  }
  return py::none();
}

// (code) -> whether the TMG master-event table names the code
py::object tmgIsMasterEventCode(Call& call) {
  auto [code] = call.args<1>();
  return py::bool_(tmgIpMasterEvents(call).contains(code));
}

// (code, mode=None) -> the TMG master event's name
py::object tmgGetMasterEventName(Call& call) {
  auto [code, mode] = call.args<2>();
  return call.global("IoddMasterDriver")
      .attr(PYC_NAME("getMasterEventNameEx"))(tmgIpMasterEvents(call), code, mode);
}

}  // namespace zentrope::events
