"""Call overhead of the binding frame against the same formula written in Python,
and the module's import time.

    PYTHONPATH=build/<dir> python bench/bench_frame.py

Prints ns per call and the ratio Python / native (above 1 means the native call is faster).
"""
import math
import os
import re
import subprocess
import sys
import timeit

import davure_dizize_native as dd
from timing import QUICK

N = 20_000 if QUICK else 200_000
REPEAT = 2 if QUICK else 7
IMPORTS = 2 if QUICK else 5


def wall_loading_py(p_neutron, r, a, kappa):
    pos = p_neutron if p_neutron > 0 else 0.0
    s = math.sqrt((kappa * kappa + 1.0) * 0.5)
    s = s if s > 1e-9 else 1e-9
    a = a if a > 1e-9 else 1e-9
    r = r if r > 1e-9 else 1e-9
    return pos / (s * (a * (r * 39.47841760435743)))


class PlantPy:
    def wall_loading(self, p_neutron, r, a, kappa):
        return wall_loading_py(p_neutron, r, a, kappa)


def shafranov_py(r_geo, a_min, ip_ma, beta_p=0.5, li=0.8):
    for v in (r_geo, a_min, ip_ma):
        if not math.isfinite(v) or v <= 0:
            raise ValueError("bad")
    if not (math.isfinite(beta_p) and math.isfinite(li)):
        raise ValueError("bad")
    current = ip_ma * 1e6
    term_log = math.log((8.0 * r_geo) / a_min)
    term_physics = (beta_p + li * 0.5) + (-1.5)
    factor = (current * (-1.2566370614359173e-6)) / (r_geo * 12.566370614359172)
    bv = (term_log + term_physics) * factor
    if not (math.isfinite(term_log) and math.isfinite(bv)):
        raise ValueError("bad")
    return (bv, term_log, term_physics)


def best_ns(stmt, env):
    t = min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT))
    return t / N * 1e9


def import_time_us():
    env = dict(os.environ)
    runs = []
    for _ in range(IMPORTS):
        r = subprocess.run([sys.executable, "-X", "importtime", "-c", "import davure_dizize_native"],
                           capture_output=True, text=True, env=env, check=True)
        for line in r.stderr.splitlines():
            m = re.match(r"import time:\s+(\d+) \|\s+(\d+) \|\s+davure_dizize_native$", line)
            if m:
                runs.append(int(m.group(2)))
    return min(runs)


def import_numpy_us():
    r = subprocess.run([sys.executable, "-X", "importtime", "-c", "import numpy"], capture_output=True, text=True,
                       check=True)
    for line in r.stderr.splitlines():
        m = re.match(r"import time:\s+(\d+) \|\s+(\d+) \|\s+numpy$", line)
        if m:
            return int(m.group(2))
    return float("nan")


def main():
    env = {"dd": dd, "plant": dd.PyPlantModel(), "plant_py": PlantPy(), "shafranov_py": shafranov_py,
           "wall_loading_py": wall_loading_py}
    cases = [
        ("wall_loading positional", "plant.wall_loading(500.0, 6.2, 2.0, 1.7)",
         "plant_py.wall_loading(500.0, 6.2, 2.0, 1.7)"),
        ("wall_loading keywords", "plant.wall_loading(p_neutron=500.0, r=6.2, a=2.0, kappa=1.7)",
         "plant_py.wall_loading(p_neutron=500.0, r=6.2, a=2.0, kappa=1.7)"),
        ("wall_loading int args", "plant.wall_loading(500, 6, 2, 1)", "plant_py.wall_loading(500, 6, 2, 1)"),
        ("shafranov_bv defaults", "dd.shafranov_bv(6.2, 2.0, 15.0)", "shafranov_py(6.2, 2.0, 15.0)"),
        ("shafranov_bv all keywords", "dd.shafranov_bv(r_geo=6.2, a_min=2.0, ip_ma=15.0, beta_p=0.5, li=0.8)",
         "shafranov_py(r_geo=6.2, a_min=2.0, ip_ma=15.0, beta_p=0.5, li=0.8)"),
    ]
    print(f"{'case':32s} {'native ns':>10s} {'python ns':>10s} {'python/native':>14s}")
    for name, native, python in cases:
        a = best_ns(native, env)
        b = best_ns(python, env)
        print(f"{name:32s} {a:10.1f} {b:10.1f} {b / a:14.2f}")
    mod_us = import_time_us()
    np_us = import_numpy_us()
    print(f"\nimport davure_dizize_native: {mod_us} us (cumulative, best of {IMPORTS}); import numpy: {np_us} us; "
          f"numpy/module = {np_us / mod_us:.1f}")


if __name__ == "__main__":
    main()
