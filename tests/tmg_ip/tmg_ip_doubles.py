"""What the TMG-IP tests import by name: the driver module and the telegram
builders of the master model."""
import importlib
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.tmg_master import event_telegram, telegram  # noqa: E402,F401

sys.path.pop(0)

zm = importlib.import_module("tarvix.base._Zentrope")
