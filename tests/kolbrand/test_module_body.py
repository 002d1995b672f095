"""The utility module as a whole: names and their order, imports, _http."""
import importlib
import subprocess
import sys

import pytest
import urllib3

from tarvix.base import Kolbrand

IMPORTED = ["deque", "time", "datetime", "re", "hashlib", "threading", "array", "traceback", "sys", "json",
            "ctypes", "PrettyTable", "urllib3"]
FORMATTING_FUNCTIONS = ["equals", "notequals", "toHex", "toHexDelim", "undefIfNone", "format_exception", "is_list"]
FILE_FUNCTIONS = ["find_line_data", "filesha256", "getRootNamespace", "getRootSchema", "parseMseqCapability",
                  "_convertToAscii", "_convertMatlabFieldName"]
CLASSES = ["DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess", "AccessLocks",
           "DeviceContent", "RepeatTimer", "ProcessDataStreamTable", "Stat", "StatMerge", "BaseStatistics",
           "Statistics", "MasterStatistics", "DevStatistics", "CommonDriverManager", "Logger", "ErrorHandler"]
EXCEPTIONS = ["VelumetException", "NonConformIoddException", "IoddCollectionException", "DriverException",
              "MasterException", "MasterNotConnectedException", "NotSupportedError", "CommunicationFailedError",
              "MasterMalfunctionException", "IOLinkException", "InvalidIoddException",
              "NotSupportedBySimDeviceException", "NotConnectedException", "SimNotPluggedinException",
              "NotSimulatorException", "NoIoLinkException", "IndexUnavailableException", "TTimeException",
              "RecordFieldException", "BlockParameterException", "BlockParameterNotAllowedException",
              "BlockParameterAlreadyActiveException", "BlockParameterWritingNotActiveException",
              "BlockParameterReadingNotActiveException"]
EXPECTED_ORDER = IMPORTED + ["_http"] + FORMATTING_FUNCTIONS + FILE_FUNCTIONS + CLASSES + EXCEPTIONS


def module_names():
    return [name for name in vars(Kolbrand) if not (name.startswith("__") and name.endswith("__"))]


def test_names_are_bound_in_the_module_order():
    assert module_names() == EXPECTED_ORDER


def test_no_all():
    assert not hasattr(Kolbrand, "__all__")


@pytest.mark.parametrize("name, module, attribute", [
    ("deque", "collections", "deque"), ("PrettyTable", "prettytable", "PrettyTable"),
] + [(name, name, None) for name in IMPORTED if name not in ("deque", "PrettyTable")])
def test_imported_names_are_the_modules_and_objects(name, module, attribute):
    source = importlib.import_module(module)
    assert getattr(Kolbrand, name) is (getattr(source, attribute) if attribute else source)


def test_http_is_one_pool_manager_at_its_defaults():
    pool = Kolbrand._http
    assert type(pool) is urllib3.PoolManager
    assert (pool.connection_pool_kw, pool.headers) == ({}, {})


def test_second_import_gives_the_same_module_and_pool():
    code = (
        "import sys\n"
        "from tarvix.base import Kolbrand as first\n"
        "pool = first._http\n"
        "del sys.modules['tarvix.base.Kolbrand']\n"
        "import importlib\n"
        "second = importlib.import_module('tarvix.base.Kolbrand')\n"
        "print(second is first, second._http is pool)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=60, check=True)
    assert out.stdout.decode().split() == ["True", "True"]


def test_wildcard_import_binds_imports_but_not_private_names():
    namespace = {}
    exec("from tarvix.base.Kolbrand import *", namespace)
    for name in ["json", "re", "PrettyTable", "urllib3", "deque", "Logger", "toHexDelim", "VelumetException"]:
        assert namespace[name] is getattr(Kolbrand, name)
    assert "_http" not in namespace
    assert "_IoddVarAccess" not in namespace


@pytest.mark.parametrize("name", FORMATTING_FUNCTIONS + ["Logger", "ErrorHandler"] + EXCEPTIONS)
def test_module_of_functions_and_classes(name):
    obj = getattr(Kolbrand, name)
    assert obj.__module__ == "tarvix.base.Kolbrand"
    assert obj.__qualname__ == name


@pytest.mark.parametrize("qualname", [
    "Logger.log", "Logger.debugExecute", "Logger.setPrefix", "ErrorHandler.handleError", "ErrorHandler.getErrorMsg",
    "VelumetException.__init__", "IOLinkException.__init__",
])
def test_method_qualnames(qualname):
    cls_name, method = qualname.split(".")
    function = vars(getattr(Kolbrand, cls_name))[method]
    function = getattr(function, "__func__", function)
    assert function.__qualname__ == qualname
    assert function.__module__ == "tarvix.base.Kolbrand"


def test_error_handler_defaults_hold_one_level_zero_logger():
    mode, logger = Kolbrand.ErrorHandler.__init__.__defaults__
    assert mode == "raise"
    assert type(logger) is Kolbrand.Logger and logger._logLevel == 0


@pytest.mark.parametrize("name", ["Kolbrand", "_Zentrope"])
def test_function_type_is_named_after_each_module(name):
    module = importlib.import_module("tarvix.base." + name)
    kind = type(module.__dict__["Logger" if name == "Kolbrand" else "Zentrope"].__init__)
    assert kind.__module__ == "tarvix.base." + name
    assert kind.__qualname__ == "native_function"
