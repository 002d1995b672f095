// The data storage image statics of TmgMasterDriver: the CRC, the writer,
// the reader and the download chunk telegram. Each converts its arguments,
// calls the codec of ds_image.hpp and builds the Python result. The
// transports check a download's content with the writer's own walk first.
#include "base/_Zentrope/tmg/tmg.hpp"

#include "base/_Zentrope/tmg/crc16.hpp"

#include <climits>
#include <string>

namespace zentrope::tmg {
namespace {

[[noreturn]] void packingError(const Call& call, const char* message) {
  pyclass::raise(call.global(PYC_NAME("struct")).attr(PYC_NAME("error")), py::str(message));
}

// An integer for a packed field, failing as packing it would: struct.error
// for anything that is no integer or does not fit `0..hi`.
std::uint32_t packedField(const Call& call, py::handle value, std::uint32_t hi, const char* rangeMessage) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    packingError(call, "required argument is not an integer");
  }
  py::object number = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || result < 0 || result > static_cast<long long>(hi)) packingError(call, rangeMessage);
  return static_cast<std::uint32_t>(result);
}

constexpr const char* kUbyte = "ubyte format requires 0 <= number <= 255";
constexpr const char* kUshort = "ushort format requires 0 <= number <= 65535";
constexpr const char* kUint = "'I' format requires 0 <= number <= 4294967295";

// `a, b = item`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpackPair(py::handle item) {
  PyObject* iterator = PyObject_GetIter(item.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    pyclass::raiseBuiltin(PyExc_TypeError,
                          std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
  }
  py::object it = py::reinterpret_steal<py::object>(iterator);
  py::object values[2];
  for (int got = 0; got < 2; ++got) {
    PyObject* next = PyIter_Next(it.ptr());
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      pyclass::raiseBuiltin(PyExc_ValueError,
                            "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    }
    values[got] = py::reinterpret_steal<py::object>(next);
  }
  py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
  if (extra) pyclass::raiseBuiltin(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(values[0]), std::move(values[1])};
}

// How a value that does not fit its field of the image is refused: as the
// writer's packing of the field fails (struct.error, the interpreter's own
// text), or, for the content a download is asked to write, with a
// ValueError that names the field.
enum class Refusal { Packing, Named };

std::uint32_t contentField(const Call& call, py::handle value, std::uint32_t hi, Refusal how, const char* name,
                           const char* packingMessage) {
  if (how == Refusal::Named) return static_cast<std::uint32_t>(fieldValue(value, name, 0, hi));
  return packedField(call, value, hi, packingMessage);
}

Bytes contentImage(const Call& call, py::handle vid, py::handle did, py::handle chksum, py::handle indexList,
                   py::handle dsdata, bool isV3, Refusal how) {
  const auto vendor = static_cast<std::uint16_t>(contentField(call, vid, 0xFFFF, how, "vid", kUshort));
  const std::uint32_t device = contentField(call, did, 0xFFFFFFFF, how, "did", kUint);
  const std::uint32_t checksum = contentField(call, chksum, 0xFFFFFFFF, how, "chksum", kUint);

  std::vector<Bytes> values;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> keys;
  for (py::handle item : snapshot(indexList)) {
    auto [index, subIdx] = unpackPair(item);
    py::object value = dsdata[index][subIdx];
    keys.emplace_back(static_cast<std::uint16_t>(contentField(call, index, 0xFFFF, how, "index", kUshort)),
                      static_cast<std::uint8_t>(contentField(call, subIdx, 0xFF, how, "subindex", kUbyte)));
    values.push_back(dataBytes(call, value, SIZE_MAX, ""));
    if (how == Refusal::Named && values.back().size() > 0xFF) {
      pyclass::raiseBuiltin(PyExc_ValueError,
                            "data storage value too long (0..255): " + std::to_string(values.back().size()));
    }
  }
  if (how == Refusal::Named) {
    // The length field counts the header bytes after it (pre-V3) and every
    // entry.
    std::size_t length = isV3 ? 0 : 13;
    for (const Bytes& value : values) length += 4 + value.size();
    if (length > 0xFFFF)
      pyclass::raiseBuiltin(PyExc_ValueError, "data storage length out of range (0..65535): " + std::to_string(length));
  }
  std::vector<ds::Entry> entries;
  entries.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) entries.push_back({keys[i].first, keys[i].second, values[i]});

  try {
    return ds::writeImage(vendor, device, checksum, entries, isV3);
  } catch (const codec::Error& error) {
    // What the writer computes and cannot pack, failing as packing it would.
    pyclass::raiseCodecError(error, call.global(PYC_NAME("struct")).attr(PYC_NAME("error")));
  }
}

