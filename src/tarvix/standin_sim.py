"""The stand-in front object of a simulated device, with a small device-description model.

A simulated device (``_Zentrope.Sim``) knows itself only through its front
object: identity, parameters, their encoding, process-data lengths and the
data-storage index list. This module gives the stand-in front object
(``SimVelumet``) exactly that, from a plain description made of dicts:

- ``variable(...)``, ``record(...)``, ``item(...)``, ``array(...)`` build the
  variable descriptions the device reads ("name", "type", "bitLen", "rw",
  "subIdxSupport", "record", "array", ...);
- ``Description`` holds the variables by index together with the standard
  ones every IO-Link device has (Direct Parameter page 1, the SystemCommand,
  the identification texts and, with data-storage parameters, the Data
  Storage Index);
- ``temperatureSensor()`` is the description the example and the tests use.

Values are encoded with bitstring: unsigned and signed integers, booleans,
floats, texts, octet strings, records and arrays. It is not the real front
package: no description files, no units, no conditions beyond one
process-data selection variable.
"""
import collections

import bitstring

from tarvix.standin import Velumet

# --- description building blocks -------------------------------------------------------


def variable(name, vtype, bitLen, rw="rw", default=0, values=None, low=None, high=None):
    """A plain variable: "UIntegerT", "IntegerT", "BooleanT", "Float32T",
    "StringT" or "OctetStringT" (texts and octet strings: the maximum length)."""
    var = {"name": name, "type": vtype, "bitLen": bitLen, "rw": rw, "subIdxSupport": False, "default": default}
    if values is not None:
        var["values"] = dict(values)
    if low is not None:
        var["low"], var["high"] = low, high
    return var


def item(name, subIdx, vtype, bitOffs, bitLen, rw=None, default=0, values=None, low=None, high=None):
    """A record item; `bitOffs` counts from the least significant end of the record."""
    it = variable(name, vtype, bitLen, rw, default, values, low, high)
    if rw is None:
        del it["rw"]
    it.update(subIdx=subIdx, bitOffs=bitOffs)
    return it


def record(name, bitLen, items, rw="rw", subIdxSupport=True):
    return {"name": name, "type": "RecordT", "bitLen": bitLen, "rw": rw, "subIdxSupport": subIdxSupport,
            "record": collections.OrderedDict((it["name"], it) for it in items)}


def array(name, elemType, elemBits, count, rw="rw", default=0, low=None, high=None):
    elem = variable(name + " element", elemType, elemBits, rw, default, None, low, high)
    elem["count"] = count
    return {"name": name, "type": "ArrayT", "bitLen": elemBits * count, "rw": rw, "subIdxSupport": True,
            "array": elem}


PAGE1_FIELDS = ("MasterCommand", "MasterCycleTime", "MinCycleTime", "M-sequenceCapability", "RevisionID",
                "ProcessDataIn", "ProcessDataOut", "VendorID1", "VendorID2", "DeviceID1", "DeviceID2", "DeviceID3",
                "FunctionID1", "FunctionID2", "Reserved", "SystemCommand")

IDENT_NAMES = ("vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
               "hardwareRevision", "firmwareRevision", "applicationSpecificTag")

STANDARD_SYSTEM_COMMANDS = {0x80: "Device reset", 0x81: "Application reset", 0x82: "Restore factory settings"}
BLOCK_PARAMETER_COMMANDS = {0x01: "ParamUploadStart", 0x02: "ParamUploadEnd", 0x03: "ParamDownloadStart",
                            0x04: "ParamDownloadEnd", 0x05: "ParamDownloadStore", 0x06: "ParamBreak"}
DS_COMMANDS = {1: "DS_UploadStart", 2: "DS_UploadEnd", 3: "DS_DownloadStart", 4: "DS_DownloadEnd", 5: "DS_Break"}


def _page1():
    items = [item(name, k + 1, "UIntegerT", 8 * (15 - k), 8) for k, name in enumerate(PAGE1_FIELDS)]
    return record("Direct Parameters 1", 128, items, rw="ro")


