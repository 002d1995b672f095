"""The README's first example runs a whole simulated session."""
import pathlib
import runpy

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "first_steps.py"


def test_first_steps_runs_a_whole_session(zm, registry, global_stat, capsys):
    runpy.run_path(str(EXAMPLE), run_name="__main__")
    out = capsys.readouterr().out
    for line in ("Found master 'sim': Tarvix Simulator", "productName      Temperature Sensor TS-100",
                 "Setpoint written as 500, reads 500", "refused: Access denied (code 0x8023)",
                 "in  00d7 -> Temperature 215", "out 01 <- Alarm LED True",
                 "port 1: event 0x4000 Temperature fault (Overload)", "Disconnected; closing the simulator."):
        assert line in out
    assert zm.Kolbrand.CommonDriverManager.iodd is None and list(registry.getBaseDrivers()) == []
