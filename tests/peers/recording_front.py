"""A front object whose logger keeps every line, for tests that check what the drivers log."""


class RecordingLogger:
    """The front object's logger: every call is kept as (level, text). Its
    `_logLevel` is a quiet logger's, so error lines carry no traceback."""

    _logLevel = 0

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)

        def log(fmt, *values):
            self.lines.append((level, fmt % values if values else fmt))
        return log

    def texts(self, level=None):
        return [text for lvl, text in self.lines if level is None or lvl == level]


class Front:
    def __init__(self):
        self._logger = RecordingLogger()
