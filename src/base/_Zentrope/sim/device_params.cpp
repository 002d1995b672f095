// The acyclic parameter access of a simulated device (ISDU read and write):
// index, subindex and access-right checks against the front object's
// description, record items and array elements cut out of or merged into the
// stored bytes, the length and value checks, the pending block download, the
// commands a write carries, and the Parameter Checksum of the Data Storage
// Index. Also `SimData`, the reader over pending block data.
#include "base/_Zentrope/sim/device.hpp"

#include "base/_Zentrope/sim/bit_layout.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrope::simdev {
namespace {

// True only for a Python str equal to the ASCII text; None, bytes or any other non-str value gives
// false instead of raising, so an absent or odd "rw" or "type" entry simply fails every
// comparison.
bool textIs(py::handle value, const char* text) {
  if (!PyUnicode_Check(value.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}


// Subscript desc[key] through the mapping protocol, so a missing key sets Python's KeyError,
// unlike getOrNone below, which yields None.
py::object item(py::handle desc, py::handle key) { return checked(PyObject_GetItem(desc.ptr(), key.ptr())); }

// `mapping.get(key)`, straight from a dict.
py::object getOrNone(py::handle mapping, py::handle key) {
  if (PyDict_Check(mapping.ptr())) {
    // The dict returns a borrowed reference, which reinterpret_borrow turns into an owned one;
    // null without an error means the key is absent, while null with an error (an unhashable key)
    // is rethrown.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
  }
  // Any other mapping is asked through its own get method.
  return mapping.attr("get")(key);
}

// sequence[i] as an owned object, used here on the tuple _getVariableEx returns.
py::object element(py::handle sequence, Py_ssize_t i) { return checked(PySequence_GetItem(sequence.ptr(), i)); }

// The bytes of a stored or written value (bytes, bytearray or any buffer).
std::vector<std::uint8_t> octets(py::handle value) {
  // PyBytes_FromObject makes a bytes copy; the vector is a second, independent copy that the
  // caller may pad or merge freely.
  py::bytes copy = checked(PyBytes_FromObject(value.ptr()));
  const std::string_view view = static_cast<std::string_view>(copy);
  return {view.begin(), view.end()};
}

py::bytes toBytes(const std::vector<std::uint8_t>& value) {
  return py::bytes(reinterpret_cast<const char*>(value.data()), value.size());
}

// `compute()`, with a layout the bit arithmetic refuses (an item outside its
// value, a length beyond what an ISDU carries) raised as DriverException.
template <typename Compute>
auto layout(Call& call, Compute&& compute) -> decltype(compute()) {
  // Only codec::Error is translated; Python errors raised inside compute pass through unchanged.
  try {
    return compute();
  } catch (const codec::Error& e) {
    pyclass::raiseCodecError(e, kolbrand(call, "DriverException"));
  }
}

// The place of a subindex in its variable: an array element or a record item.
struct Place {
  long long offset;
  long long length;
  py::object type;
  py::object recSubName;  // the record item's name; None for an array
};

}  // namespace

py::object read(Call& call) {
  // data may be None (read the device's stored data), a dict keyed by index (for example pending
  // block data) or one value taken as it is.
  auto [self, index, subIdx, simAccessRightsCheck, data] = call.args<5>();
  const double start = now(call);
  py::object iodd = self.attr(PYC_NAME("iodd"));
  // The index is checked first, so an unknown index reports "Index not available" before any
  // variable lookup.
  if (callMethod(iodd, PYC_NAME("_getIndexVar"), index).is_none()) raiseIoLink(call, self, "Index not available");
  // Element 0 of the description is the variable, element 1 the subindex item; both feed the
  // access and layout checks below.
  py::object described = callMethod(iodd, PYC_NAME("_getVariableEx"), index, subIdx, py::handle(Py_True));
  py::object var = element(described, 0);
  py::object sub = element(described, 1);
  const long long subIndex = toInt(subIdx);
  if (subIndex > 0 && !truthy(item(var, PYC_NAME("subIdxSupport")))) raiseIoLink(call, self, "Subindex not available");
  // With checks on, a write-only variable refuses every read, and a write-only item of a
  // read-write variable refuses a subindex read.
  if (truthy(simAccessRightsCheck)) {
    py::object rw = item(var, PYC_NAME("rw"));
    if (textIs(rw, "wo")) raiseIoLink(call, self, "Access denied");
    if (subIndex > 0 && textIs(rw, "rw") && textIs(getOrNone(sub, PYC_NAME("rw")), "wo")) raiseIoLink(call, self, "Access denied");
  }
  const long long idx = toInt(index);
  // Index 3 subindex 4 holds the checksum that updateDSchecksum writes, so it is recomputed just
  // before a read that returns it.
  if (idx == 3 && (subIndex == 0 || subIndex == 4)) self.attr(PYC_NAME("_updateDSchecksum"))();

  py::object value;
  if (data.is_none()) {
    value = getOrNone(self.attr(PYC_NAME("data")), index);
  } else if (PyDict_Check(data.ptr())) {
    value = getOrNone(data, index);
  } else {
    value = data;
  }
  // A dict value already holds one entry per subindex, so the item is looked up directly instead
  // of cut from bytes.
  if (PyDict_Check(value.ptr())) {
    value = getOrNone(value, subIdx);
  } else if (subIndex > 0 && !value.is_none()) {
    const long long total = toInt(item(var, PYC_NAME("bitLen")));
    py::object type = item(var, PYC_NAME("type"));
    long long offset = 0;
    long long length = 0;
    if (textIs(type, "ArrayT")) {
      py::object element = item(var, PYC_NAME("array"));
      length = toInt(item(element, PYC_NAME("bitLen")));
      const long long count = toInt(item(element, PYC_NAME("count")));
      // An empty result means the subindex lies beyond the array's count.
      std::optional<long long> place = layout(call, [&] { return bits::arrayElementOffset(count, subIndex, length); });
      if (!place) raiseIoLink(call, self, "Subindex not available");
      offset = *place;
    } else if (textIs(type, "RecordT")) {
      offset = toInt(item(sub, PYC_NAME("bitOffs")));
      length = toInt(item(sub, PYC_NAME("bitLen")));
    } else {
      // Only records and arrays have places for their subindexes.
      raiseIoLink(call, self, "Subindex not available");
    }
    // Inside layout, a place reaching past the value's bitLen raises DriverException rather than
    // reading outside the bytes.
    layout(call, [&] {
      if (PyBytes_Check(value.ptr())) {
        // Stored values are bytes: cut from their buffer without a copy.
        const auto* start = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
        value = toBytes(bits::cutItem({start, static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))}, total, offset,
                                      length));
      } else {
        value = toBytes(bits::cutItem(octets(value), total, offset, length));
      }
    });
  }
  // Nothing stored: if either flag is set, the IODD default (or zero, per readZeroIfEmpty) is
  // encoded through _getWriteData and its bytes returned; with both flags off the read returns
  // None.
  if (value.is_none()) {
    py::object zero = self.attr(PYC_NAME("readZeroIfEmpty"));
    if (truthy(self.attr(PYC_NAME("readDefaultIfEmpty"))) || truthy(zero)) {
      py::object fallback = iodd.attr(PYC_NAME("_getDefaultValue"))(index, subIdx, zero);
      value = iodd.attr(PYC_NAME("_getWriteData"))(index, subIdx, fallback, true)[py::int_(0)].attr(PYC_NAME("bytes"));
    }
  }
  // Only a read that returns adds its time; any raise above skips the duration.
  addDuration(call, self, PYC_NAME("receiveDuration"), start);
  return value;
}

