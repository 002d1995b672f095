"""Process-data streaming of the generic master: samples into the table and
the PD stream file, the stream timer's tick, and the stop with its waits and
failure paths."""
import csv
import datetime
import threading

import pytest

from peers.lock_double import LockDouble
from peers.races import LateStreamTick, outcomeOnAnotherThread


T0 = datetime.datetime(2024, 5, 17, 9, 41, 5, 250000)


def stream_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith("StreamTimer")]


def file_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, dialect="excel-tab"))


# --- stop by count and by duration ------------------------------------------------


@pytest.mark.parametrize("limits, rows", [({"maxNumber": 5}, 5), ({"maxDurationSecs": 0.05}, 5),
                                          ({"maxNumber": 3, "maxDurationSecs": 1}, 3)])
def test_short_timed_stream_stops_at_its_count_and_the_file_agrees(sources, stream_master, stream_lines, tmp_path,
                                                                   limits, rows):
    master = stream_master()
    master.source = sources.counting(first=2)
    path = tmp_path / "s.tsv"
    master.streamProcessDataStart(1, str(path), 10, True, format="%H:%M:%S.%f")
    table = master.streamProcessDataStop(**limits)
    assert stream_threads() == [] and master.isStreamingActive() is None
    assert table is master._pdTable and table.count == rows
    assert [row[1] for row in table.rows] == [bytes([k]) for k in range(1, rows + 1)]
    stamps = [row[0] for row in table.rows]
    assert stamps == sorted(stamps)
    assert file_rows(path) == [["time", "PD (hex)"]] + [
        [row[0].strftime("%H:%M:%S.%f"), "%02X" % row[1][0]] for row in table.rows]
    assert ("INFO", "Stopped PD stream timer: st-1 (read %d values)" % rows) in stream_lines
    assert master._pdFile is None and master._pdWriter is None and master._pdIodd is None


def test_stop_without_limits_stops_at_once(sources, stream_master, journal):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 100, True)
    table = master.streamProcessDataStop()
    assert table.count == 0 and master._pdTimer is None
    assert journal[-1] == ("enableEventChecking",) and ("stopCmd",) not in journal


def test_stop_without_a_stream_is_refused(zm, stream_master, journal):
    master = stream_master()
    with pytest.raises(zm.Kolbrand.VelumetException,
                       match=r"^Process data streaming not started\. Please start first\.$"):
        master.streamProcessDataStop(maxNumber=3)
    assert ("enableEventChecking",) not in journal


@pytest.mark.parametrize(
    "maxNumber, maxDurationSecs, expected",
    [(0, 2, 20), (5, 2, 5), (50, 2, 20), (0, 0.01, 1), (7, 0, 7)],
)
def test_limits_give_the_number_of_samples_to_keep(sources, stream_master, maxNumber, maxDurationSecs, expected):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 100, True)
    for k in range(100):
        master._pdTable.add_row([T0, bytes([k])])
    table = master.streamProcessDataStop(maxNumber=maxNumber, maxDurationSecs=maxDurationSecs)
    # rows stored before the stop stay, even beyond the limit
    assert table.count == 100 and master._pdMaxNum == expected


# --- hardware streaming ---------------------------------------------------------------


def test_hardware_samples_are_stamped_one_sample_time_apart(stream_master, journal, fixed_now, tmp_path):
    master = stream_master()
    path = tmp_path / "hw.tsv"
    fixed_now.times = [T0]
    master.streamProcessDataStart(3, str(path), 2550, format="%S.%f")
    master.buffer.extend([b"\x01\xa0\xff", b"\x12\x34", b"\x00"])
    table = master.streamProcessDataStop()
    step = datetime.timedelta(milliseconds=2550)
    assert [row[0] for row in table.rows] == [T0 + step, T0 + 2 * step, T0 + 3 * step]
    assert path.read_bytes() == (b"time\tPD (hex)\r\n" b"07.800000\t01 A0 FF\r\n" b"10.350000\t12 34\r\n"
                                 b"12.900000\t00\r\n")
    assert journal[-2:] == [("stopCmd",), ("enableEventChecking",)]


