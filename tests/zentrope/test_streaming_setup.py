"""Process-data streaming of the generic master: the sample-time check, the
stream table's headers, the start with its refusals and the clean-up of a
start that fails."""
import threading

import pytest



def stream_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer")]


# --- sample-time check -------------------------------------------------------------

HW = (1, 10, 2550, 0.5)  # scale 1 ms, hardware 10 to 2550 ms, timed from 0.5 ms


@pytest.mark.parametrize(
    "sampleTimeMs, spec, timedSampling, expected",
    [
        (100, HW, None, (100, 1, False)),
        (2550, HW, None, (2550, 1, False)),
        (3000, HW, None, (30000, 0.1, True)),
        (5, HW, None, (50, 0.1, True)),
        (60000, HW, True, (600000, 0.1, True)),
        (100, HW, True, (1000, 0.1, True)),
        (99.99, (0.1, 1, 30000, 0.5), None, (999, 0.1, False)),
        (105, (10, 1, 255, 0.5), None, (10, 10, False)),
    ],
)
def test_sample_time_check_chooses_the_way_and_counts_units(stream_master, sampleTimeMs, spec, timedSampling,
                                                             expected):
    master = stream_master()
    result = master._checkStreamSetup(sampleTimeMs, *spec, timedSampling)
    assert result == expected
    assert type(result[0]) is int


@pytest.mark.parametrize(
    "sampleTimeMs, timedSampling, message",
    [
        (0.2, None, "Too low sample time (min. is 10 ms, hw=True): st-1"),
        (5, False, "Too low sample time (min. is 10 ms, hw=True): st-1"),
        (3000, False, "Too high sample time (max. is 2550 ms, hw=True): st-1"),
        (0.3, True, "Too low sample time (min. is 0.5 ms, hw=False): st-1"),
        (60000.1, True, "Too high sample time (max. is 60000.0 ms, hw=False): st-1"),
    ],
)
def test_sample_time_outside_the_limits_is_refused(zm, stream_master, sampleTimeMs, timedSampling, message):
    master = stream_master()
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master._checkStreamSetup(sampleTimeMs, *HW, timedSampling)
    assert str(info.value) == message


# --- stream table headers ---------------------------------------------------------------


class PdFront:
    """A decoding front object with a given process-data definition."""

    def __init__(self, definition, selection="sel"):
        self.definition = definition
        self.selection = selection
        self.calls = []

    def getProcessDataSelection(self):
        self.calls.append("getProcessDataSelection")
        return self.selection

    def selectProcessData(self):
        self.calls.append("selectProcessData")
        self.selection = "picked"

    def _getProcessDataInfoEx(self, selection, direction):
        self.calls.append(("_getProcessDataInfoEx", selection, direction))
        return self.definition

    def _parseProcessDataIn(self, pd):
        return pd[0]


RECORD = {"type": "RecordT", "record": {"a": {"type": "UIntegerT"}, "b": {"type": "BooleanT"}}}


@pytest.mark.parametrize(
    "front, headers",
    [
        (None, ["time", "PD (hex)"]),
        (PdFront(RECORD), ["time", "a (UIntegerT)", "b (BooleanT)"]),
        (PdFront({"type": "Float32T", "name": "temperature"}), ["time", "temperature (Float32T)"]),
    ],
)
def test_table_headers_name_the_process_data(stream_master, front, headers):
    master = stream_master()
    with master._threadLock:
        master._preparePdStream(None, front, "%H")
    assert master._pdTable.field_names == headers
    assert master._pdTimeFormat == "%H" and master._pdFile is None


def test_empty_selection_is_made_once_then_read_again(stream_master):
    front = PdFront(RECORD, selection=None)
    master = stream_master()
    with master._threadLock:
        master._preparePdStream(None, front, "")
    assert front.calls == ["getProcessDataSelection", "selectProcessData", "getProcessDataSelection",
                           ("_getProcessDataInfoEx", "picked", "in")]


@pytest.mark.parametrize(
    "definition, error",
    [
        ({}, "VelumetException"),
        (None, "VelumetException"),
        ({"type": "RecordT"}, "KeyError"),
        ({"type": "RecordT", "record": None}, "AttributeError"),
        ({"type": "IntegerT"}, "KeyError"),
    ],
)
def test_unusable_definition_builds_no_table(zm, stream_master, tmp_path, definition, error):
    master = stream_master()
    path = tmp_path / "never.tsv"
    with master._threadLock, pytest.raises(Exception) as info:
        master._preparePdStream(str(path), PdFront(definition), "")
    assert type(info.value).__name__ == error
    if error == "VelumetException":
        assert str(info.value) == "No process data in definition available"
    assert master._pdTable is None and not path.exists()


# --- start ------------------------------------------------------------------------


@pytest.mark.parametrize("sampleTimeMs", [0, -5])
def test_non_positive_sample_time_is_refused_before_anything(stream_master, journal, tmp_path, sampleTimeMs):
    master = stream_master()
    path = tmp_path / "s.tsv"
    with pytest.raises(ValueError, match="^Sample time should be > 0$"):
        master.streamProcessDataStart(0, str(path), sampleTimeMs)
    assert master._pdTable is None and not path.exists()
    assert not any(entry[0] in ("disableEventChecking", "startCmd") for entry in journal)