py::object updateDSchecksum(Call& call) {
  auto [self] = call.args<1>();
  py::object iodd = self.attr(PYC_NAME("iodd"));
  py::object bitArray = call.global(PYC_NAME("bitstring")).attr(PYC_NAME("BitArray"));
  std::string joined;
  // The raw values are joined in the order of _dsIndexes, so that order decides the checksum.
  for (py::handle pair : snapshot(iodd.attr(PYC_NAME("_dsIndexes")))) {
    py::object index = py::reinterpret_borrow<py::object>(pair[py::int_(0)]);
    py::object raw = iodd.attr(PYC_NAME("readRaw"))(index, pair[py::int_(1)]);
    // A BitArray is reduced to its bytes before the type check below.
    if (PyObject_IsInstance(raw.ptr(), bitArray.ptr()) == 1) raw = raw.attr(PYC_NAME("bytes"));
    // Without a value the checksum cannot be formed; the old one stays.
    if (!PyBytes_Check(raw.ptr()) && !PyByteArray_Check(raw.ptr()))
      raiseNamed(call, "DriverException",
                 fill("Parameter Checksum not computable: index %s has no raw value.", index));
    const std::vector<std::uint8_t> bytes = octets(raw);
    joined.append(bytes.begin(), bytes.end());
  }
  // zlib.crc32 over the concatenation; with an empty _dsIndexes it is the CRC of empty bytes, 0.
  py::object crc = call.global(PYC_NAME("zlib")).attr(PYC_NAME("crc32"))(py::bytes(joined));
  iodd.attr(PYC_NAME("write"))(3, 4, crc);
  return py::none();
}

