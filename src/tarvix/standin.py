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

    # --- device status, variables and system commands ---------------------------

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
