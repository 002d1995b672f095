"""The Balluff master driver's construction and its web-server information:
the page generations, the log page entries, the web version and the refusal
of a master whose web server is off."""
import importlib

import pytest

from tarvix.base import Kolbrand

zm = importlib.import_module("tarvix.base._Zentrope")

TMG_KEYS = ["Address", "Vendor ID", "Device ID", "Vendor", "Product Name", "Product Code", "Firmware Version",
            "Stack Version"]
ROWS_2016 = ["Name", "Location", "Contact", "Firmware Revision", "Hardware Revision", "Station name", "IP Address",
             "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]
ROWS_2013 = ["Module Description", "Module Location", "Firmware Revision", "Hardware Revision", "Device name",
             "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]
LOG_KEYS = ["Web Version", "System uptime secs", "Free flash space"]


@pytest.mark.parametrize("generation, rows, fieldNames, pages", [
    (2013, ROWS_2013, ("EventFlag", "Event", "Status", "ApplTag", "VendorName", "System Uptime"),
     ["/", "/home.htm", "/log.htm"]),
    (2016, ROWS_2016, ("EventFlag", "Event", "Status", "ApplTag", "VendorName", "System Uptime"), ["/", "/log.htm"]),
    (2017, ROWS_2016, ("eventFlag", "event", "status", "applicationSpecificTag", "vendorName", "System uptime"),
     ["/", "/js/BniData.js", "/log.htm"]),
])
def test_each_generation_gives_its_rows_in_order(bni, balluff, generation, rows, fieldNames, pages):
    master, = bni(generation)
    drv = balluff(master)
    info = drv._masterInfo
    assert list(info) == TMG_KEYS + rows + ["PLC Connection"] + LOG_KEYS
    assert drv._FwMode == generation
    assert (drv._strEventFlag, drv._strEvent, drv._strStatus, drv._strApplTag, drv._strVendorName,
            drv._strSysUptime) == fieldNames
    assert info["Product Name"] == "BNI PNT-508-105-Z015" and info["Product Code"] == "BNI005H"
    assert "Order Code" not in info
    assert info["PLC Connection"] == "Not connected"
    assert (info["Web Version"], info["System uptime secs"], info["Free flash space"]) == ("2.0.8", 123.456, "1536 kB")
    assert [r.path for r in master.web.requests] == pages


def test_2013_start_page_without_product_name_keeps_it_empty(bni, balluff):
    master, = bni(2013)
    master.web.productName = None
    drv = balluff(master)
    assert drv._masterInfo["Product Name"] == ""
    assert "/js/BniData.js" not in [r.path for r in master.web.requests]


@pytest.mark.parametrize("text, number, commandSet", [
    ("2.0.8", 2.0, "BalluffMasterCommandsV2"),
    ("1.19", 1.1, "BalluffMasterCommandsV1"),
    ("1.9", 1.9, "BalluffMasterCommandsV1"),
    ("2.1", 2.1, "BalluffMasterCommandsV2"),
])
def test_web_version_picks_the_command_set(bni, balluff, text, number, commandSet):
    master, = bni(2016)
    master.web.webVersion = text
    drv = balluff(master)
    assert drv.webVersion == number
    assert type(drv.commands) is getattr(zm.BalluffMasterDriver, commandSet)
    assert drv.commands.has("getRTC") == (commandSet == "BalluffMasterCommandsV2")
    assert drv.commands.has("reboot") and drv.commands.has("factoryReset")


def test_revision_script_stands_in_for_a_missing_version_row(bni, balluff):
    master, = bni(2016)
    master.web.webVersion = None
    master.web.revisionNumber = "245"
    drv = balluff(master)
    assert drv._masterInfo["Web Version"] == "1.1.245"
    assert drv.webVersion == 1.1


@pytest.mark.parametrize("uptime, expected", [("750", {"System uptime secs": 0.75, "Free flash space": "1536 kB"}),
                                              ("7.5", {}), ("", {})])
def test_uptime_in_milliseconds_or_left_out(bni, balluff, uptime, expected):
    master, = bni(2016)
    drv = balluff(master)
    master.web.uptime = uptime
    info = drv.getMasterInfo()
    assert {k: info[k] for k in ("System uptime secs", "Free flash space") if k in info} == expected
    assert info["Web Version"] == "2.0.8"


def test_one_missing_row_gives_no_web_info_but_sets_the_generation(bni, balluff):
    master, = bni(2016)
    drv = balluff(master)
    master.web.dropRows.add("Link Speed Port 2")
    master.web.generation = 2013
    master.web.productName = "X"
    drv._strEvent = "kept"
    assert drv.getMasterWebServerInfo() is None
    assert drv._FwMode == 2013 and drv._strEvent == "kept"


def test_2017_without_script_product_name_stays_2016(bni, balluff):
    master, = bni(2017)
    drv = balluff(master)
    master.web.pages["/js/BniData.js"] = b"var other = 1;\n"
    assert drv.getMasterWebServerInfo() is None
    assert drv._FwMode == 2016


@pytest.mark.parametrize("connect", [False, True])
def test_web_server_off_refuses_construction_and_frees_the_address(bni, base, registry, connect):
    master, = bni(2016, web=False)
    drv = base()
    with pytest.raises(Kolbrand.DriverException, match=r"^Balluff master 192\.0\.2\.10: no web version .*"
                                                        r"\"useBasicDriver\""):
        zm.BalluffMasterDriver(drv, master.ip, {"activatePorts": "off"}, connect)
    assert not registry.checkMasterDriver(master.ip) and not registry.checkActiveMasterDriver(master.ip)
    assert master.udp.requests[-1][3] == 0x9A and not master.udp.connected
    plain = drv.getMaster(master.ip, {"balluff": {"useBasicDriver": True}})
    assert type(plain) is zm.TmgIpMasterDriver


def test_unreadable_web_version_is_refused_the_same_way(bni, base, registry):
    master, = bni(2016)
    master.web.webVersion = "v2x"
    with pytest.raises(Kolbrand.DriverException, match=r"web version 'v2x' is no version number.*useBasicDriver"):
        zm.BalluffMasterDriver(base(), master.ip, {"activatePorts": "off"})
    assert not registry.checkMasterDriver(master.ip)


def test_active_master_is_refused_before_anything_happens(bni, balluff, base):
    master, = bni(2016)
    drv = balluff(master, connect=True)
    pool = base()._http
    before = len(master.web.requests)
    with pytest.raises(Kolbrand.DriverException, match=r"^Master already active for 192\.0\.2\.10$"):
        zm.BalluffMasterDriver(base(), master.ip)
    assert len(master.web.requests) == before and base()._http is pool and drv.connected()


def test_address_none_makes_the_pool_then_fails_in_the_tmg_construction(base, registry):
    drv = base()
    assert drv._http is None
    with pytest.raises(ValueError, match="^TMG-IP: master address must be an IPv4 address, not None$"):
        zm.BalluffMasterDriver(drv, None)
    assert drv._http is not None
    assert None not in drv.lastConnTime and not registry.checkMasterDriver(None)


@pytest.mark.parametrize("address", ["", "192.0.2.10:8080", "user@192.0.2.10", "bni.local", 12])
def test_address_must_be_an_ipv4_literal(base, address):
    with pytest.raises(ValueError, match="IPv4"):
        zm.BalluffMasterDriver(base(), address)


def test_get_master_chooses_the_balluff_driver_for_vendor_888(bni, base):
    master, = bni(2017)
    drv = base().getMaster(master.ip, {"balluff": {"activatePorts": "off"}})
    assert type(drv) is zm.BalluffMasterDriver
    assert drv.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}
    assert drv.getDriverType() is zm.TmgIp and drv.getBaseDriverType() is zm.TmgIpBaseDriver