py::object write(Call& call) {
  // data None clears the entry: stored stays None and that is what is assigned below, after the
  // same index and access checks.
  auto [self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck] = call.args<6>();
  const double start = now(call);
  py::object iodd = self.attr(PYC_NAME("iodd"));
  if (callMethod(iodd, PYC_NAME("_getIndexVar"), index).is_none()) raiseIoLink(call, self, "Index not available");
  py::object described = callMethod(iodd, PYC_NAME("_getVariableEx"), index, subIdx, py::handle(Py_True));
  py::object var = element(described, 0);
  py::object sub = element(described, 1);
  const long long subIndex = toInt(subIdx);
  // A negative subindex is neither a whole write nor an item.
  if (subIndex < 0 ||
      (subIndex > 0 && (!truthy(item(var, PYC_NAME("subIdxSupport"))) || !truthy(element(described, 2)))))
    raiseIoLink(call, self, "Subindex not available");
  py::object rwMode = item(var, PYC_NAME("rw"));
  const bool isRw = textIs(rwMode, "rw");
  // With checks on, a read-only variable refuses every write, and a read-only item of a read-write
  // variable refuses a subindex write.
  if (truthy(simAccessRightsCheck)) {
    if (textIs(rwMode, "ro")) raiseIoLink(call, self, "Access denied");
    if (subIndex > 0 && isRw && textIs(getOrNone(sub, PYC_NAME("rw")), "ro")) raiseIoLink(call, self, "Access denied");
  }

  py::object stored = py::none();
  py::object dataIn = data;
  const long long idx = toInt(index);
  if (!data.is_none()) {
    std::vector<std::uint8_t> bytes = octets(data);
    std::size_t dataLen = bytes.size();
    py::object type = item(var, PYC_NAME("type"));
    const long long bitLenTotal = toInt(item(var, PYC_NAME("bitLen")));
    // A short string for the whole variable is padded with zeros to its full octets, e.g. 3 bytes
    // for a variable of 8 octets become 3 bytes plus 5 zeros, so it passes the length check.
    if (dataLen < layout(call, [&] { return bits::octetLength(bitLenTotal); }) && textIs(type, "StringT")) {
      dataLen = bits::octetLength(bitLenTotal);
      bytes.resize(dataLen, 0);
    }
    // A whole write of a read-write record changes only its writable items,
    // when it names any.
    std::vector<py::object> subIndexes;
    // Items whose rw is missing, empty or "ro" are left out, so the write keeps their stored bits.
    if (subIndex == 0 && textIs(type, "RecordT") && isRw) {
      for (py::handle recordItem : snapshot(item(var, PYC_NAME("record")).attr("values")())) {
        py::object rw = getOrNone(recordItem, PYC_NAME("rw"));
        if (truthy(rw) && !textIs(rw, "ro")) subIndexes.push_back(item(recordItem, PYC_NAME("subIdx")));
      }
    }
    // With no writable items named, the write falls back to the single subindex given: the whole
    // value for 0, one item otherwise.
    const bool partialWrite = !subIndexes.empty();
    if (!partialWrite) subIndexes = {py::reinterpret_borrow<py::object>(subIdx)};

    long long countedBits = bitLenTotal;
    py::object recSubName = py::none();
    if (subIndex > 0 || partialWrite) {
      // The base to merge into is the pending block value first, then the stored one; an empty
      // base is accepted only when readZeroIfEmpty is set.
      py::object base = self.attr(PYC_NAME("_blockWriteData")).attr("get")(index);
      if (base.is_none()) base = self.attr(PYC_NAME("data")).attr("get")(index);
      if (base.is_none() && !truthy(self.attr(PYC_NAME("readZeroIfEmpty"))))
        raiseNamed(call, "DriverException", py::str("Cannot write sub index of empty record or array"));
      std::vector<bits::MergeItem> places;
      for (const py::object& s : subIndexes) {
        const long long position = toInt(s);
        long long offset = 0;
        long long length = 0;
        py::object itemType;
        if (textIs(type, "ArrayT")) {
          py::object element = item(var, PYC_NAME("array"));
          length = toInt(item(element, PYC_NAME("bitLen")));
          itemType = item(element, PYC_NAME("type"));
          const long long count = toInt(item(element, PYC_NAME("count")));
          std::optional<long long> place =
              layout(call, [&] { return bits::arrayElementOffset(count, position, length); });
          if (!place) raiseIoLink(call, self, "Subindex not available");
          offset = *place;
        } else if (textIs(type, "RecordT")) {
          // For a partial write each item description is found by name in the record; for a
          // single-item write it is the sub description already fetched.
          recSubName = iodd.attr(PYC_NAME("_getRecSubName"))(var, s);
          py::object desc = partialWrite ? py::object(item(var, PYC_NAME("record"))[recSubName]) : sub;
          offset = toInt(item(desc, PYC_NAME("bitOffs")));
          length = toInt(item(desc, PYC_NAME("bitLen")));
          itemType = item(desc, PYC_NAME("type"));
        } else {
          raiseIoLink(call, self, "Subindex not available");
        }
        // Checked before anything is sized from the length.
        layout(call, [&] { bits::checkPlace(bitLenTotal, offset, length); });
        const std::size_t itemBytes = bits::octetLength(length);
        if (dataLen < itemBytes && textIs(itemType, "StringT")) {
          bytes.resize(itemBytes, 0);
          dataLen = itemBytes;
        }
        places.push_back({offset, length});
        countedBits = length;
      }
      std::vector<std::uint8_t> baseBytes;
      if (!base.is_none()) baseBytes = octets(base);
      // The merged result replaces bytes as the value to store, while dataLen still measures the
      // incoming data for the length check.
      bytes = layout(call, [&] { return bits::mergeItems(baseBytes, !base.is_none(), bitLenTotal, places, bytes,
                                                         partialWrite); });
      if (subIndex == 0) countedBits = bitLenTotal;
    }
    // Incoming data must be exactly the octets of the item written, or of the whole variable for
    // subindex 0; anything else is an underrun or overrun.
    const std::size_t varLen = bits::octetLength(countedBits);
    if (dataLen < varLen) raiseIoLink(call, self, "Parameter length underrun");
    if (dataLen > varLen) raiseIoLink(call, self, "Parameter length overrun");

    // The check decodes the original data, not the padded or merged bytes.
    if (truthy(simWriteValueCheck)) {
      // Decoding and encoding by the front object refuse a forbidden value.
      py::object bitsIn = call.global(PYC_NAME("bitstring"))
                              .attr(PYC_NAME("BitArray"))(py::bytes(checked(PyBytes_FromObject(dataIn.ptr()))));
      py::object name = subIndex > 0 && textIs(type, "RecordT") ? recSubName : py::none();
      py::object value = iodd.attr(PYC_NAME("_parseIoddData"))(bitsIn, var, py::none(), subIdx, name, false, false);
      iodd.attr(PYC_NAME("_getWriteData"))(index, subIdx, value, py::arg("allowUndefinedValues") = false);
    }
    stored = toBytes(bytes);
  }

  // While a block download is open, parameters collect apart; the command
  // indexes always take effect at once.
  const bool pending = idx != 2 && idx != 3 &&
                       py::object(self.attr(PYC_NAME("_blockparamState"))).equal(paramState(self, "DOWNLOAD"));
  // Each write stores or clears one entry; the block download keeps its own dict until it ends.
  self.attr(pending ? PYC_NAME("_blockWriteData") : PYC_NAME("data"))[index] = stored;

  if (!stored.is_none()) {
    const std::vector<std::uint8_t> bytes = octets(stored);
    // A command is the value's last byte: the whole of a one-byte command.
    if (idx == 2 && !bytes.empty()) self.attr(PYC_NAME("_execSysCmd"))(py::int_(bytes.back()));
    py::object selIndex = iodd.attr(PYC_NAME("_pdSelIndex"));
    py::object selSub = iodd.attr(PYC_NAME("_pdSelSubIndex"));
    // The process data selection reacts to a whole write or to a write of its own subindex; the
    // value stays stored even when it is not a valid selection.
    if (index.equal(selIndex) && (subIndex == 0 || subIdx.equal(selSub))) {
      py::object selVar = iodd.attr(PYC_NAME("_getVar"))(index);
      // Subindex 0 means the selector is a plain variable; otherwise it is read as an item of a
      // record.
      py::object accMode = call.global(PYC_NAME("SubAccMode")).attr(toInt(selSub) == 0 ? "NONE" : "INDIRECT_RECORD");
      py::object bitsOut = call.global(PYC_NAME("bitstring")).attr(PYC_NAME("BitArray"))(stored);
      py::object val = iodd.attr(PYC_NAME("_parseIoddData"))(bitsOut, selVar, accMode, selSub, py::none(), false, false);
      if (contains(iodd.attr(PYC_NAME("_pdCondValues")), py::str(val)))
        iodd.attr(PYC_NAME("selectProcessData"))();
      else
        logTo(iodd.attr(PYC_NAME("_logger")), PYC_NAME("warning"),
              "Simulator process data selection variable set to invalid value: %s", val);
    }
    // Data Storage commands run only when the device has Data Storage indexes, and use the last
    // byte of the data as given.
    if (idx == 3 && truthy(iodd.attr(PYC_NAME("_dsIndexes"))) && subIndex == 1) {
      const std::vector<std::uint8_t> command = octets(dataIn);
      if (!command.empty()) self.attr(PYC_NAME("_execDsCmd"))(py::int_(command.back()));
    }
  }
  addDuration(call, self, PYC_NAME("receiveDuration"), start);
  // 0 is returned on every successful write.
  return py::int_(0);
}

