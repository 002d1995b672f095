"""What the TMG-IP tests import by name: the driver module and the telegram
builders of the master model."""
import importlib

from peers.tmg_master import event_telegram, telegram  # noqa: F401


zm = importlib.import_module("tarvix.base._Zentrope")