@pytest.mark.parametrize(
    "sampleTimeMs, timedSampling, period, hw",
    [
        (100, True, "0.1", False),
        (100, None, "0.2", True),
        (300, None, "0.2", True),
        (600, None, "0.3", True),
        (1000, None, "0.5", True),
        (600, True, "0.6", False),
    ],
)
def test_start_runs_one_named_timer_with_its_period(sources, stream_master, stream_lines, journal, sampleTimeMs,
                                                    timedSampling, period, hw):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(2, None, sampleTimeMs, timedSampling)
    try:
        assert stream_threads() == ["StreamTimer (Fam: st-1 port 2)"]
        assert master._pdTimer.interval == float(period)
        assert master._pdTimedReading is (not hw)
        assert master._pdPort == 2 and master._pdMaxNum == 0
        assert ("INFO", "Starting PD stream timer: st-1 (period %ss, sampleTime %sms, hw=%s)"
                % (period, master._pdSampleTimeMs, hw)) in stream_lines
        assert journal[-2:] == [("disableEventChecking",), ("startCmd", 2, sampleTimeMs, timedSampling)]
    finally:
        master.streamProcessDataStop()
    assert stream_threads() == []


def test_granted_sample_time_other_than_requested_is_logged(stream_master, stream_lines, fixed_now):
    master = stream_master()
    master.startAnswer = (0, 110)
    master.streamProcessDataStart(0, None, 100)
    try:
        assert ("WARNING", "Stream process data sample time set to 110 ms (requested: 100 ms)") in stream_lines
        assert master._pdSampleTimeMs == 110
        assert master._pdDelta.total_seconds() == 0.11
        assert master._pdStartTime == fixed_now.times[0] + master._pdDelta
    finally:
        master.streamProcessDataStop()


def test_short_timed_sample_time_gives_a_short_period(sources, stream_master, stream_lines):
    master = stream_master()
    master.source = sources.never
    master.startAnswer = (-1, 5.0)
    master.streamProcessDataStart(0, None, 5)
    try:
        assert master._pdTimer.interval == 0.005
        assert ("INFO", "Starting PD stream timer: st-1 (period 0.005s, sampleTime 5.0ms, hw=False)") in stream_lines
    finally:
        master.streamProcessDataStop()


def test_second_start_leaves_the_running_stream_alone(sources, zm, stream_master, journal, tmp_path):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(1, str(tmp_path / "a.tsv"), 100, True)
    table, file, timer = master._pdTable, master._pdFile, master._pdTimer
    del journal[:]
    for port in (1, 2):
        with pytest.raises(zm.Kolbrand.VelumetException, match="^Process data streaming already running$"):
            master.streamProcessDataStart(port, str(tmp_path / "b.tsv"), 100)
    assert (master._pdTable, master._pdFile, master._pdTimer) == (table, file, timer)
    assert not file.closed and not (tmp_path / "b.tsv").exists()
    assert journal == []
    master.streamProcessDataStop()


def refuse_code(master):
    master.startAnswer = (26, 0)


def raise_in_command(master):
    master.startAnswer = RuntimeError("link down")


def bad_granted_time(master):
    master.startAnswer = (0, "fast")  # no time span can be made of it


@pytest.mark.parametrize(
    "arrange, message, stopped",
    [
        (refuse_code, "Failed to start process data stream: code 0x1A", False),
        (raise_in_command, "link down", False),
        (bad_granted_time, "unsupported type", True),
    ],
)
def test_failed_start_closes_its_file_and_resumes_event_checking(stream_master, journal, tmp_path, arrange, message,
                                                                 stopped):
    master = stream_master()
    arrange(master)
    path = tmp_path / "s.tsv"
    with pytest.raises(Exception, match=message):
        master.streamProcessDataStart(0, str(path), 100)
    assert master._pdFile is None and master._pdWriter is None and master._pdTimer is None
    # closed, so the header row has reached the disk
    assert path.read_bytes() == b"time\tPD (hex)\r\n"
    assert master._pdTable.field_names == ["time", "PD (hex)"]
    assert journal[-1] == ("enableEventChecking",)
    # a master that had started streaming is told to stop again
    assert (("stopCmd",) in journal) is stopped
    assert master.isStreamingActive() is None and stream_threads() == []


def test_too_low_sample_time_of_the_family_fails_the_start(zm, stream_master, journal):
    master = stream_master()
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Too low sample time \(min. is 10 ms, hw=True\): st-1$"):
        master.streamProcessDataStart(0, None, 5, False)
    assert journal[-1] == ("enableEventChecking",) and master._pdTimer is None


def test_file_that_cannot_be_opened_fails_before_event_checking(stream_master, journal, tmp_path):
    master = stream_master()
    with pytest.raises(FileNotFoundError):
        master.streamProcessDataStart(0, str(tmp_path / "missing" / "s.tsv"), 100)
    assert master._pdTable is not None and master._pdFile is None
    assert ("disableEventChecking",) not in journal


@pytest.mark.parametrize("port, expected", [(None, True), (2, True), (1, False)])
def test_streaming_is_active_for_the_streamed_port(sources, stream_master, port, expected):
    master = stream_master()
    assert master.isStreamingActive() is None and master.isStreamingActive(2) is None
    master.source = sources.never
    master.streamProcessDataStart(2, None, 100, True)
    try:
        assert master.isStreamingActive(port) is expected
    finally:
        master.streamProcessDataStop()
    assert master.isStreamingActive(port) is None