def _dataStorageIndex(count):
    """Index 3; the Index List holds `count` entries of 3 bytes and the end marker."""
    listBits = (3 * count + 2) * 8
    total = 80 + listBits
    items = [
        item("DS Command", 1, "UIntegerT", total - 8, 8, rw="wo", values=DS_COMMANDS),
        item("State Property", 2, "UIntegerT", total - 16, 8, rw="ro"),
        item("Data Storage Size", 3, "UIntegerT", total - 48, 32, rw="ro"),
        # No access entry: the device writes it itself, through its own write.
        item("Parameter Checksum", 4, "UIntegerT", listBits, 32),
        item("Index List", 5, "OctetStringT", 0, listBits, rw="ro", default=b""),
    ]
    return record("Data Storage Index", total, items)


class Description:
    """The device description: variables by index, identity, communication
    profile and process data."""

    def __init__(self, variables=(), identity=None, fileName=None, revision="1.1", msequencecap=0,
                 minCycleTimeUs=None, sioSupported=False, pdInBits=0, pdOutBits=0, dsIndexes=(),
                 systemCommands=None, pdSelection=None, pdIn=(), pdOut=()):
        self.fileName = fileName
        self.identity = dict(identity) if identity else None
        self.revision = revision
        self.msequencecap = msequencecap
        self.commnetprofile = None
        if minCycleTimeUs is not None:
            self.commnetprofile = {"TransportLayers": {"PhysicalLayer": {
                "minCycleTime": minCycleTimeUs, "sioSupported": sioSupported}}}
        self.pdInBits, self.pdOutBits = pdInBits, pdOutBits
        # Process-data items, (name, type, bit offset, bit length), for decoding samples.
        self.pdIn, self.pdOut = tuple(pdIn), tuple(pdOut)
        self.dsIndexes = [tuple(pair) for pair in dsIndexes]
        # (index, subindex, {value text: layout name}) of the selection variable, or None.
        self.pdSelection = pdSelection
        commands = dict(STANDARD_SYSTEM_COMMANDS)
        commands.update(systemCommands or {})
        self.variables = {0: _page1(), 2: variable("SystemCommand", "UIntegerT", 8, rw="wo", values=commands)}
        if self.dsIndexes:
            self.variables[3] = _dataStorageIndex(len(self.dsIndexes))
        for offset, name in enumerate(IDENT_NAMES):
            self.variables[16 + offset] = variable(name, "StringT", 64 * 8, rw="rw" if offset == 8 else "ro",
                                                   default="")
        for index, var in dict(variables).items():
            self.variables[index] = var
        for index, var in self.variables.items():
            var["index"] = index


def temperatureSensor():
    """A small temperature sensor: a few parameters of the common types, a
    record, an array, the block-parameter commands and 16 bits of process
    data in, 8 out."""
    return Description(
        fileName="Tarvix-TempSensor-20261212-IODD1.1.xml",
        identity={"vendorId": 0x0607, "deviceId": 0x020304, "vendorName": "Tarvix UG",
                  "productName": "Temperature Sensor TS-100", "serialNumber": "TS100-0042"},
        revision="1.1", msequencecap=0x0B, minCycleTimeUs=10000, sioSupported=True, pdInBits=16, pdOutBits=8,
        systemCommands=BLOCK_PARAMETER_COMMANDS,
        dsIndexes=[(0x40, 0), (0x41, 0), (0x42, 0)],
        pdSelection=(0x44, 0, {"0": "Temperature", "1": "Temperature and switch"}),
        pdIn=(("Temperature", "IntegerT", 0, 16),), pdOut=(("Alarm LED", "BooleanT", 0, 8),),
        variables={
            16: variable("vendorName", "StringT", 64 * 8, rw="ro", default="Tarvix UG"),
            18: variable("productName", "StringT", 64 * 8, rw="ro", default="Temperature Sensor TS-100"),
            21: variable("serialNumber", "StringT", 64 * 8, rw="ro", default="TS100-0042"),
            0x40: record("Switch Config", 16, [
                item("Threshold", 1, "UIntegerT", 8, 8, rw="rw", default=40),
                item("Hysteresis", 2, "UIntegerT", 4, 4, rw="wo", default=2),
                item("Mode", 3, "UIntegerT", 0, 4, rw="ro", default=1),
            ]),
            0x41: array("Calibration Points", "UIntegerT", 8, 3, default=0),
            0x42: variable("Setpoint", "UIntegerT", 16, default=250, low=0, high=1000),
            0x43: variable("Unlock Code", "UIntegerT", 8, rw="wo"),
            0x44: variable("PD Selection", "UIntegerT", 8, default=0, values={0: "Temperature", 1: "Both"}),
            0x45: variable("Device Tag", "StringT", 8 * 8, default=""),
            0x46: variable("Temperature Offset", "IntegerT", 8, default=0, low=-20, high=20),
            0x47: variable("Enabled", "BooleanT", 8, default=True),
            0x48: variable("Gain", "Float32T", 32, default=1.0),
        })


