"""The data-storage queries compute with the interpreter's own int operators."""
import pytest


@pytest.mark.parametrize("value, upload, up_or_down", [
    (2 ** 70 + 1, True, True),
    (2 ** 70 + 2, False, True),
    (2 ** 70, False, False),
    (-1, True, True),
    (-4, False, False),
    (True, True, True),
])
def test_data_storage_queries_on_any_int(zm, value, upload, up_or_down):
    cfg = zm.IoddMasterDriver.DataStorageCfg
    assert cfg.hasUpload(value) is upload
    assert cfg.hasUpOrDownload(value) is up_or_down


@pytest.mark.parametrize("value", ["1", 1.5, None])
def test_data_storage_queries_refuse_non_ints_like_python(zm, value):
    cfg = zm.IoddMasterDriver.DataStorageCfg
    with pytest.raises(TypeError) as native:
        cfg.hasUpload(value)
    with pytest.raises(TypeError) as python:
        (value & 1) > 0
    assert str(native.value) == str(python.value)
