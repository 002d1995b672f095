"""A script that ends, or fails, with a simulated master still connected (and
streaming into a file) ends its interpreter: the driver's timers do not hold
it up, and the stream's file is closed complete. Daemon threads of the
script's that are inside the driver's calls as it ends do not stop it
either: the interpreter ends them in the middle of the calls (exit status 0,
nothing reported).

Each script runs in an interpreter of its own; the bound on its run is the
only way to see that it ends at all."""
import csv
import subprocess
import sys
import textwrap

import pytest

from peers import ending

# A process that has not ended by then never will: the driver's timers
# repeat forever.
EXIT_BOUND = 60

PROLOGUE = textwrap.dedent("""
    import sys, time
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin_sim import SimVelumet, temperatureSensor

    front = SimVelumet(temperatureSensor())
    Kolbrand.CommonDriverManager.iodd = front
    simulator = _Zentrope.SimBaseDriver()
    master = simulator.getSimMasterDrivers(simulator.discover()[0].address)
    sensor = front.createDevice(master, 1)
    master.connect()
    assert master._eventTimer is not None and master._eventTimer.is_alive()
""")

STREAM = textwrap.dedent("""
    sensor.connect()
    sensor.setReadProcessData([(215).to_bytes(2, "big"), (223).to_bytes(2, "big")])
    master.streamProcessDataStart(1, sys.argv[1], sampleTimeMs=10, timedSampling=True, iodd=front,
                                  format="%H:%M:%S.%f")
    deadline = time.monotonic() + 30
    while len(master._pdTable.rows) < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(master._pdTable.rows) >= 5
""")

ENDINGS = {
    "ends": "print('done')\n",
    "raises": "raise RuntimeError('the script failed')\n",
    "exits": "sys.exit(3)\n",
}
EXIT_CODES = {"ends": 0, "raises": 1, "exits": 3}


def run_script(body, *args):
    return subprocess.run([sys.executable, "-c", body, *args], capture_output=True, text=True,
                          timeout=EXIT_BOUND)


@pytest.mark.timeout(EXIT_BOUND + 30)
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_interpreter_ends_with_a_master_left_connected(ending):
    done = run_script(PROLOGUE + ENDINGS[ending])
    assert done.returncode == EXIT_CODES[ending], done.stderr
    if ending == "raises":
        assert "RuntimeError: the script failed" in done.stderr
    # Nothing is reported from the exit itself.
    assert "Exception ignored" not in done.stderr
    assert "Fatal Python error" not in done.stderr


@pytest.mark.timeout(3 * EXIT_BOUND + 30)
@pytest.mark.parametrize("ending", ["ends", "raises"])
def test_a_running_stream_file_is_closed_complete_at_exit(tmp_path, ending):
    for attempt in range(3):
        path = tmp_path / ("stream%d.csv" % attempt)
        done = run_script(PROLOGUE + STREAM + ENDINGS[ending], str(path))
        assert done.returncode == EXIT_CODES[ending], done.stderr
        assert "Exception ignored" not in done.stderr
        text = path.read_text(encoding="utf-8")
        assert text.endswith("\n")
        rows = list(csv.reader(text.splitlines(), dialect="excel-tab"))
        assert rows[0] == ["time", "Temperature (IntegerT)"]
        assert len(rows) >= 6
        # Every row whole: a time stamp and one decoded value.
        assert all(len(row) == 2 and len(row[0]) == 15 and row[1] in ("215", "223") for row in rows[1:]), rows


def test_a_script_that_closes_sees_no_change(tmp_path):
    path = tmp_path / "stream.csv"
    body = PROLOGUE + STREAM + textwrap.dedent("""
        table = master.streamProcessDataStop()
        sensor.disconnect()
        master.disconnect(force=True)
        simulator.close()
        print(len(table.rows))
    """)
    done = run_script(body, str(path))
    assert done.returncode == 0, done.stderr
    rows = path.read_text(encoding="utf-8").splitlines()
    assert len(rows) == int(done.stdout.split()[-1]) + 1


def test_a_worker_thread_still_using_its_master_at_the_end_of_main_is_left_alone(tmp_path):
    # The exit ends the driver's timers only once the application's own
    # threads have ended: a worker that stops its stream after the main
    # thread finished gets its whole stream.
    path = tmp_path / "stream.csv"
    body = PROLOGUE + textwrap.dedent("""
        import threading
        sensor.connect()
        sensor.setReadProcessData([(215).to_bytes(2, "big")])
        master.streamProcessDataStart(1, sys.argv[1], sampleTimeMs=10, timedSampling=True, iodd=front)

        def work():
            # Stop once the stream runs: the stop itself waits for the 50
            # rows it keeps (waiting here for 50 would let a 51st in first).
            deadline = time.monotonic() + 30
            while len(master._pdTable.rows) < 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            table = master.streamProcessDataStop(maxNumber=50)
            print("rows", len(table.rows))
            sensor.disconnect()
            master.disconnect(force=True)
            simulator.close()

        threading.Thread(target=work).start()
    """)
    done = run_script(body, str(path))
    assert done.returncode == 0, done.stderr
    assert "rows 50" in done.stdout
    assert len(path.read_text(encoding="utf-8").splitlines()) >= 51


INSIDE = textwrap.dedent("""
    import sys
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin_sim import SimVelumet, temperatureSensor
    from peers import ending

    point = sys.argv[1]
    front = SimVelumet(temperatureSensor())
    Kolbrand.CommonDriverManager.iodd = front
    simulator = _Zentrope.SimBaseDriver()
    master = simulator.getSimMasterDrivers(simulator.discover()[0].address)
    sensor = front.createDevice(master, 1)
    # Its reads of events take the master's lock, as the event timer's do.
    ending.endInside(point, master, lambda: master.connect(ending.options(point)), master.readEvent, lineAttr=None)
    print("the script ends")
""")


# A simulated master has no line and makes no pauses: its threads wait for
# its lock.
@pytest.mark.timeout(ending.EXIT_BOUND + 30)
@pytest.mark.parametrize("point", [ending.MASTER_LOCK, ending.EVENT_TIMER])
def test_interpreter_ends_with_daemon_threads_inside_the_drivers_calls(point):
    ending.assertEndedCleanly(ending.runScript(INSIDE, point))
