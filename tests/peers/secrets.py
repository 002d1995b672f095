"""Where a credential could show after a failure, for tests that check it never does.

`shown(error, logged)` gathers every text through which an error reaches a
person: its str, repr and args and those of every error chained to it, its
formatted traceback, and what an `ErrorHandler` that handles it logs, keeps
on its stack and as its last error; `logged` adds the lines a driver wrote.
`forms(user, password)` are the ways a password travels: as it stands (and
as a repr writes it), in base64 alone, and in base64 after the user name and a colon (HTTP basic
authorisation), in UTF-8 and, where it encodes, Latin-1.
"""
import base64
import traceback

from tarvix.base import Kolbrand


class _Lines(Kolbrand.Logger):
    """A logger that keeps what reaches `log`."""

    def __init__(self):
        super().__init__(11)
        self.lines = []

    def log(self, level, head, msg, *args):
        self.lines.append(head + (msg % args if args else str(msg)))


def _chain(error):
    seen = []
    while error is not None and all(error is not e for e in seen):
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def shown(error, logged=()):
    texts = list(logged)
    for link in _chain(error):
        texts += [str(link), repr(link), repr(getattr(link, "args", ()))]
    texts += traceback.format_exception(type(error), error, error.__traceback__)
    logger = _Lines()
    handler = Kolbrand.ErrorHandler("lastError", logger)
    handler.handleError(error)
    texts += logger.lines + [repr(item) for item in handler.getErrorList()] + [repr(handler.getLastError())]
    return "\n".join(texts)


def forms(user, password):
    found = [password, repr(password)[1:-1]]
    for encoding in ("utf-8", "latin-1"):
        try:
            alone = password.encode(encoding, "surrogatepass")
            paired = ("%s:%s" % (user, password)).encode(encoding, "surrogatepass")
        except UnicodeEncodeError:
            continue
        found += [base64.b64encode(alone).decode(), base64.b64encode(paired).decode()]
    return found


def leaked(error, user, password, logged=()):
    """The forms of `password` that show anywhere after `error`."""
    text = shown(error, logged)
    return [form for form in forms(user, password) if form and form in text]