// --- SimData -----------------------------------------------------------------------------

py::object simDataInit(Call& call) {
  // The driver's iodd is kept together with the block data, which goes along as the extra argument
  // of each read below.
  auto [self, simdrv, blockdata] = call.args<3>();
  self.attr(PYC_NAME("_vlm")) = simdrv.attr(PYC_NAME("iodd"));
  self.attr(PYC_NAME("_blockdata")) = blockdata;
  return py::none();
}

py::object simDataRead(Call& call) {
  auto [self, var, subIdx] = call.args<3>();
  // Reads go through _readEx with the stored block data as their data source.
  return self.attr(PYC_NAME("_vlm")).attr(PYC_NAME("_readEx"))(var, subIdx, self.attr(PYC_NAME("_blockdata")));
}

py::object simDataReadRaw(Call& call) {
  auto [self, index, subIdx] = call.args<3>();
  return self.attr(PYC_NAME("_vlm")).attr(PYC_NAME("_readRawEx"))(index, subIdx, self.attr(PYC_NAME("_blockdata")));
}

py::object simDataHelp(Call& call) {
  auto [self, name, subIdx, doPrint] = call.args<4>();
  // help takes no block data; it is forwarded to the iodd as it is.
  return self.attr(PYC_NAME("_vlm")).attr(PYC_NAME("help"))(name, subIdx, doPrint);
}

}  // namespace zentrope::simdev
