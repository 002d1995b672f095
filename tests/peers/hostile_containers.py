"""Containers whose items empty them: the hostile arguments of the tests that
walk a caller's list or dict, or a driver's own table, while Python code runs.

An `Emptier` clears the container that holds it whenever Python asks anything
of it: hashing, comparing, converting (int, index, float, str, bytes, bool,
len, iter, format), calling, indexing or reading any attribute. It holds its
container and the container holds the only reference to it, so the clear
frees it: code that walks the live container, or keeps a borrowed item across
such a call, reads freed memory. Attribute reads and indexing give the item
itself, so a chain of them (`dev._simdrv.connected()`) goes on; a truth test
is False and an iteration is empty, so no loop of the code under test runs on
forever because of one.

    items = hostile_list(3)           # [Emptier, Emptier, Emptier], armed
    table = hostile_dict(3)           # {Emptier: Emptier, ...}, armed
    items = hostile_list(3, armed=False)
    arm(items)                        # the items strike from now on

ClearsWhenHashed and ClearsWhenIndexed stand for a value and clear their list
on one operation only; PlainDevice is a device on no master that only the
simulator's lists hold once it is added.
"""

_HOME = "_home"
_ARMED = "_armed"


def _strike(item):
    if object.__getattribute__(item, _ARMED):
        object.__getattribute__(item, _HOME).clear()


class Emptier:
    __slots__ = (_HOME, _ARMED, "__weakref__")

    def __init__(self, home):
        object.__setattr__(self, _HOME, home)
        object.__setattr__(self, _ARMED, False)

    def __repr__(self):
        return "<Emptier>"  # shown in failure reports: no strike

    def __getattribute__(self, name):
        _strike(self)
        return self

    def __setattr__(self, name, value):
        _strike(self)

    def __delattr__(self, name):
        _strike(self)

    def __hash__(self):
        _strike(self)
        return id(self) >> 4

    def __eq__(self, other):
        _strike(self)
        return self is other

    def __ne__(self, other):
        _strike(self)
        return self is not other

    def __lt__(self, other):
        _strike(self)
        return NotImplemented

    __le__ = __gt__ = __ge__ = __lt__

    def __index__(self):
        _strike(self)
        return 0

    def __int__(self):
        _strike(self)
        return 0

    def __float__(self):
        _strike(self)
        return 0.0

    def __str__(self):
        _strike(self)
        return "emptier"

    def __bytes__(self):
        _strike(self)
        return b""

    def __format__(self, spec):
        _strike(self)
        return "emptier"

    def __bool__(self):
        _strike(self)
        return False

    def __len__(self):
        _strike(self)
        return 0

    def __iter__(self):
        _strike(self)
        return iter(())

    def __contains__(self, item):
        _strike(self)
        return False

    def __getitem__(self, key):
        _strike(self)
        return self

    def __setitem__(self, key, value):
        _strike(self)

    def __call__(self, *args, **kwargs):
        _strike(self)
        return None


def arm(container):
    """Arm every item of `container` (keys and values of a dict)."""
    items = list(container.items()) if isinstance(container, dict) else list(container)
    for item in items:
        for one in (item if isinstance(container, dict) else (item,)):
            if type(one) is Emptier:
                object.__setattr__(one, _ARMED, True)
    return container


def hostile_list(count=3, armed=True):
    items = []
    items.extend(Emptier(items) for _ in range(count))
    return arm(items) if armed else items


def hostile_dict(count=3, armed=True):
    table = {}
    for _ in range(count):
        table[Emptier(table)] = Emptier(table)
    return arm(table) if armed else table


# --- Items with one hostile method ----------------------------------------------
# Each stands for `value` and clears the list it sits in when the code under
# test asks the one thing of it that the name says. Make them with
# `list_of(kind, values)`: the list holds the only reference to each.

class ClearsWhenHashed:
    """Hashes and compares as `value`; empties its list when hashed."""

    def __init__(self, value, home):
        self.value, self.home = value, home

    def __hash__(self):
        self.home.clear()
        return hash(self.value)

    def __eq__(self, other):
        return self.value == other


class ClearsWhenIndexed:
    """Converts to the integer `value`; empties its list when converted."""

    def __init__(self, value, home):
        self.value, self.home = value, home

    def __index__(self):
        self.home.clear()
        return self.value


def list_of(kind, values):
    """`[kind(v, items) for v in values]`, each item holding the list."""
    items = []
    items.extend(kind(value, items) for value in values)
    return items


class PlainDevice:
    """A simulated device on no master as a caller may make one: nothing but
    the base driver's lists need hold it once it is added."""

    def __init__(self):
        self._valid = True
        self.iodd = None

    def connected(self):
        return False

    def disconnect(self):
        pass
