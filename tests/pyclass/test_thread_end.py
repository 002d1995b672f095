"""A thread that the interpreter ends at exit in the middle of native calls:
the process ends as the script does (exit status 0, nothing reported), and
nothing of the thread's runs any more: no reference it holds is released,
no lock it holds is given back, no clean-up after a failure runs.

Each script runs in an interpreter of its own. Its daemon thread waits,
inside the native frames of one shape, at a gate that opens only once the
interpreter finalises (peers/ending.py), so it asks for the GIL again and is
ended right there; the script's last step reports what it sees once the
thread has ended or stopped."""
import textwrap

import pytest

from peers import ending

SCRIPT = textwrap.dedent("""
    import functools, os, sys, threading
    import _pyclass_testmod as tm
    from peers import ending

    shape = sys.argv[1]
    gate = ending.Gate()
    write = os.write
    lock = threading.Lock()

    class Held:
        def __del__(self):
            write(1, b"held object released\\n")

    class Blocking:
        def __del__(self):
            gate.block()

    def failing():
        raise ValueError("the error in flight")

    # Native all the way: it writes even without the GIL.
    cleanUp = functools.partial(write, 1, b"cleaned up\\n")

    calls = {
        "plain call": lambda: tm.call_through(gate.block),
        "call holding nothing": lambda: tm.call_raw(gate.block),
        "lock held": lambda: tm.with_lock(lock, gate.block),
        "lock held over a C API call": lambda: tm.with_lock_raw(lock, gate.block),
        "reference held": lambda: tm.hold_while_calling(Held, gate.block),
        "error being handled": lambda: tm.call_while_handling(failing, gate.block),
        "clean-up after any failure": lambda: tm.call_then_clean_up(gate.block, cleanUp),
        "any failure ignored": lambda: tm.call_ignoring_failures(gate.block),
        "native function freed": lambda: tm.make_closure(Blocking()),
        "native call in a native call": lambda: tm.call_through(lambda: tm.hold_while_calling(Held, gate.block)),
    }
    threading.Thread(target=calls[shape], daemon=True).start()
    gate.waitEntered(1)
    ending.OpenedWhenFinalising(gate, 1, after=lambda: write(1, b"lock held: %r\\n" % lock.locked()))
    print("the script ends")
""")

# shape -> whether the thread holds `lock` where it waits
SHAPES = {
    "plain call": False,
    "call holding nothing": False,
    "lock held": True,
    "lock held over a C API call": True,
    "reference held": False,
    "error being handled": False,
    "clean-up after any failure": False,
    "any failure ignored": False,
    "native function freed": False,
    "native call in a native call": False,
}


@pytest.mark.timeout(ending.EXIT_BOUND + 30)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_thread_ended_inside_native_calls_touches_nothing_and_the_process_ends_cleanly(testmod_dir, shape):
    done = ending.runScript(SCRIPT, shape, path=[testmod_dir])
    ending.assertEndedCleanly(done)
    assert "lock held: %r" % SHAPES[shape] in done.stdout
    assert "held object released" not in done.stdout
    assert "cleaned up" not in done.stdout