def test_samples_beyond_the_keep_limit_are_taken_and_dropped(stream_master, stream_lines, tmp_path):
    master = stream_master()
    path = tmp_path / "hw.tsv"
    master.streamProcessDataStart(0, str(path), 2550)
    master._pdMaxNum = 5  # as a stop sets it
    master.buffer.extend(bytes([k]) for k in range(1, 9))
    with master._threadLock:
        master._stopPdStreamTimer()
    table = master._pdTable
    assert [row[1] for row in table.rows] == [bytes([k]) for k in range(1, 6)]
    assert not master.buffer
    assert len(file_rows(path)) == 6
    assert ("INFO", "Stopped PD stream timer: st-1 (read 5 values)") in stream_lines


def test_read_without_data_stores_nothing_and_moves_the_start_time(stream_master, fixed_now):
    master = stream_master()
    fixed_now.times = [T0, T0 + datetime.timedelta(seconds=7)]
    master.streamProcessDataStart(0, None, 2550)
    with master._threadLock:
        assert master.readStreamProcessData() == 0
    assert master._pdStartTime == T0 + datetime.timedelta(seconds=7)
    master.streamProcessDataStop()


# --- decoding front object, file format ----------------------------------------------------


class Decoder:
    def __init__(self, definition, decode):
        self.definition, self.decode = definition, decode

    def getProcessDataSelection(self):
        return "sel"

    def _getProcessDataInfoEx(self, selection, direction):
        return self.definition

    def _parseProcessDataIn(self, pd):
        return self.decode(pd)


RECORD = {"type": "RecordT", "record": {"Temperature": {"type": "IntegerT"}, "Note": {"type": "StringT"}}}


@pytest.mark.parametrize(
    "definition, decode, cells, line",
    [
        (RECORD, lambda pd: {"Temperature": -3, "Note": "a\tb"}, [-3, "a\tb"], b'\t-3\t"a\tb"\r\n'),
        (RECORD, lambda pd: {"Temperature": None, "Note": 'say "hi"'}, [None, 'say "hi"'], b'\t\t"say ""hi"""\r\n'),
        ({"type": "BooleanT", "name": "Switch"}, lambda pd: True, [True], b"\tTrue\r\n"),
        ({"type": "StringT", "name": "Text"}, lambda pd: "line\r\nbreak", ["line\r\nbreak"], b'\t"line\r\nbreak"\r\n'),
    ],
)
def test_decoded_samples_fill_cells_and_fields(stream_master, tmp_path, definition, decode, cells, line):
    master = stream_master()
    path = tmp_path / "d.tsv"
    master.streamProcessDataStart(0, str(path), 2550, iodd=Decoder(definition, decode))
    master.buffer.append(b"\x01")
    table = master.streamProcessDataStop()
    assert table.rows[0][1:] == cells
    header, record = path.read_bytes().split(b"\r\n", 1)
    assert record == line  # default format: an empty time field
    assert header.split(b"\t")[0] == b"time"


def test_stand_in_front_decodes_its_record(stream_master, stream_front):
    master = stream_master()
    master.streamProcessDataStart(0, None, 2550, iodd=stream_front)
    master.buffer.append(bytes([0xFF, 0xFE, 0x01]))
    table = master.streamProcessDataStop()
    assert table.field_names == ["time", "Temperature (IntegerT)", "Valid (BooleanT)"]
    assert table.rows[0][1:] == [-2, True]


def test_appending_writes_no_second_header(stream_master, tmp_path):
    master = stream_master()
    path = tmp_path / "a.tsv"
    for sample in (b"\x01", b"\x02"):
        master.streamProcessDataStart(0, str(path), 2550, append=path.exists())
        master.buffer.append(sample)
        master.streamProcessDataStop()
    assert path.read_bytes() == b"time\tPD (hex)\r\n\t01\r\n\t02\r\n"


