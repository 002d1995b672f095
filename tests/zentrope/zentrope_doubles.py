"""Doubles shared by the driver module's tests and their fixtures: the
snippet that hides packages from a fresh interpreter and a front object whose
logger journals every line."""

# A meta-path finder that makes the named modules (and their submodules)
# unimportable, for snippets run by `run_python`: `hide(names, error)`.
HIDE_PACKAGES = """
import sys

class _Hide:
    def __init__(self, names, error):
        self.names, self.error = names, error
    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            raise self.error("No module named %r" % name)
        return None

def hide(names, error=ModuleNotFoundError):
    finder = _Hide(set(names), error)
    sys.meta_path.insert(0, finder)
    return finder
"""


class RecordingLogger:
    """The front object's logger: every line as (level, text) in the journal."""

    def __init__(self, journal):
        self.journal = journal

    def _line(self, level, fmt, *args):
        self.journal.append((level, fmt % args if args else fmt))

    def error(self, fmt, *args):
        self._line("error", fmt, *args)

    def warning(self, fmt, *args):
        self._line("warning", fmt, *args)

    def info(self, fmt, *args):
        self._line("info", fmt, *args)

    def debug(self, fmt, *args):
        self._line("debug", fmt, *args)

    def debugPeriodic(self, fmt, *args):
        self._line("debugPeriodic", fmt, *args)


class RecordingFront:
    """A front object with a recording logger; `disconnect()` is journalled."""

    def __init__(self, journal, name="front"):
        self.journal = journal
        self.name = name
        self._logger = RecordingLogger(journal)

    def disconnect(self):
        self.journal.append(("front.disconnect", self.name))
