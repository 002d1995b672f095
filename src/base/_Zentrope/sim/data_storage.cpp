// The simulated master's data storage: one content per port, the upload,
// download and clear commands with the events a real master reports, and
// direct reading and replacing of a port's content.
#include "base/_Zentrope/sim/master.hpp"
#include "base/_Zentrope/sim/streaming.hpp"

#include <optional>
#include <string>

namespace zentrope::sim {
namespace {

// TMG event codes of a data-storage run: ended without transfer (checksum
// right, or content cleared), parameters downloaded, parameters uploaded;
// and the standard code of a completed upload.
constexpr int kTmgDsUnchanged = 40;
constexpr int kTmgDsDownloaded = 50;
constexpr int kTmgDsUploaded = 51;
constexpr int kStdDsUploaded = 0xFF27;

py::object emptyContent() { return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0); }

py::object command(Call& call, const char* name) {
  return call.global("IoddMasterDriver").attr(PYC_NAME("DataStorageCmd")).attr(name);
}

}  // namespace

// (port, cmd, iodd=None) -> None
py::object dataStorageCommand(Call& call) {
  auto [self, port, cmd, iodd] = call.args<4>();
  const Py_ssize_t at = portIndex(call, self, port);
  py::object index = py::int_(at);
  py::object sim = self.attr(PYC_NAME("_simDevices")).attr(PYC_NAME("get"))(index);
  py::object storage = self.attr(PYC_NAME("_dataStorage"));

  // Content missing where the port wants up- or download: re-read the device.
  if (truthy(self.attr(PYC_NAME("_isDsInvalid"))(self.attr(PYC_NAME("_getDsConfig"))(index), index)))
    cmd = command(call, "UPLOAD");

  const bool tmg = truthy(self.attr(PYC_NAME("_useTmgEvents"))());
  const bool device = !sim.is_none();
  std::optional<int> code;
  if (cmd.equal(command(call, "CLEAR"))) {
    storage[index] = py::none();
    if (tmg) code = kTmgDsUnchanged;
  } else if (cmd.equal(command(call, "UPLOAD"))) {
    if (device && truthy(self.attr(PYC_NAME("_isDsEnabled"))(index))) {
      py::object content = sim.attr(PYC_NAME("dataStorage")).attr(PYC_NAME("readDevice"))();
      storage[index] = py::make_tuple(content.attr(PYC_NAME("vendorId")), content.attr(PYC_NAME("deviceId")),
                                      content.attr(PYC_NAME("checksum")), content.attr(PYC_NAME("indexList")),
                                      content.attr(PYC_NAME("_data")), content.attr(PYC_NAME("_ds0")));
      code = tmg ? kTmgDsUploaded : kStdDsUploaded;
    }
  } else if (cmd.equal(command(call, "DOWNLOAD"))) {
    if (device && truthy(self.attr(PYC_NAME("_isDsEnabled"))(index))) {
      py::object checksum = sim.attr(PYC_NAME("dataStorage")).attr(PYC_NAME("checksum"));
      py::object entry = storage[index];
      if (!entry.is_none()) {
        py::tuple items = checked(PySequence_Tuple(entry.ptr()));
        if (items.size() != 6) {
          pyclass::raiseBuiltin(PyExc_ValueError,
                                items.size() > 6 ? "too many values to unpack (expected 6)"
                                                 : "not enough values to unpack (expected 6, got " +
                                                       std::to_string(items.size()) + ")");
        }
        if (py::object(items[2]).equal(checksum)) {
          if (tmg) code = kTmgDsUnchanged;
        } else {
          py::object content = sim.attr(PYC_NAME("master")).attr(PYC_NAME("dataStorage")).attr(PYC_NAME("_genDs"))(
              items[4], iodd, items[3], items[2], items[0], items[1], index, py::none(), items[5]);
          sim.attr(PYC_NAME("dataStorage")).attr(PYC_NAME("writeDevice"))(content);
          if (tmg) code = kTmgDsDownloaded;
        }
      }
    }
  }

  if (device && code) {
    py::object types = call.global("Zentrope");
    self.attr(PYC_NAME("triggerEvent"))(index, py::int_(*code), types.attr(PYC_NAME("EventType")).attr("NOTIFICATION"),
                                        types.attr(PYC_NAME("EventMode")).attr("SINGLE_SHOT"));
  }
  return py::none();
}

// (port, iodd=None) -> the port's content, or a new empty one
py::object getDataStorage(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  py::object entry = self.attr(PYC_NAME("_dataStorage"))[py::int_(portIndex(call, self, port))];
  return truthy(entry) ? entry : emptyContent();
}

py::object setDataStorage(Call& call) {
  auto [self, port, vid, did, chksum, indexList, dsdata, ds0, iodd] = call.args<9>();
  const Py_ssize_t at = portIndex(call, self, port);
  self.attr(PYC_NAME("_dataStorage"))[py::int_(at)] = py::make_tuple(vid, did, chksum, indexList, dsdata, ds0);
  return py::none();
}

// (dsCfg, port): the port wants up- or download and holds no content
py::object _isDsInvalid(Call& call) {
  auto [self, dsCfg, port] = call.args<3>();
  if (!truthy(dsCfg.attr(PYC_NAME("hasUpOrDownload"))())) return py::bool_(false);
  py::object entry = self.attr(PYC_NAME("_dataStorage"))[py::int_(portIndex(call, self, port))];
  return py::bool_(entry.is_none());
}

}  // namespace zentrope::sim