def test_new_stream_without_file_writes_nothing_to_the_last_one(stream_master, tmp_path):
    master = stream_master()
    path = tmp_path / "a.tsv"
    master.streamProcessDataStart(0, str(path), 2550)
    master.buffer.append(b"\x01")
    master.streamProcessDataStop()
    master.streamProcessDataStart(0, None, 2550)
    master.buffer.append(b"\x02")
    assert master.streamProcessDataStop().count == 1
    assert path.read_bytes() == b"time\tPD (hex)\r\n\t01\r\n"


# --- the tick --------------------------------------------------------------------------


@pytest.mark.parametrize("level, traced", [(3, False), (9, True)])
def test_failing_read_is_logged_and_the_stream_goes_on(sources, stream_master, stream_front, stream_lines, level,
                                                       traced):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 2550, True)
    try:
        stream_front._logger._logLevel = level
        master._pdStreamTimerCallback()
        master.source = sources.counting()
        master._pdStreamTimerCallback()
    finally:
        stream_front._logger._logLevel = 3
        table = master.streamProcessDataStop()
    errors = [text for head, text in stream_lines if head == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("PD stream callback error: no sample")
    assert ("Traceback (most recent call last):" in errors[0]) is traced
    assert table.count == 1


def test_tick_logs_what_it_collected_at_periodic_level(stream_master, stream_front, stream_lines):
    master = stream_master()
    master.streamProcessDataStart(0, None, 2550)
    master.buffer.extend([b"\x01", b"\x02"])
    stream_front._logger._logLevel = 10
    try:
        master._pdStreamTimerCallback()
    finally:
        stream_front._logger._logLevel = 3
        master.streamProcessDataStop()
    assert ("DEBUG", "PD stream callback triggered: st-1 (2 processed)") in stream_lines


def test_a_tick_and_the_final_read_take_a_bounded_share_of_a_flood(stream_master, stream_lines):
    # Far more samples than a master sends at its sample time (2550 ms, the
    # timer at 1.275 s): a tick takes 16 and leaves the rest for the next
    # ones, so the link is free in between; the stop's final read keeps 16
    # ticks' worth and reads past the rest to the stop's confirmation (here:
    # the end of what the master sent), so no sample is left for the next
    # stream's start to take for its reply.
    master = stream_master()
    master.streamProcessDataStart(0, None, 2550)
    master.buffer.extend(bytes([k % 256]) for k in range(1000))
    with master._threadLock:
        assert master.readStreamProcessData() == 16
        assert master.readStreamProcessData() == 16
    assert len(master.buffer) == 1000 - 32
    table = master.streamProcessDataStop()
    assert table.count == 32 + 16 * 16
    assert len(master.buffer) == 0
    assert ("WARNING", "PD stream of st-1 still sending after its stop: 712 samples beyond the last read's 256 "
                       "dropped") in stream_lines


def test_tick_that_cannot_get_the_lock_logs_and_reads_nothing(stream_master, stream_lines):
    master = stream_master()
    master.streamProcessDataStart(0, None, 2550)
    master.buffer.append(b"\x01")
    holding, release = threading.Event(), threading.Event()

    def hold():
        with master._commThreadLock:
            holding.set()
            release.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert holding.wait(10)
        master._pdStreamTimerCallback()  # waits its second for the lock
    finally:
        release.set()
        holder.join(10)
    assert ("ERROR", "PD stream callback error: Failed to get lock") in stream_lines
    assert len(master.buffer) == 1
    master.streamProcessDataStop()


def test_tick_after_the_stop_adds_nothing(stream_master, stream_lines):
    master = stream_master()
    master.streamProcessDataStart(0, None, 100, True)
    table = master.streamProcessDataStop()
    rows, lines = table.count, len(stream_lines)
    master._pdStreamTimerCallback()
    assert table.count == rows and len(stream_lines) == lines


# --- waits of the stop ------------------------------------------------------------------


def test_stop_without_any_sample_raises_and_stops_the_stream(sources, zm, stream_master, journal, fake_clock):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 10, True)
    with pytest.raises(zm.Kolbrand.VelumetException, match="^No stream data found$"):
        master.streamProcessDataStop(maxNumber=3)
    assert master.isStreamingActive() is None and stream_threads() == []
    assert journal[-1] == ("enableEventChecking",)
    assert 0.25 <= fake_clock.now < 0.3


