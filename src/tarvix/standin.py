"""A small stand-in for the front package (``tarvix.Velumet``).

The drivers call back into the front object for its logger, error texts,
event names, process-data layout and device descriptions. The real front
package is not part of this project; this module offers exactly the members
the drivers use, with simple, predictable results, so that tests and examples
can hand a front object to the drivers. It is not the real front package.
"""


class Velumet:
    """Front object of one device."""

    # --- logger and error texts ------------------------------------------------

    # Texts of the common IO-Link ISDU error codes (ErrorCode * 256 +
    # AdditionalCode); any other code gets a generic text.
    _errorTexts = {
        0x8000: "Device application error, no details",
        0x8011: "Index not available",
        0x8012: "Subindex not available",
        0x8020: "Service temporarily not available",
        0x8021: "Service temporarily not available, local control",
        0x8022: "Service temporarily not available, device control",
        0x8023: "Access denied",
        0x8030: "Parameter value out of range",
        0x8031: "Parameter value above limit",
        0x8032: "Parameter value below limit",
        0x8033: "Parameter length overrun",
        0x8034: "Parameter length underrun",
        0x8035: "Function not available",
        0x8036: "Function temporarily unavailable",
        0x8040: "Invalid parameter set",
        0x8041: "Inconsistent parameter set",
        0x8082: "Application not ready",
    }

    def __init__(self, logLevel=0, prefix=""):
        from tarvix.base import Kolbrand

        #: The front object's logger; the drivers write through it.
        self._logger = Kolbrand.Logger(logLevel, prefix)

    def _getErrorText(self, code):
        """Message text of an integer IO-Link error code."""
        return self._errorTexts.get(code, "IO-Link error 0x%04X" % code)

    def _getError(self, text):
        """IO-Link error code of an error text; VelumetException when unknown."""
        for code, known in self._errorTexts.items():
            if known == text:
                return code
        from tarvix.base import Kolbrand

        raise Kolbrand.VelumetException("Unknown IO-Link error text: %s" % text)

    # --- device status, variables and system commands ---------------------------

    # The device's status as the status view reads it; tests and examples set
    # these on the object to stage a situation.
    connected = False
    lostDevice = False
    masterConnectionError = False
    wrongDeviceId = False
    iolinkMode = 2  # what _hasIolink() answers: 1 means preoperate
    pdInvalid = False

    # Result codes of a write (IO-Link ISDU error codes) and their texts.
    WRITE_OK = 0
    ACCESS_DENIED = 0x8023
    VALUE_OUT_OF_RANGE = 0x8030
    _writeErrors = {
        0: "No error",
        0x8011: "Index not available",
        0x8023: "Access denied",
        0x8030: "Parameter value out of range",
    }

    # The simulated device's variables: name, initial value, writable.
    _variableTable = (
        ("Product_Name", "Stand-in device", False),
        ("Setpoint", 10, True),
        ("Temperature", 21.5, False),
    )
    # Device Access Locks (index 12): subindex, name, initial state.
    ACCESS_LOCKS_INDEX = 12
    _accessLockTable = (
        (1, "parameterAccessLock", False),
        (2, "dataStorageLock", False),
        (3, "localParameterizationLock", False),
        (4, "localUserInterfaceLock", False),
    )
    # When False, the device refuses writes of its access locks.
    accessLocksWritable = True
    # System commands (index 2): name and value.
    SYSTEM_COMMAND_INDEX = 2
    _systemCommands = (
        ("ParamDownloadStore", 0x05),
        ("Device_reset", 0x80),
        ("Application_reset", 0x81),
        ("Restore_factory_settings", 0x82),
        ("Back_to_box", 0x83),
    )

    # The device description's variables of the identification indexes.
    _identVariables = {16: "Vendor_Name", 17: "Vendor_Text", 18: "Product_Name", 19: "Product_ID",
                       20: "Product_Text", 21: "Serial_Number", 22: "Hardware_Revision", 23: "Firmware_Revision",
                       24: "Application_Specific_Tag"}

    def _getIndexVar(self, index):
        """Variable description of an IO-Link index, or None when there is none."""
        name = self._identVariables.get(index)
        return None if name is None else {"index": index, "name": name}

    def _checkLostDev(self):
        return self.lostDevice

    def _hasConnectionError(self):
        return self.masterConnectionError

    def _checkInspectionLevelWrongDev(self):
        return self.wrongDeviceId

    def _hasIolink(self):
        return self.iolinkMode

    def getStatusPdInvalid(self):
        return self.pdInvalid

    def _deviceState(self):
        """The device's current values, made on first use (one set per object)."""
        state = self.__dict__.get("_device")
        if state is None:
            state = {
                "variables": {name: value for name, value, _ in self._variableTable},
                "locks": {sub: value for sub, _, value in self._accessLockTable},
                "sentCommands": [],
            }
            self.__dict__["_device"] = state
        return state

    @property
    def sentCommands(self):
        """The system commands sent so far, by name, oldest first."""
        return self._deviceState()["sentCommands"]

    def _requireConnected(self):
        if not self.connected:
            from tarvix.base import Kolbrand
            raise Kolbrand.NotConnectedException()

    def _unknown(self, what):
        from tarvix.base import Kolbrand
        return Kolbrand.VelumetException("Unknown %s" % (what,))

    def read(self, index, subIdx=None):
        """Value of a variable by name, or of index 12 (a subindex or all)."""
        self._requireConnected()
        state = self._deviceState()
        if index == self.ACCESS_LOCKS_INDEX:
            if subIdx is None:
                return {name: state["locks"][sub] for sub, name, _ in self._accessLockTable}
            if subIdx not in state["locks"]:
                raise self._unknown("subindex %s of index 12" % (subIdx,))
            return state["locks"][subIdx]
        if index not in state["variables"]:
            raise self._unknown("variable %s" % (index,))
        return state["variables"][index]

    def write(self, index, *args):
        """Write a variable (name, value) or an access lock (12, subindex, bool).

        Returns the result code: 0, or the IO-Link error code of a refusal.
        """
        self._requireConnected()
        state = self._deviceState()
        if index == self.ACCESS_LOCKS_INDEX:
            subIdx, value = args
            if subIdx not in state["locks"]:
                raise self._unknown("subindex %s of index 12" % (subIdx,))
            if not self.accessLocksWritable:
                return self.ACCESS_DENIED
            state["locks"][subIdx] = bool(value)
            return self.WRITE_OK
        (value,) = args
        writable = {name: w for name, _, w in self._variableTable}
        if index not in writable:
            raise self._unknown("variable %s" % (index,))
        if not writable[index]:
            return self.ACCESS_DENIED
        if isinstance(value, (int, float)) and not 0 <= value <= 100:
            return self.VALUE_OUT_OF_RANGE
        state["variables"][index] = value
        return self.WRITE_OK

    def getError(self, code):
        """Text of a write result code."""
        return self._writeErrors.get(code, "Unknown error")

    def getVariableNames(self, sort=True, matlabNaming=True):
        names = [name for name, _, _ in self._variableTable]
        if matlabNaming:
            from tarvix.base import Kolbrand
            names = [Kolbrand._convertMatlabFieldName(name) for name in names]
        return sorted(names) if sort else names

    def getValueNames(self, index, sort=True):
        """Names of the values of an index; only the system commands (2) have any."""
        if index != self.SYSTEM_COMMAND_INDEX:
            raise self._unknown("index %s" % (index,))
        names = [name for name, _ in self._systemCommands]
        return sorted(names) if sort else names

    def getValue(self, index, key):
        """The value of a system command by name, or its name by value."""
        if index != self.SYSTEM_COMMAND_INDEX:
            raise self._unknown("index %s" % (index,))
        for name, value in self._systemCommands:
            if key == name:
                return value
            if key == value and not isinstance(key, str):
                return name
        raise self._unknown("system command %s" % (key,))

    def sysCmd(self, name):
        """Send a system command; returns 0."""
        self._requireConnected()
        self.getValue(self.SYSTEM_COMMAND_INDEX, name)
        self.sentCommands.append(name)
        return self.WRITE_OK

    # --- what the master drivers call back: events, process data, disconnect ------

    # Names and descriptions of a few standard IO-Link device event codes; any
    # other code gets a generic name and no description.
    _eventTexts = {
        0x1000: ("General malfunction", "Unknown error"),
        0x4000: ("Temperature fault", "Overload"),
        0x5000: ("Device hardware fault", "Device exchange"),
        0x6320: ("Parameter error", "Check data sheet and values"),
        0x8C10: ("Process variable range overrun", "Process data uncertain"),
    }

    def _getEventNameDescr(self, code):
        """(name, description) of a device event code."""
        return self._eventTexts.get(code, ("Event 0x%04X" % code, ""))

    def _parseEvent(self, drvev, port, narg):
        """Shape a driver event tuple for an event callback of `narg` parameters.

        Returns (event, description). The event is a tuple whose items but the
        last are the callback's arguments: the first `narg` of (port, code,
        name, description), followed by the driver event tuple itself.
        """
        code = drvev[0]
        name, description = self._getEventNameDescr(code)
        return (port, code, name, description)[:narg] + (drvev,), description

    # Process data in: items of whole octets in order, most significant octet
    # first (simpler than the IO-Link bit layout; the drivers only hand the
    # definition and the raw samples through). Name, type, octets.
    _processDataIn = (("Temperature", "IntegerT", 2), ("Valid", "BooleanT", 1))
    # The current process-data selection; None until one is made.
    _pdSelection = None

    def getProcessDataSelection(self):
        return self._pdSelection

    def selectProcessData(self):
        """Select the device's one process-data layout."""
        self._pdSelection = "default"
        return self._pdSelection

    def _getProcessDataInfoEx(self, selection, direction):
        """Definition of the process data in; None for anything else."""
        if direction != "in" or not self._processDataIn:
            return None
        if len(self._processDataIn) == 1:
            name, pdType, _ = self._processDataIn[0]
            return {"type": pdType, "name": name}
        return {"type": "RecordT", "record": {name: {"type": pdType} for name, pdType, _ in self._processDataIn}}

    def _parseProcessDataIn(self, pd):
        """Values of one sample: a dict by item name for a record, else the one value."""
        values = {}
        offset = 0
        for name, pdType, octets in self._processDataIn:
            raw = bytes(pd[offset:offset + octets])
            offset += octets
            if pdType == "BooleanT":
                values[name] = any(raw)
            else:
                values[name] = int.from_bytes(raw, "big", signed=pdType == "IntegerT")
        if len(self._processDataIn) == 1:
            return next(iter(values.values()))
        return values

    #: How often a master asked this front object to disconnect.
    disconnectCalls = 0

    def disconnect(self):
        """Called by a master disconnected with force, before it disconnects
        the device driver itself: lets go of the device driver this object
        connected (its `_dev`, when it has one)."""
        self.disconnectCalls += 1
        dev = self.__dict__.get("_dev")
        if dev is not None and dev.connected():
            dev.disconnect(None, self)

    # --- driver registry ----------------------------------------------------------


class IoddMaster:
    """Front-package master object: holds a master driver."""

    def __init__(self, master):
        # The driver registry files this object under the base-driver class
        # that the master driver names and under the master's address.
        self._master = master
        self.address = master.address


class DataStorage:
    """Front-package data-storage object."""
