// The data storage transfer of TmgMasterDriver: the master's data storage
// commands, reading a port's buffer chunk by chunk and writing it in chunks
// of the size the master asks for. The transports' getDataStorage and
// setDataStorage run these under the master's communication lock with event
// checking paused, so every exchange here goes out with noLock.
#include "base/_Zentrope/tmg/tmg.hpp"

#include <string>

namespace zentrope::tmg {
namespace {

// A request of the fixed head "05 00 02 <command>" or "06 00 02 <command>"
// followed by the port and the given one-byte fields, as hex text.
std::string dsRequestText(const char* head, std::initializer_list<std::int64_t> fields) {
  Bytes bytes;
  for (const std::int64_t value : fields) bytes.push_back(static_cast<std::uint8_t>(value));
  return head + hexText(bytes);
}

std::size_t chunkSize(py::handle payload) {
  if (payload.is_none()) return 0;
  ByteView view(payload);
  const ByteSpan bytes = view.span();
  // The master's largest chunk: payload bytes 1 and 2, little-endian, read
  // from what the reply holds of them.
  std::size_t size = 0;
  if (bytes.size() > 1) size = bytes[1];
  if (bytes.size() > 2) size |= static_cast<std::size_t>(bytes[2]) << 8;
  return size;
}

long long integer(py::handle value) {
  py::object number = pyclass::checked(PyNumber_Index(value.ptr()));
  return number.cast<long long>();
}

}  // namespace

// The command byte is the integer value of a DataStorageCmd member, or the
// integer given.
py::object dataStorageCommand(Call& call) {
  auto [self, port, cmd, iodd] = call.args<4>();
  const std::string request =
      dsRequestText("06000215", {fieldValue(port, "port", 0, 0xFF), fieldValue(cmd, "cmd", 0, 0xFF)});
  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  self.attr(PYC_NAME("_processTMG"))(py::str(request), stat, py::arg("iodd") = iodd);
  return py::none();
}

// Chunks come in any order and a later chunk replaces an earlier one with
// the same index. The read ends once the last chunk has been seen and as
// many distinct indexes as it announces are held; a payload below 2 bytes
// (no image) ends it at once with no chunks counted. An empty last chunk
// counts as held, so it completes the read instead of leaving it waiting
// for a chunk that never comes.
py::object readDataStorage(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  const std::string request = dsRequestText("05000216", {fieldValue(port, "port", 0, 0xFF)});
  self.attr(PYC_NAME("_sendTMGdata"))(py::str(request));
  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object readChunk = self.attr(PYC_NAME("_readDataStorageChunk"));

  py::object chunk = readChunk(stat, iodd);
  long long numChunks = -1;
  py::dict chunks;
  for (;;) {
    py::object payload = chunk[py::int_(0)];
    const long long counter = integer(chunk[py::int_(1)]);
    const bool last = pyclass::truthy(chunk[py::int_(2)]);
    const long long declared = integer(chunk[py::int_(3)]);
    if (declared > 0 || (last && counter >= 0)) {
      const long long end = 3 + (declared > 0 ? declared : 0);
      chunks[py::int_(counter)] = pyclass::checked(PySequence_GetSlice(payload.ptr(), 3, static_cast<Py_ssize_t>(end)));
    }
    if (last) numChunks = counter + 1;
    if (numChunks >= 0 && numChunks <= static_cast<long long>(chunks.size())) {
      return py::make_tuple(numChunks, chunks);
    }
    chunk = readChunk(stat, iodd);
  }
}

py::object readDataStorageChunk(Call& call) {
  auto [self, stat, iodd] = call.args<3>();
  (void)iodd;  // the read path raises no IO-Link errors
  py::object reply = self.attr(PYC_NAME("_recvTMG"))(stat);
  py::object checked = self.attr(PYC_NAME("_processTMGmsg"))(reply, 0x16, true);
  py::object payload = checked[py::int_(0)];
  if (payload.is_none()) {
    py::object rest = checked[py::int_(1)];
    ByteView view(rest);
    raiseDriverException(call, py::str("Failed to read data storage chunk: " + ds::hexText(view.span(), " ")));
  }
  ds::ChunkHeader header;
  {
    ByteView view(payload);
    try {
      header = ds::decodeChunkHeader(view.span());
    } catch (const codec::Error& error) {
      raiseReplyError(call, error);
    }
  }
  if (header.noData) return py::make_tuple(py::bytes(), -1, true, 0);
  return py::make_tuple(payload, header.counter, header.last ? ds::kLastChunk : 0, header.declared);
}

// The chunk counter has 7 bits for the index, so an image that needs more
// than 128 chunks cannot be written: it is refused before the write request
// when no chunk size could carry it, else before its first chunk; so is a
// chunk size of 0.
py::object writeDataStorage(Call& call) {
  auto [self, port, data, iodd] = call.args<4>();
  const std::string request = dsRequestText("05000218", {fieldValue(port, "port", 0, 0xFF)});
  const Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) throw py::error_already_set();
  const auto imageLength = static_cast<std::size_t>(length);
  try {
    (void)ds::planChunks(imageLength, 0xFFFF);
  } catch (const codec::Error& error) {
    raiseReplyError(call, error);
  }

  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object reply = self.attr(PYC_NAME("_processTMG"))(py::str(request), stat, py::arg("iodd") = iodd,
                                                        py::arg("retPort") = true, py::arg("noLock") = true);
  std::vector<ds::ChunkPlan> plan;
  try {
    plan = ds::planChunks(imageLength, chunkSize(reply[py::int_(0)]));
  } catch (const codec::Error& error) {
    raiseReplyError(call, error);
  }

  call.global(PYC_NAME("time")).attr(PYC_NAME("sleep"))(1);
  py::object sendChunk = self.attr(PYC_NAME("_setDataStorageChunk"));
  for (const ds::ChunkPlan& chunk : plan) {
    py::object bytes = pyclass::checked(PySequence_GetSlice(data.ptr(), static_cast<Py_ssize_t>(chunk.offset),
                                                            static_cast<Py_ssize_t>(chunk.offset + chunk.length)));
    sendChunk(port, chunk.counter, bytes, stat, iodd);
  }
  return py::none();
}

}  // namespace zentrope::tmg
