"""The port configuration block of a TMG master: reading, writing with the
gaps filled from the master, the wait for a device, the mode readers."""

import pytest

from peers.tmg_master import NO_DEVICE, TmgMasterModel, telegram

from .conftest import sent

H = bytes.fromhex
GOLDEN = H("2400020F00001C11") + bytes(26) + H("2020")


def block(**fields):
    """A configuration block (32 bytes) with some bytes set: {offset: value}."""
    out = bytearray(32)
    out[3] = 0x11
    for offset, value in fields.items():
        out[int(offset[1:])] = value
    return bytes(out)


def config_reply(payload, port=1):
    return telegram(0x10, port, payload)


def test_operate_with_defaults_writes_the_golden_block(zm, master, sleeps):
    Mode = zm.IoddMasterDriver.Mode
    master.setPortConfig(0, Mode.OPERATE)
    # Nothing read before the write; the wait for the device reads index 16.
    assert master.model.requests[0] == GOLDEN
    assert master.model.requests[1:] == [H("0800020200100000")]
    assert (master._portModes[0], master._portsActivated[0], master._inspLevels[0]) == (Mode.OPERATE, True, ())
    assert sleeps == [0.333]
    port = master.model.ports[0]
    assert (port.modeCQ, port.modeDIO, port.revision, port.inBytes, port.outBytes) == (12, 1, 0x11, 32, 32)


def test_every_field_reaches_its_place_in_the_block(zm, master):
    M = zm.IoddMasterDriver
    master.setPortConfig(1, M.Mode.SIO_INVERTED_INPUT, M.DioMode.INVERTED_INPUT, 3, 5, M.DataStorageCfg.UPLOAD_DOWNLOAD,
                         M.IolVersion.IOL_10, M.InspectionLevel.IDENTICAL, 0xABCD, 0x123456, lastPort=False)
    assert master.model.requests == [
        H("2400020F010243108300000002ABCD123456") + bytes(16) + H("0305")]
    assert master._inspLevels[1] == (0xABCD, 0x123456)
    assert master._portsActivated[1] is False


@pytest.mark.parametrize("payload, expected", [
    (block(b2=0x1C), {"modeCQ": "OPERATE", "modeDIO": "INPUT", "iolRev": "1.1"}),
    (block(b2=0x7C, b3=0x10), {"modeCQ": "OPERATE", "modeDIO": None, "iolRev": "1.0"}),
    (block(b2=0xF3, b1=2), {"modeCQ": "SIO_INVERTED_INPUT", "modeDIO": None}),
    (block(b2=0x41, b4=0x81, b30=3, b31=4), {"modeCQ": "PREOPERATE", "modeDIO": "INVERTED_INPUT", "DS": "UPLOAD",
                                             "inBytes": 3, "outBytes": 4}),
    (block(b8=2, b9=0x01, b10=0x2C, b11=0x01, b12=0x02, b13=0x03),
     {"modeCQ": "INACTIVE", "inspLevel": "IDENTICAL", "vid": 300, "did": 0x010203}),
    (block(b30=9, b31=9) + H("0506"), {"inBytes": 5, "outBytes": 6}),
])
def test_configuration_read_decodes_the_block(zm, master, canned, payload, expected):
    canned(config_reply(payload))
    config = master.getPortConfig(1)
    assert master.model.requests == [H("0500021001")]
    assert list(config) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"]
    for key, value in expected.items():
        got = config[key]
        assert (got.name if hasattr(got, "name") else got) == value, key


def test_configuration_read_records_mode_and_inspection_level(zm, master, canned):
    canned(config_reply(block(b2=0x1C, b8=0, b9=1, b12=7)))
    config = master.getPortConfig(1)
    assert (config["vid"], config["did"]) == (256, 0x0700)
    assert master._portModes[1] is zm.IoddMasterDriver.Mode.OPERATE
    assert master._inspLevels[1] == ()


def test_cq_code_15_reads_as_no_mode_and_keeps_the_recorded_one(zm, master, canned):
    master._portModes[1] = zm.IoddMasterDriver.Mode.SIO_OUTPUT
    canned(config_reply(block(b2=0x0F)))
    assert master.getPortConfig(1)["modeCQ"] is None
    assert master._portModes[1] is zm.IoddMasterDriver.Mode.SIO_OUTPUT


