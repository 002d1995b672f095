"""Data storage of a simulated master: the per-port content, the upload,
download and clear commands with their events in both event-code modes."""
import pytest

UPLOADED = (1, 2, 7, [(16, 0)], {16: {0: b"\x05"}}, "ds0")


@pytest.fixture
def Cfg(zm):
    return zm.IoddMasterDriver.DataStorageCfg


@pytest.fixture
def Cmd(zm):
    return zm.IoddMasterDriver.DataStorageCmd


def configure(master, port, dsCfg):
    master.setPortConfig(port, master.Mode.OPERATE, dsCfg=dsCfg)


def event_codes(master, port):
    queue = master.events[port]
    return [drvev[0] for drvev in queue] if queue else []


@pytest.fixture(params=["TMG", "STD"])
def mode(request, connected):
    connected._masterEventMode = request.param
    return request.param


def test_fresh_port_gives_new_empty_contents(connected):
    first, second = connected.getDataStorage(3), connected.getDataStorage(3)
    assert first == second == (0, 0, 0, [], {}, 0)
    assert first[3] is not second[3] and first[4] is not second[4]


def test_set_content_is_handed_out_as_the_same_objects(connected):
    indexList, data = [(16, 0)], {16: {0: b"\x01"}}
    assert connected.setDataStorage(2, 1, 2, 3, indexList, data, None) is None
    content = connected.getDataStorage(2)
    assert content == (1, 2, 3, [(16, 0)], {16: {0: b"\x01"}}, None)
    assert content[3] is indexList and content[4] is data
    assert event_codes(connected, 2) == []


def test_invalid_content_turns_any_command_into_an_upload(connected, ds_device, mode, Cfg, Cmd):
    device = ds_device(connected, 1)
    configure(connected, 1, Cfg.UPLOAD_DOWNLOAD)
    connected.dataStorageCommand(1, Cmd.CLEAR)
    assert connected.getDataStorage(1) == UPLOADED
    connected.dataStorageCommand(1, Cmd.CLEAR)
    assert connected._dataStorage[1] is None
    assert event_codes(connected, 1) == ([51, 40] if mode == "TMG" else [0xFF27])
    assert device.journal == [("readDevice",)]


@pytest.mark.parametrize(
    "cfg, stored, cmd, checksum, after, tmg, std, writes",
    [
        ("ENABLED", None, "DOWNLOAD", 7, None, [], [], False),
        ("ENABLED", None, "CLEAR", 7, None, [40], [], False),
        ("ENABLED", None, "UPLOAD", 7, UPLOADED, [51], [0xFF27], False),
        ("DISABLED", UPLOADED, "CLEAR", 7, None, [40], [], False),
        ("DISABLED", UPLOADED, "UPLOAD", 7, UPLOADED, [], [], False),
        ("DISABLED", UPLOADED, "DOWNLOAD", 8, UPLOADED, [], [], False),
        ("ENABLED", UPLOADED, "DOWNLOAD", 7, UPLOADED, [40], [], False),
        ("UPLOAD_DOWNLOAD", UPLOADED, "DOWNLOAD", 8, UPLOADED, [50], [], True),
        ("ENABLED", UPLOADED, 99, 8, UPLOADED, [], [], False),
    ],
)
def test_command_effects_and_events(connected, ds_device, mode, Cfg, Cmd, cfg, stored, cmd, checksum, after, tmg,
                                    std, writes):
    device = ds_device(connected, 1, checksum)
    configure(connected, 1, getattr(Cfg, cfg))
    connected._dataStorage[1] = stored
    connected.dataStorageCommand(1, getattr(Cmd, cmd) if isinstance(cmd, str) else cmd, "caller front")
    assert connected._dataStorage[1] == after
    assert event_codes(connected, 1) == (tmg if mode == "TMG" else std)
    written = [entry for entry in device.journal if entry[0] == "writeDevice"]
    assert bool(written) is writes
    if writes:
        generated = ("_genDs", {16: {0: b"\x05"}}, "caller front", [(16, 0)], 7, 1, 2, 1, None, "ds0")
        assert device.journal == [generated, ("writeDevice", ("generated",) + generated[1:])]


def test_event_of_a_command_is_a_single_shot_notification_from_the_master(zm, connected, ds_device, Cfg, Cmd):
    ds_device(connected, 1)
    configure(connected, 1, Cfg.ENABLED)
    connected.dataStorageCommand(1, Cmd.UPLOAD)
    (drvev,) = connected.events[1]
    assert drvev[1:4] == (zm.Zentrope.EventType.NOTIFICATION, zm.Zentrope.EventMode.SINGLE_SHOT,
                          zm.Zentrope.EventSource.MASTER)


@pytest.mark.parametrize("cmd", ["CLEAR", "UPLOAD", "DOWNLOAD"])
def test_port_without_device_raises_no_event(connected, mode, Cfg, Cmd, cmd):
    configure(connected, 4, Cfg.ENABLED)
    connected._dataStorage[4] = UPLOADED
    connected.dataStorageCommand(4, getattr(Cmd, cmd))
    assert connected._dataStorage[4] == (None if cmd == "CLEAR" else UPLOADED)
    assert event_codes(connected, 4) == []


def test_failing_device_read_keeps_the_entry_and_raises_no_event(connected, ds_device, Cfg, Cmd):
    device = ds_device(connected, 1)
    configure(connected, 1, Cfg.ENABLED)
    connected._dataStorage[1] = UPLOADED

    def broken():
        raise OSError("device busy")

    device.dataStorage.readDevice = broken
    with pytest.raises(OSError, match="device busy"):
        connected.dataStorageCommand(1, Cmd.UPLOAD)
    assert connected._dataStorage[1] == UPLOADED and event_codes(connected, 1) == []


def test_malformed_entry_fails_a_download(connected, ds_device, Cfg, Cmd):
    ds_device(connected, 1, checksum=8)
    configure(connected, 1, Cfg.ENABLED)
    connected._dataStorage[1] = (1, 2, 7)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        connected.dataStorageCommand(1, Cmd.DOWNLOAD)


@pytest.mark.parametrize("port", [-1, 16])
def test_ports_outside_the_master_are_refused(zm, connected, Cfg, Cmd, port):
    for operation in (lambda: connected.getDataStorage(port),
                      lambda: connected.setDataStorage(port, 1, 2, 3, [], {}, None),
                      lambda: connected.dataStorageCommand(port, Cmd.CLEAR),
                      lambda: connected._isDsInvalid(Cfg.UPLOAD, port)):
        with pytest.raises(zm.Kolbrand.DriverException, match='^Simulation master "sim" has no port %d.$' % port):
            operation()
    assert connected._dataStorage[15] is None


@pytest.mark.parametrize("cfg, stored, expected", [
    ("UPLOAD", None, True), ("DOWNLOAD", None, True), ("UPLOAD_DOWNLOAD", None, True),
    ("UPLOAD", UPLOADED, False), ("ENABLED", None, False), ("DISABLED", None, False),
])
def test_content_is_invalid_only_where_the_port_wants_it(connected, Cfg, cfg, stored, expected):
    connected._dataStorage[2] = stored
    assert connected._isDsInvalid(getattr(Cfg, cfg), 2) is expected