# --- value coding --------------------------------------------------------------------------


def _checkValue(desc, value):
    from tarvix.base import Kolbrand
    if "values" in desc and value not in desc["values"]:
        raise Kolbrand.VelumetException("Value %s of %s is not permitted" % (value, desc["name"]))
    if "low" in desc and not desc["low"] <= value <= desc["high"]:
        raise Kolbrand.VelumetException("Value %s of %s is out of range %s..%s"
                                        % (value, desc["name"], desc["low"], desc["high"]))


def _encodePlain(desc, value, check):
    from tarvix.base import Kolbrand
    vtype, bits = desc["type"], desc["bitLen"]
    try:
        if vtype in ("StringT", "OctetStringT"):
            raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
            if len(raw) * 8 > bits:
                raise Kolbrand.VelumetException("%s is longer than %d bytes" % (desc["name"], bits // 8))
            return bitstring.BitArray(raw)
        if check:
            _checkValue(desc, value)
        if vtype == "IntegerT":
            return bitstring.BitArray(int=int(value), length=bits)
        if vtype == "Float32T":
            return bitstring.BitArray(float=float(value), length=32)
        if vtype == "BooleanT":
            return bitstring.BitArray(uint=1 if value else 0, length=bits)
        return bitstring.BitArray(uint=int(value), length=bits)
    except (ValueError, TypeError, OverflowError) as e:
        raise Kolbrand.VelumetException("Invalid value %r for %s: %s" % (value, desc["name"], e))


def _decodePlain(desc, bits):
    vtype = desc["type"]
    if vtype == "StringT":
        return bits.bytes.rstrip(b"\0").decode("utf-8", "replace")
    if vtype == "OctetStringT":
        return bits.bytes
    n = desc["bitLen"]
    if len(bits) > n:
        bits = bits[len(bits) - n:]
    if len(bits) < n:
        bits = _zeros(n - len(bits)) + bits
    if vtype == "IntegerT":
        return bits.int
    if vtype == "Float32T":
        return bits.float
    if vtype == "BooleanT":
        return bool(bits.uint)
    return bits.uint


def _zeros(n):
    return bitstring.BitArray(bin="0" * n)


def _place(total, offs, length, fieldBits):
    """`fieldBits` right-aligned into `length` bits at offset `offs` of `total` zero bits."""
    out = _zeros(total)
    fieldBits = fieldBits[-length:] if len(fieldBits) > length else fieldBits
    start = total - offs - length
    pos = start + length - len(fieldBits)
    out[pos:pos + len(fieldBits)] = fieldBits
    return out


# --- the front object ---------------------------------------------------------------------


class SimVelumet(Velumet):
    """Front object of one simulated device, over a `Description`.

    `createDevice` builds its simulated device driver (`_Zentrope.Sim`);
    `attach` pairs it with one made elsewhere (a master's `createSimDevice`).
    """

    _isSimDevice = True
    # A parameter never written reads as its description's default, as on a
    # device fresh from the factory (the simulator's own default is zero).
    driverOptions = {"sim": {"noZeroInit": True}}

    def __init__(self, description=None, logLevel=0, prefix="", driverOptions=None):
        super().__init__(logLevel, prefix)
        from tarvix.base import Kolbrand
        self.description = description if description is not None else Description()
        d = self.description
        self.ioddFile = d.fileName
        self._identity = d.identity
        self._commnetprofile = d.commnetprofile
        self._revision = d.revision
        self._msequencecap = d.msequencecap
        self._pdInLen, self._pdOutLen = d.pdInBits, d.pdOutBits
        self._dsIndexes = list(d.dsIndexes)
        if d.pdSelection:
            self._pdSelIndex, self._pdSelSubIndex, layouts = d.pdSelection
            self._pdCondValues = list(layouts)
        else:
            self._pdSelIndex, self._pdSelSubIndex, self._pdCondValues = None, 0, []
        if driverOptions is not None:
            self.driverOptions = driverOptions
        self._errorHandler = Kolbrand.ErrorHandler("raise", self._logger)
        self._simdrv = None
        # The description's variables by index (None for an unknown index),
        # looked up on every parameter access.
        self._getIndexVar = d.variables.get
        # (index, subindex) -> what _getVariableEx answers for a known subindex.
        self._subCache = {}
        self._processDataIn = tuple((name, t, (n + 7) // 8) for name, t, _, n in d.pdIn)

    # --- pairing with the device driver ------------------------------------------------

    def createDevice(self, master=None, port=None, baseDrv=None):
        """Build this object's simulated device; with a port it plugs itself in there."""
        from tarvix.base import _Zentrope
        return self.attach(_Zentrope.Sim(master, port, self, baseDrv))

    def attach(self, simdrv):
        self._simdrv = simdrv
        return simdrv

    @property
    def _dev(self):
        """The device driver this object talks through: the simulated device itself."""
        return self._simdrv

    @property
    def _mastercore(self):
        master = self._simdrv.master if self._simdrv is not None else None
        return getattr(master, "core", master)

    @property
    def connected(self):
        return self._simdrv is not None and bool(self._simdrv.connected())

    def _unchecked(self):
        """The simulated device's own operations, without the driver's connection checks."""
        from tarvix.base import _Zentrope
        sim = self._simdrv
        if sim is None:
            raise self._unknown("simulated device: none attached")
        return _Zentrope.SimCore, sim

    # --- lookups -------------------------------------------------------------------------

    def _getVar(self, index):
        var = self.description.variables.get(index)
        if var is None:
            raise self._unknown("index %s" % (index,))
        return var

    def _byName(self, name):
        if isinstance(name, int):
            return self._getVar(name)
        for var in self.description.variables.values():
            if var["name"] == name:
                return var
        raise self._unknown("variable %s" % (name,))

    def _subDesc(self, var, subIdx):
        """The item (record) or element (array) description of a subindex, or None."""
        if var["type"] == "RecordT":
            for it in var["record"].values():
                if it["subIdx"] == subIdx:
                    return it
            return None
        if var["type"] == "ArrayT" and 1 <= subIdx <= var["array"]["count"]:
            elem = dict(var["array"])
            elem.update(subIdx=subIdx, bitOffs=(elem["count"] - subIdx) * elem["bitLen"])
            return elem
        return None

    def _getVariableEx(self, index, subIdx=0, withItem=True):
        if not subIdx:
            var = self.description.variables.get(index)
            if var is not None:
                return var, var, True, None
        found = self._subCache.get((index, subIdx))
        if found is None:
            var = self._getVar(index)
            sub = self._subDesc(var, subIdx) if subIdx else var
            found = (var, sub if sub is not None else {}, sub is not None, None)
            if sub is not None:
                self._subCache[(index, subIdx)] = found
        return found

    def _getRecSubName(self, var, subIdx):
        sub = self._subDesc(var, subIdx)
        if sub is None:
            raise self._unknown("subindex %s of %s" % (subIdx, var["name"]))
        return sub["name"]

    def getRecordFieldNames(self, index, sort=True):
        names = list(self._getVar(index)["record"])
        return sorted(names) if sort else names

    def _getValues(self, index, subIdx=0):
        var = self._getVar(index)
        desc = self._subDesc(var, subIdx) if subIdx else var
        return list((desc or {}).get("values", {}))

    def getValueNames(self, index, sort=True):
        names = list(self._getVar(index).get("values", {}).values())
        return sorted(names) if sort else names

    def _getSizeBytes(self, index, subIdx=0):
        var = self._getVar(index)
        desc = self._subDesc(var, subIdx) if subIdx else var
        return (desc["bitLen"] + 7) // 8

    # --- coding -------------------------------------------------------------------------

    @staticmethod
    def _zeroOf(desc):
        return {"StringT": "", "OctetStringT": b"", "BooleanT": False, "Float32T": 0.0}.get(desc["type"], 0)

    def _getDefaultValue(self, index, subIdx=0, zero=False, *flags):
        var = self._getVar(index)
        desc = self._subDesc(var, subIdx) if subIdx else var
        if desc is None:
            raise self._unknown("subindex %s of index %s" % (subIdx, index))
        if desc["type"] == "RecordT":
            return {name: self._zeroOf(it) if zero else it["default"] for name, it in desc["record"].items()}
        if desc["type"] == "ArrayT":
            elem = desc["array"]
            return [self._zeroOf(elem) if zero else elem["default"]] * elem["count"]
        return self._zeroOf(desc) if zero else desc["default"]

    def _encode(self, desc, value, check):
        if desc["type"] == "RecordT":
            out = _zeros(desc["bitLen"])
            for name, it in desc["record"].items():
                v = value.get(name, it["default"]) if isinstance(value, dict) else it["default"]
                out |= _place(desc["bitLen"], it["bitOffs"], it["bitLen"], _encodePlain(it, v, check))
            return out
        if desc["type"] == "ArrayT":
            elem = desc["array"]
            out = bitstring.BitArray()
            for v in list(value)[:elem["count"]]:
                out += _place(elem["bitLen"], 0, elem["bitLen"], _encodePlain(elem, v, check))
            return out
        return _encodePlain(desc, value, check)

    def _getWriteData(self, index, subIdx, value, allowUndefinedValues=False):
        """(encoded bits,) of a value of (index, subIdx); refuses a value the description forbids."""
        var = self._getVar(index)
        desc = self._subDesc(var, subIdx) if subIdx else var
        if desc is None:
            raise self._unknown("subindex %s of index %s" % (subIdx, index))
        bits = self._encode(desc, value, not allowUndefinedValues)
        if len(bits) % 8:
            # An item of part of a byte travels right-aligned in whole bytes.
            bits = _zeros(8 - len(bits) % 8) + bits
        return (bits,)

    def _decode(self, desc, bits):
        if desc["type"] == "RecordT":
            total = desc["bitLen"]
            if len(bits) < total:
                bits = _zeros(total - len(bits)) + bits
            out = {}
            for name, it in desc["record"].items():
                start = total - it["bitOffs"] - it["bitLen"]
                out[name] = _decodePlain(it, bits[start:start + it["bitLen"]])
            return out
        if desc["type"] == "ArrayT":
            n = desc["array"]["bitLen"]
            return [_decodePlain(desc["array"], bits[k:k + n]) for k in range(0, len(bits) - n + 1, n)]
        return _decodePlain(desc, bits)

    def _parseIoddData(self, bits, var, accMode=None, subIdx=0, recSubName=None, *flags):
        """The value that `bits` encode for `var` (a record item when named, an
        array element for a subindex of an array)."""
        if recSubName is not None:
            return _decodePlain(var["record"][recSubName], bits)
        if subIdx and var["type"] in ("RecordT", "ArrayT"):
            return _decodePlain(self._subDesc(var, subIdx), bits)
        return self._decode(var, bits)

    # --- reading and writing through the device ----------------------------------------------

    def _rawOf(self, index, subIdx, data=None, device=None):
        if device is None:
            cls, sim = self._unchecked()
            return cls.read(sim, index, subIdx, False, data)
        return device.read(index, subIdx)

    def _decodeRaw(self, index, subIdx, raw):
        if raw is None:
            return None
        var = self._getVar(index)
        desc = self._subDesc(var, subIdx) if subIdx else var
        return self._decode(desc, bitstring.BitArray(bytes(raw)))

    def read(self, index, subIdx=0):
        """Decoded value of a variable (by name or index) through the device driver."""
        var = self._byName(index)
        return self._decodeRaw(var["index"], subIdx, self._rawOf(var["index"], subIdx, device=self._connectedDev()))

    def readRaw(self, index, subIdx=0):
        var = self._byName(index)
        dev = self._connectedDev()
        return self._rawOf(var["index"], subIdx, device=dev)

    def write(self, index, subIdx, value=None, *rest):
        """Encode and write a value of a variable (by name or index); returns
        the device's result (0)."""
        var = self._byName(index)
        bits = self._getWriteData(var["index"], subIdx, value, True)[0]
        dev = self._connectedDev()
        if dev is None:
            cls, sim = self._unchecked()
            return cls.write(sim, var["index"], subIdx, bits.bytes, True, False)
        return dev.write(var["index"], subIdx, bits.bytes)

    def _connectedDev(self):
        """The checking device driver while it is connected; else None (the
        device's own operations are used)."""
        sim = self._simdrv
        return sim if sim is not None and sim.connected() else None

    def sysCmd(self, value):
        """Send a system command by value or by name."""
        if isinstance(value, str):
            for code, name in self._getVar(2)["values"].items():
                if name == value:
                    value = code
                    break
            else:
                raise self._unknown("system command %s" % (value,))
        return self.write(2, 0, value)

    def _readEx(self, var, subIdx=0, data=None):
        index = var["index"] if isinstance(var, dict) else self._byName(var)["index"]
        return self._decodeRaw(index, subIdx, self._rawOf(index, subIdx, data))

    def _readRawEx(self, index, subIdx=0, data=None):
        return self._rawOf(self._byName(index)["index"], subIdx, data)

    def help(self, name="?", subIdx=0, doPrint=True):
        if name == "?":
            text = "\n".join("%5d  %s" % (i, v["name"]) for i, v in sorted(self.description.variables.items()))
        else:
            var = self._byName(name)
            text = "%s (index %d): %s, %d bit, %s" % (var["name"], var["index"], var["type"], var["bitLen"],
                                                     var["rw"])
        if doPrint:
            print(text)
        return text

    def _readDeviceIdentification(self, identIndexes=None):
        indexes = range(16, 25) if identIndexes is None else identIndexes
        out = {}
        for index in indexes:
            var = self._getIndexVar(index)
            if var:
                out[var["name"]] = self._readEx(index)
        return out

    # --- process data -----------------------------------------------------------------------

    def selectProcessData(self):
        """Take the layout named by the current value of the selection variable."""
        if self._pdSelIndex is None:
            return super().selectProcessData()
        value = self._readEx(self._pdSelIndex, self._pdSelSubIndex)
        self._pdSelection = self.description.pdSelection[2].get(str(value), self._pdSelection)
        return self._pdSelection

    def parseProcessDataIn(self, pd):
        """Values of one input sample by item name (the only item: its value)."""
        return self._parsePd(self.description.pdIn, pd, self._pdInLen)

    def _parseProcessDataIn(self, pd):
        # What the drivers call to decode a streamed sample.
        return self.parseProcessDataIn(pd)

    def parseProcessDataOut(self, pd):
        return self._parsePd(self.description.pdOut, pd, self._pdOutLen)

    @staticmethod
    def _parsePd(items, pd, total):
        bits = bitstring.BitArray(bytes(pd))
        values = {}
        for name, vtype, offs, length in items:
            start = len(bits) - offs - length
            values[name] = _decodePlain({"type": vtype, "bitLen": length}, bits[max(start, 0):start + length])
        if len(values) == 1:
            return next(iter(values.values()))
        return values

    def encodeProcessDataOut(self, value):
        """The output bytes of a value of the one output item."""
        (name, vtype, offs, length), = self.description.pdOut
        bits = _place(self._pdOutLen, offs, length, _encodePlain({"type": vtype, "bitLen": length, "name": name},
                                                                  value, False))
        return bits.bytes
