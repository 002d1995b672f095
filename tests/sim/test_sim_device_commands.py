"""System commands, block parameterisation with its write check, and the
data-storage commands of a simulated device."""
import pytest


@pytest.fixture
def IOL(zm):
    return zm.Kolbrand.IOLinkException


@pytest.fixture
def State(zm):
    return zm.SimCore.ParamState


def download(device, values, end=b"\x04"):
    device.write(2, 0, b"\x03")
    for index, data in values.items():
        device.write(index, 0, data)
    device.write(2, 0, end)


def test_block_download_without_check_commits(device, State):
    download(device, {0x42: b"\x00\x3c", 0x46: b"\x05"})
    assert (device.data[0x42], device.data[0x46]) == (b"\x00\x3c", b"\x05")
    assert device._blockWriteData == {} and device._blockparamState == State.INACTIVE


def test_rejecting_check_drops_and_sees_the_pending_values(zm, device, State):
    seen = []

    def check(reader):
        seen.append((type(reader).__name__, reader.read(0x42), device._blockparamState))
        return False
    device.setBlockParamWriteCheckDataCallback(check)
    download(device, {0x42: b"\x00\x3c"})
    assert 0x42 not in device.data and device._blockWriteData == {}
    assert seen == [("SimData", 60, State.INACTIVE)]


def test_a_check_that_raises_leaves_no_rejected_data_pending(device):
    def check(reader):
        raise RuntimeError("check failed")
    device.setBlockParamWriteCheckDataCallback(check)
    device.data[0x40] = b"\x11\x22"
    device.write(2, 0, b"\x03")
    device.write(0x40, 1, b"\x99")
    with pytest.raises(RuntimeError, match="check failed"):
        device.write(2, 0, b"\x04")
    assert device._blockWriteData == {}
    # A later item write merges from memory, not from the rejected block.
    device.write(0x40, 3, b"\x01", False)
    assert device.data[0x40] == b"\x11\x21"


@pytest.mark.parametrize("command", [b"\x02", b"\x04", b"\x06"])
def test_end_and_break_need_an_active_block(IOL, device, State, command):
    device.data[0x42] = b"\x00\x01"
    with pytest.raises(IOL, match="^Function temporarily unavailable$"):
        device.write(2, 0, command)
    assert device._blockparamState == State.INACTIVE and device.data[0x42] == b"\x00\x01"


def test_download_store_without_start_still_asks_for_an_upload(device, State, monkeypatch):
    asked = []
    monkeypatch.setattr(device, "_uploadRequest", lambda: asked.append(1))
    device.write(2, 0, b"\x05")
    assert asked == [1] and device._blockparamState == State.INACTIVE


def test_second_start_drops_what_the_first_collected(device):
    device.write(2, 0, b"\x03")
    device.write(0x42, 0, b"\x00\x01")
    device.write(2, 0, b"\x03")
    assert device._blockWriteData == {}


def test_upload_start_then_download_end_commits_the_empty_block(device, State):
    device.write(2, 0, b"\x01")
    assert device._blockparamState == State.UPLOAD
    device.write(2, 0, b"\x04")
    assert device._blockparamState == State.INACTIVE


def test_listed_commands_outside_the_table_do_nothing(device):
    before = dict(device.data)
    device.write(2, 0, b"\x82")
    before[2] = b"\x82"
    assert device.data == before


def test_unlisted_command_is_not_available_even_reset(IOL, device, core, monkeypatch):
    monkeypatch.setattr(device.iodd, "_getValues", lambda index, sub=0: [0x81])
    with pytest.raises(IOL, match="Function not available"):
        device._execSysCmd(0x80)


@pytest.mark.parametrize("commands, final", [
    ([1], "UPLOAD"), ([3], "DOWNLOAD"), ([3, 2], "INACTIVE"), ([1, 4], "INACTIVE"), ([1, 5], "INACTIVE"),
])
def test_ds_commands(device, State, commands, final):
    for cmd in commands:
        device.write(3, 1, bytes([cmd]))
    assert device._dsState == State[final]


@pytest.mark.parametrize("cmd, text", [(2, "Function temporarily unavailable"), (9, "Function not available")])
def test_ds_command_refusals(IOL, device, State, cmd, text):
    with pytest.raises(IOL, match=text):
        device._execDsCmd(cmd)
    assert device._dsState == State.INACTIVE


def test_upload_request_follows_the_port_configuration(zm, device, connected, monkeypatch):
    calls = []
    monkeypatch.setattr(connected, "dataStorageCommand", lambda *args: calls.append(args))
    Cfg = zm.IoddMasterDriver.DataStorageCfg
    connected._cfgDsMode[1] = Cfg.ENABLED
    monkeypatch.setattr(connected, "_isDsInvalid", lambda cfg, port: False)
    device.write(2, 0, b"\x81")
    assert calls == []
    connected._cfgDsMode[1] = Cfg.UPLOAD
    device.write(2, 0, b"\x81")
    assert calls == [(1, zm.IoddMasterDriver.DataStorageCmd.UPLOAD, device.iodd)]


def test_upload_request_of_a_device_without_master_or_unplugged(sim, make_front, device, connected, monkeypatch):
    calls = []
    monkeypatch.setattr(connected, "dataStorageCommand", lambda *args: calls.append(args))
    loose = make_front().createDevice(baseDrv=device.baseDrv)
    assert loose._uploadRequest() is None
    device.disconnect()
    device.unplug()
    connected._cfgDsMode[1] = __import__("tarvix.base._Zentrope", fromlist=["x"]).IoddMasterDriver.DataStorageCfg.UPLOAD
    device._uploadRequest()
    assert calls == []
