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

    # --- driver registry ----------------------------------------------------------


class IoddMaster:
    """Front-package master object: holds a master driver."""


class DataStorage:
    """Front-package data-storage object."""
