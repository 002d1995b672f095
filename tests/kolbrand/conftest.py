"""Fixtures of the utility module's tests: the registry's doubles (see
registry_doubles.py) wired into a registry and a journal."""
import pytest

from tarvix.base import Kolbrand

from .registry_doubles import Front, make_family


@pytest.fixture
def driver_exception():
    """The exception of the registry's refusals."""
    return Kolbrand.DriverException


@pytest.fixture
def journal():
    return []


@pytest.fixture
def registry():
    return Kolbrand.CommonDriverManager()


@pytest.fixture
def front(monkeypatch, journal):
    """A front object set on the class, as the front package does; put back
    to None after the test."""
    obj = Front(journal)
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def sim(registry, journal):
    return make_family("Sim", registry, journal)


@pytest.fixture
def tmg(registry, journal):
    return make_family("TMG-IP", registry, journal)