def test_first_sample_wait_allows_for_a_long_sample_time(sources, stream_master, fake_clock):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 500, True)
    # the first sample of a 500 ms stream comes after the short wait has passed
    fake_clock.at(0.6, lambda: master._pdTable.add_row([T0, b"\x01"]))
    table = master.streamProcessDataStop(maxNumber=1)
    assert table.count == 1
    assert fake_clock.sleeps[0] == 0.2


# A stop whose first wait ends with the table empty while the tick runs late
# reads what has come itself, as that tick would: every sample waiting on a
# hardware stream, one sample of timed reading. What it stores is stored
# before the stop's keep limit, as the tick's would have been.
@pytest.mark.parametrize("timed, sent, maxNumber, rows", [
    (False, [b"\x01", b"\x02", b"\x03"], 3, [b"\x01", b"\x02", b"\x03"]),
    (False, [b"\x01", b"\x02", b"\x03", b"\x04"], 2, [b"\x01", b"\x02", b"\x03", b"\x04"]),
    (True, [], 1, [b"\x01"]),
], ids=["hardware", "hardware-beyond-the-limit", "timed"])
def test_stop_reads_what_came_before_a_late_tick(stream_master, journal, fake_clock, timed, sent, maxNumber, rows):
    master = stream_master()
    with LateStreamTick(master):
        master.streamProcessDataStart(0, None, 100, timed)
        master.buffer.extend(sent)
        table = master.streamProcessDataStop(maxNumber=maxNumber)
    assert [row[1] for row in table.rows] == rows
    assert master.isStreamingActive() is None and stream_threads() == []
    assert journal[-1] == ("enableEventChecking",)


class Link(LockDouble):
    """A master's link lock (`_commThreadLock`) of the test's own, apart from
    its `_threadLock`. `busy`: a holder elsewhere keeps it past any bounded
    wait (a try, or a wait with a time-out, fails; a take without a bound
    has it: the holder has gone by then). `before(action)`: the next take by
    this thread runs `action()` first."""

    def __init__(self, busy=False):
        self._lock = threading.Lock()
        self.busy = busy
        self._before = None

    def before(self, action):
        self._before = (threading.current_thread(), action)

    def acquire(self, blocking=True, timeout=-1):
        if self._before is not None and self._before[0] is threading.current_thread():
            action, self._before = self._before[1], None
            action()
        if self.busy and (not blocking or timeout >= 0):
            return False
        return self._lock.acquire(blocking, timeout)


def test_stop_that_cannot_have_the_link_within_the_ticks_bound_finds_no_stream_data(zm, stream_master, journal,
                                                                                     fake_clock):
    master = stream_master()
    vars(master)["_commThreadLock"] = Link(busy=True)
    with LateStreamTick(master):
        master.streamProcessDataStart(0, None, 100)
        master.buffer.append(b"\x01")
        with pytest.raises(zm.Kolbrand.VelumetException, match="^No stream data found$"):
            master.streamProcessDataStop(maxNumber=3)
    assert master._pdTimer is None and journal[-2:] == [("stopCmd",), ("enableEventChecking",)]


