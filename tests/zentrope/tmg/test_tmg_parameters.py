"""TmgMasterDriver: construction options, and device parameters by ISDU
index and subindex over the TMG master model."""

import pytest

from peers.tmg_master import TmgDevice

H = bytes.fromhex
STAT = object()  # a statistics object the transport is handed through


# --- construction --------------------------------------------------------------

@pytest.mark.parametrize("options, retries, repeats", [
    (None, 5, 21),
    ({}, 5, 21),
    ({"connectRetries": 0}, 1, 21),
    ({"connectRetries": -3}, 1, 21),
    ({"connectRetries": "3"}, 3, 21),
    ({"connectRetries": 2.9}, 2, 21),
    ({"checkDevSetPortRepeats": -4}, 5, 0),
    ({"checkDevSetPortRepeats": "7", "connectRetries": 9}, 9, 7),
])
def test_constructor_options_give_retries_and_repeats(tmg_master, options, retries, repeats):
    drv = tmg_master(options=options)
    assert (drv._retries, drv._checkDevSetPortRepeats) == (retries, repeats)
    assert type(drv._retries) is int and type(drv._checkDevSetPortRepeats) is int


def test_constructor_runs_the_common_layer_with_the_port_count(tmg_master):
    drv = tmg_master(numPorts=3)
    assert drv.numPorts == 3
    assert (drv._portsActivated, drv._portModes, drv._status, drv._inspLevels) == (
        [False] * 3, [None] * 3, [0] * 3, [None] * 3)
    assert drv.address == "tmg-inproc"


def test_unconvertible_option_fails_the_constructor(tmg_master):
    with pytest.raises(ValueError):
        tmg_master(options={"connectRetries": "many"})


# --- read -------------------------------------------------------------------------

@pytest.mark.parametrize("args, request_bytes", [
    ((0, 16), H("08 00 02 02 00 10 00 00")),
    ((3, 0x1234, 2), H("08 00 02 02 03 34 12 02")),
    ((255, 65535, 255), H("08 00 02 02 FF FF FF FF")),
    ((True, 0, 0), H("08 00 02 02 01 00 00 00")),
])
def test_read_sends_the_isdu_read_telegram(master, canned, args, request_bytes):
    canned(bytes([6, 0, 2, 9, args[0] & 0xFF, 0]))
    master.read(*args, stat=STAT)
    assert master.sent == [request_bytes]


@pytest.mark.parametrize("payload, value", [
    (H("03 41 42 43"), H("41 42 43")),
    (H("00"), b""),
])
def test_read_returns_the_counted_value(master, canned, payload, value):
    canned(bytes([5 + len(payload), 0, 2, 9, 0]) + payload)
    assert master.read(0, 16, stat=STAT) == value


@pytest.mark.parametrize("payload", [H("04 41 42 43"), H("02 41 42 43"), b""])
def test_read_with_a_wrong_count_raises_invalid_data_length(zm, master, canned, payload):
    canned(bytes([5 + len(payload), 0, 2, 9, 0]) + payload)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master.read(0, 16, stat=STAT)
    assert str(info.value) == "Invalid data length"


def test_read_over_the_model_returns_the_device_text(master):
    assert master.read(0, 16, stat=STAT) == b"Tarvix Devices"


def test_read_passes_lock_and_front_on(master, canned):
    seen = {}
    transport = master._processTMG

    def spy(data, stat, confCode=None, **kwargs):
        seen.update(kwargs, data=data, confCode=confCode, stat=stat)
        return transport(data, stat, confCode, **kwargs)

    master._processTMG = spy
    front = object()
    master.read(1, 16, 0, STAT, front, True)
    assert seen == {"data": "0800020201100000", "stat": STAT, "confCode": "09", "iodd": front,
                    "retPort": True, "noLock": True}


def test_read_with_no_statistics_object_charges_the_port(master):
    master._getStat = lambda port: ("port stat", port)
    master.read(1, 16)
    master.read(1, 16, stat=0)
    assert master.stats == [("port stat", 1)] * 2


def test_read_error_reply_raises_io_link_exception(zm, master):
    master.model.ports[0].device.errors[(0x40, 0)] = (0x80, 0x11)
    with pytest.raises(zm.Kolbrand.IOLinkException) as info:
        master.read(0, 0x40, stat=STAT)
    assert info.value.code == 0x8011


BAD_FIELDS = [
    ((256, 16, 0), "port out of range (0..255): 256"),
    ((-1, 16, 0), "port out of range (0..255): -1"),
    ((0, 65536, 0), "index out of range (0..65535): 65536"),
    ((0, -1, 0), "index out of range (0..65535): -1"),
    ((0, 16, 256), "subIdx out of range (0..255): 256"),
    ((0, 2 ** 70, 0), "index out of range (0..65535): %d" % 2 ** 70),
    ((None, 16, 0), "port must be an integer, not NoneType"),
    ((0, 16.0, 0), "index must be an integer, not float"),
    ((0, "16", 0), "index must be an integer, not str"),
]