py::tuple emptyContent() { return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0); }

}  // namespace

// `crc` acts as its low 16 bits, as `crc & 0xFFFF` gives them (negative
// start values included).
py::object crc16Xmodem(Call& call) {
  auto [data, crc] = call.args<2>();
  py::object low = pyclass::checked(PyNumber_And(crc.ptr(), py::int_(0xFFFF).ptr()));
  const auto start = low.cast<std::uint32_t>();
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) {
    ByteView view(data);
    return py::int_(tmg::crc16Xmodem(view.span(), start));
  }
  const Bytes bytes = dataBytes(call, data, SIZE_MAX, "");
  return py::int_(tmg::crc16Xmodem(bytes, start));
}

py::object genDataStorageData(Call& call) {
  auto [vid, did, chksum, indexList, dsdata, ds0, isV3] = call.args<7>();
  (void)ds0;  // not part of the image
  const Bytes image = contentImage(call, vid, did, chksum, indexList, dsdata, pyclass::truthy(isV3), Refusal::Packing);
  return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

void checkDataStorageContent(const Call& call, py::handle vid, py::handle did, py::handle chksum,
                             py::handle indexList, py::handle dsdata, bool isV3) {
  (void)contentImage(call, vid, did, chksum, indexList, dsdata, isV3, Refusal::Named);
}

py::object processDataStorageData(Call& call) {
  auto [numChunks, chunks, isV3] = call.args<3>();
  if (numChunks.equal(py::int_(0))) return emptyContent();
  py::object count = pyclass::checked(PyNumber_Index(numChunks.ptr()));
  const auto n = count.cast<long long>();

  for (long long i = 0; i < n; ++i) {
    const int present = PySequence_Contains(chunks.ptr(), py::int_(i).ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) raiseDriverException(call, py::str("Missing data storage chunk: " + std::to_string(i)));
  }
  Bytes image;
  for (long long i = 0; i < n; ++i) {
    py::object chunk = chunks[py::int_(i)];
    ByteView view(chunk);
    image.insert(image.end(), view.span().begin(), view.span().end());
  }

  const bool v3 = pyclass::truthy(isV3);
  const std::string v3Text = py::str(isV3).cast<std::string>();
  ds::Image read;
  try {
    read = ds::readImage(image, v3, v3Text);
  } catch (const codec::Error& error) {
    raiseReplyError(call, error);
  }
  if (read.empty) return emptyContent();
  // An entry head cut by the end of the image reads past it.
  if (read.cutEntryHead) pyclass::raiseBuiltin(PyExc_IndexError, "index out of range");

  py::list indexList;
  py::dict dsdata;
  for (const ds::EntryRef& entry : read.entries) {
    py::int_ index(entry.index);
    py::int_ subIdx(entry.subIndex);
    if (!dsdata.contains(index)) dsdata[index] = py::dict();
    dsdata[index][subIdx] = py::bytes(reinterpret_cast<const char*>(image.data() + entry.offset), entry.length);
    indexList.append(py::make_tuple(index, subIdx));
  }
  return py::make_tuple(read.vid, read.did, read.chksum, indexList, dsdata, py::none());
}

py::object genDataStorageChunk(Call& call) {
  auto [port, cnt, data] = call.args<3>();
  const std::int64_t portValue = fieldValue(port, "port", 0, 0xFF);
  const std::int64_t counter = fieldValue(cnt, "cnt", 0, 0xFF);
  const Bytes bytes = dataBytes(call, data, SIZE_MAX, "");
  try {
    return py::str(ds::chunkTelegramText(portValue, counter, bytes));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
}

}  // namespace zentrope::tmg