# Once another thread has ended the stream, the stop's own read reads
# nothing: what the master has after that end (a sample sent after the stop's
# confirmation, the next sample of timed reading) is no sample of the ended
# stream, and the table the other stop returned gains no row afterwards.
@pytest.mark.parametrize("timed, sentAfterTheEnd", [
    (False, []),
    (False, [b"\x09"]),
    (True, []),
], ids=["hardware-nothing-after-the-end", "hardware-sample-after-the-end", "timed"])
def test_stream_ended_by_another_thread_before_the_stops_own_read_gives_its_table(stream_master, journal, fake_clock,
                                                                                   timed, sentAfterTheEnd):
    master = stream_master()
    link = vars(master)["_commThreadLock"] = Link()
    ended = []

    def endElsewhere():
        # The stop's own read takes the link alone; its end takes it under
        # `_threadLock`.
        if not master._threadLock.locked():
            ended.append(outcomeOnAnotherThread(master.streamProcessDataStop))
            master.buffer.extend(sentAfterTheEnd)

    with LateStreamTick(master):
        master.streamProcessDataStart(0, None, 100, timed)
        link.before(endElsewhere)
        table = master.streamProcessDataStop(maxNumber=3)
    (other,) = ended
    assert other.error is None and other.value is table and table.count == 0
    # Left to the master: neither stop read it.
    assert list(master.buffer) == sentAfterTheEnd and master.source.given == 0
    # Stopped once.
    assert journal.count(("stopCmd",)) == (0 if timed else 1) and journal.count(("enableEventChecking",)) == 1
    assert journal[-1] == ("enableEventChecking",)


# An error of the stop's own read is not lost, nor a success: with the table
# still empty the answer is the refusal, the error its context; an error
# after a stored sample is the answer itself; an interrupt stays the answer.
@pytest.mark.parametrize("sent, refused, rows", [
    ([ValueError("broken frame")], True, 0),
    ([b"\x01", ValueError("broken frame")], False, 1),
    ([KeyboardInterrupt()], False, 0),
], ids=["broken-frame-alone", "broken-frame-after-a-sample", "interrupt"])
def test_error_of_the_stops_own_read_is_its_answer(zm, stream_master, journal, fake_clock, sent, refused, rows):
    master = stream_master()
    with LateStreamTick(master):
        master.streamProcessDataStart(0, None, 100)
        master.buffer.extend(sent)
        with pytest.raises(BaseException) as info:
            master.streamProcessDataStop(maxNumber=3)
    if refused:
        assert type(info.value) is zm.Kolbrand.VelumetException and info.value.args == ("No stream data found",)
        assert info.value.__context__ is sent[-1]
    else:
        assert info.value is sent[-1]
    assert master._pdTable.count == rows
    assert master._pdTimer is None and stream_threads() == []
    assert journal[-2:] == [("stopCmd",), ("enableEventChecking",)]


def test_decoder_asking_for_the_stop_during_the_stops_own_read_ends_the_stream_at_its_sample(stream_master, journal,
                                                                                              fake_clock):
    master = stream_master()
    answers = []

    def decode(pd):
        if pd == b"\x02":
            answers.append(master.streamProcessDataStop())
        return pd[0]

    with LateStreamTick(master):
        master.streamProcessDataStart(0, None, 100, iodd=Decoder({"type": "UIntegerT", "name": "v"}, decode))
        master.buffer.extend([b"\x01", b"\x02", b"\x03", b"\x04"])
        table = master.streamProcessDataStop(maxNumber=5)
    (answer,) = answers
    assert answer is table and [row[1] for row in table.rows] == [1, 2]
    # The rest was taken from the master and dropped; nothing of the request
    # is left for a later stream's tick.
    assert not master.buffer and master._pdStopAsked is None
    assert master._pdTimer is None and stream_threads() == []
    assert journal.count(("stopCmd",)) == 1 and journal[-1] == ("enableEventChecking",)


def test_stop_gives_up_on_a_stalled_stream(sources, zm, stream_master, journal, fake_clock):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 10, True)
    master._pdTable.add_row([T0, b"\x01"])
    with pytest.raises(zm.Kolbrand.VelumetException,
                       match="^Process data stream stalled: 1 of 5 samples recorded$"):
        master.streamProcessDataStop(maxNumber=5)
    assert 2.0 <= fake_clock.now < 2.1
    assert master._pdTimer is None and journal[-1] == ("enableEventChecking",)
    assert master._pdMaxNum == 5