@pytest.mark.parametrize("payload", [b"", block()[:31]])
def test_short_block_is_port_not_available(zm, master, canned, payload):
    canned(config_reply(payload))
    with pytest.raises(zm.Kolbrand.DriverException, match="^Port not available$"):
        master.getPortConfig(1)
    assert master._portModes[1] is None and master._inspLevels[1] is None


@pytest.mark.parametrize("payload, error", [(block(b8=3), ValueError), (block(b4=5), ValueError)])
def test_block_with_an_unknown_enumeration_value_fails(master, canned, payload, error):
    canned(config_reply(payload))
    with pytest.raises(error):
        master.getPortConfig(1)


@pytest.mark.parametrize("kwargs, error", [
    ({"pinCQ": "OPERATE", "inspLevel": "COMPATIBLE", "vid": 5, "did": 0}, ValueError),
    ({"pinCQ": "OPERATE", "inspLevel": "IDENTICAL", "vid": 0, "did": 9}, ValueError),
    ({"pinCQ": "STARTUP"}, ValueError),
    ({"pinCQ": "UNKNOWN"}, ValueError),
    ({"pinCQ": "OPERATE", "pinDIO": "input"}, ValueError),
    ({"pinCQ": "OPERATE", "vid": 0x10000}, ValueError),
    ({"pinCQ": "OPERATE", "did": 0x1000000}, ValueError),
    ({"pinCQ": "OPERATE", "inBytes": 256}, ValueError),
    ({"pinCQ": "OPERATE", "outBytes": -1}, ValueError),
    ({"pinCQ": "OPERATE", "outBytes": "2"}, ValueError),
    ({"pinCQ": "OPERATE", "iolVer": 0x111}, ValueError),
    ({"pinCQ": "OPERATE", "iolVer": "x"}, ValueError),
    ({"pinCQ": "OPERATE", "dsCfg": 0}, AttributeError),
    ({"pinCQ": "OPERATE", "port": 255}, ValueError),
])
def test_write_is_refused_before_anything_is_sent(zm, master, sleeps, kwargs, error):
    M = zm.IoddMasterDriver
    kwargs = dict(kwargs)
    port = kwargs.pop("port", 0)
    kwargs["pinCQ"] = getattr(M.Mode, kwargs["pinCQ"])
    if "inspLevel" in kwargs:
        kwargs["inspLevel"] = getattr(M.InspectionLevel, kwargs["inspLevel"])
    with pytest.raises(error):
        master.setPortConfig(port, **kwargs)
    assert master.model.requests == []
    assert master._portModes == [None] * 4 and sleeps == []


def test_gaps_are_filled_from_one_configuration_read(zm, master, sleeps):
    M = zm.IoddMasterDriver
    p = master.model.ports[2]
    p.modeCQ, p.modeDIO, p.revision, p.dsConfig, p.inspection, p.vid, p.did, p.inBytes, p.outBytes = (
        4, 2, 0x10, 0x80, 1, 7, 8, 1, 2)
    master.setPortConfig(2, None, None, None, None, None, None, None, None, None, lastPort=False)
    assert master.model.requests == [H("0500021002"), H("2400020F0200141080000000010007000008") + bytes(16)
                                     + H("0102")]
    assert master._portModes[2] is M.Mode.SIO_OUTPUT and master._inspLevels[2] == (7, 8)


def test_pin_dio_none_alone_reads_nothing_and_writes_input(master, zm):
    master.setPortConfig(1, zm.IoddMasterDriver.Mode.INACTIVE, None, lastPort=False)
    assert master.model.requests == [H("2400020F0100101100000000000000000000") + bytes(16) + H("2020")]


def test_gap_read_honours_the_lock_flag(zm, master, monkeypatch):
    """A caller holding the link's lock passes noLock; the read that fills
    the gaps must not take the lock again."""
    monkeypatch.setattr(master, "_sendTMG", lambda *a: pytest.fail("locked exchange"))
    master.setPortConfig(1, None, lastPort=False, noLock=True)
    assert [r[3] for r in master.model.requests] == [0x10, 0x0F]