@pytest.mark.parametrize("args, message", BAD_FIELDS)
def test_read_refuses_a_field_beyond_its_width_before_sending(master, args, message):
    with pytest.raises(ValueError) as info:
        master.read(*args, stat=STAT)
    assert str(info.value) == message
    assert master.sent == []


# --- write ---------------------------------------------------------------------

@pytest.mark.parametrize("args, request_bytes", [
    ((1, 0x40, 0, H("01 02")), H("0B 00 02 03 01 40 00 00 02 01 02")),
    ((1, 0x40, 0, [1, 2]), H("0B 00 02 03 01 40 00 00 02 01 02")),
    ((1, 0x40, 0, bytearray(H("01 02"))), H("0B 00 02 03 01 40 00 00 02 01 02")),
    ((2, 0x1234, 7, b""), H("09 00 02 03 02 34 12 07 00")),
])
def test_write_sends_the_isdu_write_telegram(master, canned, args, request_bytes):
    canned(H("05 00 02 08 01"))
    assert master.write(*args, stat=STAT) == 0
    assert master.sent == [request_bytes]


def test_write_of_255_bytes_sends_264_bytes(master, canned):
    canned(H("05 00 02 08 00"))
    master.write(0, 24, 0, bytes(range(255)), STAT)
    sent = master.sent[0]
    assert len(sent) == 264 and sent[:2] == H("08 01") and sent[8] == 255 and sent[9:] == bytes(range(255))


@pytest.mark.parametrize("data", [bytes(256), [0] * 300])
def test_write_of_more_than_255_bytes_is_refused_before_sending(zm, master, data):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master.write(0, 24, 0, data, STAT)
    assert str(info.value) == "Parameter length exceeded"
    assert master.sent == []


@pytest.mark.parametrize("args, message", [
    ((0, 24, 0, [1, 256]), "data byte out of range (0..255): 256"),
    ((0, 24, 0, [-1]), "data byte out of range (0..255): -1"),
    ((0, 24, 0, ["a"]), "data byte must be an integer, not str"),
    ((0, 70000, 0, b"x"), "index out of range (0..65535): 70000"),
    ((300, 24, 0, b"x"), "port out of range (0..255): 300"),
])
def test_write_refuses_a_value_beyond_its_field_before_sending(master, args, message):
    with pytest.raises(ValueError) as info:
        master.write(*args, STAT)
    assert str(info.value) == message
    assert master.sent == []


def test_write_stores_over_the_model_and_reads_back(master):
    assert master.write(0, 24, 0, b"tag", STAT) == 0
    assert master.read(0, 24, stat=STAT) == b"tag"


def test_write_refused_by_the_device_raises_io_link_exception(zm, master):
    with pytest.raises(zm.Kolbrand.IOLinkException) as info:
        master.write(0, 16, 0, b"x", STAT)
    assert info.value.code == 0x8023


def test_write_passes_the_front_and_takes_the_lock(master):
    seen = {}
    transport = master._processTMG

    def spy(data, stat, confCode=None, **kwargs):
        seen.update(kwargs, confCode=confCode)
        return transport(data, stat, confCode, **kwargs)

    master._processTMG = spy
    front = object()
    master.write(0, 24, 0, b"", STAT, front)
    assert seen == {"confCode": "08", "iodd": front}


def test_write_with_no_statistics_object_charges_the_port(master):
    master._getStat = lambda port: ("port stat", port)
    master.write(1, 24, 0, b"x", None)
    assert master.stats == [("port stat", 1)]


def test_port_without_device_answers_an_io_link_error(zm, tmg_master, model):
    model.plug(3, TmgDevice())
    model.unplug(3)
    drv = tmg_master(numPorts=4)
    with pytest.raises(zm.Kolbrand.IOLinkException):
        drv.read(3, 16, stat=STAT)


def test_read_without_statistics_object_uses_the_ports_device_statistics(master, global_stat):
    master.read(1, 16)
    assert master.stats == [global_stat.getDevStatistics(master, 1)]


def test_io_link_error_fault_of_the_model_reaches_the_caller(zm, master):
    master.model.fault("ioLinkError", command=0x02, pair=(0x80, 0x23))
    with pytest.raises(zm.Kolbrand.IOLinkException) as info:
        master.read(0, 16, stat=STAT)
    assert info.value.code == 0x8023
    assert master.read(0, 16, stat=STAT) == b"Tarvix Devices"


def test_page1_read_of_a_port_without_device_names_the_io_link_error(zm, master):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master.readPage1(3)
    assert str(info.value).startswith("Device not found: ")


def test_write_of_a_sequence_that_yields_more_than_its_length_is_refused(zm, master):
    class Liar:
        def __len__(self):
            return 1

        def __iter__(self):
            while True:
                yield 0

    with pytest.raises(zm.Kolbrand.DriverException, match="Parameter length exceeded"):
        master.write(0, 24, 0, Liar(), STAT)
    assert master.sent == []