def test_interrupted_stop_still_stops_the_stream(stream_master, journal, fake_clock):
    master = stream_master()
    master.streamProcessDataStart(0, None, 2550)

    def interrupt():
        raise KeyboardInterrupt

    fake_clock.at(0.1, interrupt)
    with pytest.raises(KeyboardInterrupt):
        master.streamProcessDataStop(maxNumber=5)
    assert master._pdTimer is None and stream_threads() == []
    assert journal[-2:] == [("stopCmd",), ("enableEventChecking",)]


# --- failures of the stop's own steps ------------------------------------------------------


def test_failing_stop_command_still_stops_timer_and_file(zm, stream_master, journal, tmp_path):
    master = stream_master()
    path = tmp_path / "s.tsv"
    master.streamProcessDataStart(0, str(path), 2550)
    master.buffer.append(b"\x01")
    master.stopError = zm.Kolbrand.CommunicationFailedError()
    with pytest.raises(zm.Kolbrand.CommunicationFailedError):
        master.streamProcessDataStop()
    assert master._pdTimer is None and master._pdFile is None and stream_threads() == []
    assert journal[-2:] == [("stopCmd",), ("enableEventChecking",)]
    # no end of stream comes from a master that refused the stop: no drain
    assert list(master.buffer) == [b"\x01"]
    assert path.read_bytes() == b"time\tPD (hex)\r\n"


def test_failing_drain_clears_the_stream_and_resumes_event_checking(sources, stream_master, stream_lines, journal,
                                                                   tmp_path):
    master = stream_master()
    master.streamProcessDataStart(0, str(tmp_path / "s.tsv"), 2550)
    master.buffer.extend([b"\x01", sources.NoSample("broken frame")])
    with pytest.raises(sources.NoSample, match="broken frame"):
        master.streamProcessDataStop()
    assert master._pdTimer is None and master._pdFile is None and master._pdIodd is None
    assert journal[-1] == ("enableEventChecking",)
    assert not any(text.startswith("Stopped PD stream timer") for _, text in stream_lines)
    assert master._pdTable.count == 1


def test_error_of_the_wait_keeps_the_error_of_the_stop_as_its_successor(sources, zm, stream_master, fake_clock):
    master = stream_master()
    master.source = sources.never
    master.streamProcessDataStart(0, None, 20)
    master.stopError = RuntimeError("no answer")
    with pytest.raises(RuntimeError, match="no answer") as info:
        master.streamProcessDataStop(maxNumber=2)
    assert str(info.value.__context__) == "No stream data found"


def test_timer_stop_needs_the_lock(zm, stream_master, stream_lines):
    master = stream_master()
    with pytest.raises(zm.Kolbrand.DriverException, match="^Application error"):
        master._stopPdStreamTimer()
    with master._threadLock:
        master._stopPdStreamTimer()
    assert stream_lines == []


def test_disconnect_stops_a_running_stream(stream_master, stream_lines):
    master = stream_master()
    master.streamProcessDataStart(1, None, 100, True)
    master.disconnect()
    assert master.isStreamingActive() is None and stream_threads() == []
    assert ("WARNING", "st-1: Disconnecting while streaming active. Stopping it.") in stream_lines


def test_stream_without_a_front_object_runs_and_stops(sources, zm, stream_master, monkeypatch):
    master = stream_master()
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", None)
    master.source = sources.counting(first=1)
    master.streamProcessDataStart(1, None, 10, True)
    assert master.streamProcessDataStop(maxNumber=2).count == 2


def test_decoder_that_calls_back_into_its_master_gets_an_error_not_a_hang(stream_master, stream_lines):
    master = stream_master()

    def decode(pd):
        master.getEventCollection()  # takes the master's lock, which the tick holds
        return pd[0]

    master.streamProcessDataStart(0, None, 2550, iodd=Decoder({"type": "UIntegerT", "name": "v"}, decode))
    master.buffer.append(b"\x01")
    master._pdStreamTimerCallback()
    table = master.streamProcessDataStop()
    assert ("ERROR", "PD stream callback error: IoddMasterDriver.getEventCollection() cannot be called from a stream's "
                     "sample decoder: the driver holds its lock there and the call would wait for it. Call it from "
                     "another thread.") in stream_lines
    assert table.count == 0
