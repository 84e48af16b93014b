"""Arrays whose shape promises far more than they hold: 2^40 empty rows, or a
zero-stride view of 2^40 elements. Shapes are checked first, empty input costs
nothing, and a copy or result that could never fit in memory is MemoryError
before it is filled. Each call runs in a child process with a timeout and an
address-space limit, so a fault shows as a timeout or as memory grown, not as
a machine brought down."""
import subprocess
import sys

import pytest

CHILD = """
import resource, sys
import numpy as np
import davure_dizize_native as dd

E = np.empty((2**40, 0))
B = np.broadcast_to(1.0, (2**40,))

def vm_bytes():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (1 << 30), resource.RLIM_INFINITY))
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    eval(sys.argv[1])
    outcome, notes = "returned", []
except BaseException as e:
    outcome, notes = type(e).__name__, getattr(e, "__notes__", [])
grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) // 1024
print(outcome, grown_mib, *notes, sep="|")
"""

Z1, Z11 = "np.zeros(1)", "np.zeros((1, 1))"


@pytest.mark.numpy1
@pytest.mark.parametrize(
    "call, outcome, note",
    [
        # 2^40 empty rows: answered at once, as any empty input of a wrong shape.
        ("dd.PyMpcController(E, np.zeros(3))", "ValueError", None),
        (f"dd.py_upde_tick({Z1}, {Z1}, [0, 1], E, {Z11}, {Z1}, 0.1, 0.0)", "ValueError", None),
        (f"dd.py_upde_run({Z1}, {Z1}, [0, 1], {Z11}, E, {Z1}, 1, 0.1, 0.0)", "ValueError", None),
        ("dd.measure_magnetics(E, 3, 3, 4.0, 8.0, -7.0, 7.0)", "InternalFailure", None),  # reads outside psi
        ("dd.PyFnoController().predict(E)", "returned", None),  # a (2^40, 0) result holds nothing
        ("dd.PyNeuralTransport().predict_profile(E)", "MemoryError", None),  # 2^40 result rows of 3
        # A zero-stride view of 2^40 elements for a float sequence: the copy cannot fit.
        ("dd.solve_coil_currents(B, 1.0)", "MemoryError", "green_func"),
        ("dd.PyInverseSolver().reconstruct([1.0], B)", "MemoryError", "measurements"),
        ("dd.PySpiAblationSolver().step(1e-3, [1.0], [1.0], B)", "MemoryError", "r_grid"),
        ("dd.PyFokkerPlanckSolver().set_f(B)", "MemoryError", "values"),
        ("dd.PyTomography([((0.0, 0.0), (1.0, 1.0))], (0.0, 1.0), (0.0, 1.0), 4).reconstruct(B)", "MemoryError",
         "signals"),
        ("dd.PyNeuralTransport().predict(B)", "MemoryError", "input"),
    ],
)
def test_promised_size_costs_nothing_until_it_is_held(call, outcome, note):
    done = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got, grown_mib, *notes = done.stdout.strip().split("|")
    assert got == outcome
    assert int(grown_mib) < 64
    if note:
        assert notes == [f"while processing '{note}'"]