def test_gap_fill_with_an_unknown_current_mode_is_refused(zm, master, canned):
    canned(config_reply(block(b2=0x02)))
    with pytest.raises(ValueError):
        master.setPortConfig(1, None, lastPort=False)
    assert [r[3] for r in master.model.requests] == [0x10]


def test_unconfirmed_write_fails_with_its_text_and_keeps_the_records(zm, master):
    master.model.fault("masterError", command=0x0F)
    with pytest.raises(zm.Kolbrand.DriverException, match="^Failed to set port mode.$"):
        master.setPortConfig(1, zm.IoddMasterDriver.Mode.OPERATE)
    assert master._portModes[1] is None and master._portsActivated[1] is False


@pytest.mark.parametrize("name, lastPort, reads, pauses", [
    ("INACTIVE", True, 0, [0.7]),
    ("SIO_INPUT", True, 0, [0.7]),
    ("OPERATE", False, 0, []),
    ("INACTIVE", False, 0, []),
    ("PREOPERATE", True, 1, [0.333]),
])
def test_settling_after_the_write(zm, master, sleeps, name, lastPort, reads, pauses):
    master.setPortConfig(0, getattr(zm.IoddMasterDriver.Mode, name), lastPort=lastPort)
    assert len(sent(master.model, 0x02)) == reads
    assert sleeps == pauses


def test_settling_without_a_device_tries_every_repeat_and_warns_once(zm, tmg_master, logged, sleeps):
    drv = tmg_master(numPorts=4, options={"checkDevSetPortRepeats": 3})
    drv.setPortConfig(2, zm.IoddMasterDriver.Mode.OPERATE)
    assert len(sent(drv.model, 0x02)) == 3
    assert sleeps == [0.333] * 3
    text = zm.Kolbrand.IOLinkException(NO_DEVICE, None).args[0]
    assert logged("warning") == ["tmg-inproc, port 2: set port mode failed reading device: %s" % text]


def test_settling_goes_on_after_an_empty_answer(zm, master, sleeps):
    master.model.ports[0].device.isdu[(16, 0)] = b""
    reads = []
    real = master.read

    def read(*args, **kwargs):
        reads.append(args)
        if len(reads) == 2:
            master.model.ports[0].device.isdu[(16, 0)] = b"T"
        return real(*args, **kwargs)
    master.read = read
    master.setPortConfig(0, zm.IoddMasterDriver.Mode.OPERATE)
    assert len(reads) == 2 and sleeps == [0.333, 0.333]


def test_settling_without_repeats_pauses_once(zm, tmg_master, sleeps):
    drv = tmg_master(numPorts=4, options={"checkDevSetPortRepeats": 0})
    drv.setPortConfig(0, zm.IoddMasterDriver.Mode.OPERATE)
    assert sleeps == [0.7] and sent(drv.model, 0x02) == []


def test_settling_passes_on_other_errors(zm, master, sleeps):
    master.model.fault("masterError", command=0x02)
    with pytest.raises(zm.Kolbrand.DriverException, match="Unexpected master error code"):
        master.setPortConfig(0, zm.IoddMasterDriver.Mode.OPERATE)
    assert master._portsActivated[0] is True


def test_port_mode_is_the_configured_mode(zm, master):
    master.model.ports[3].modeCQ = 11
    assert master.getPortMode(3) is zm.IoddMasterDriver.Mode.OPERATE_FALLBACK


def test_reading_port_modes_marks_only_operate_as_activated(zm, master):
    for port, code in zip(master.model.ports, (12, 1, 0, 12)):
        port.modeCQ = code
    assert master._readPortModes() is True
    M = zm.IoddMasterDriver.Mode
    assert master._portModes == [M.OPERATE, M.PREOPERATE, M.INACTIVE, M.OPERATE]
    assert master._portsActivated == [True, False, False, True]


def test_reading_port_modes_without_operate_ports(master):
    assert master._readPortModes() is False
    assert master._portsActivated == [False] * 4


def test_reading_port_modes_of_a_master_without_ports(tmg_master):
    drv = tmg_master(TmgMasterModel(numPorts=0))
    assert drv._readPortModes() is False
    assert drv.model.requests == []
