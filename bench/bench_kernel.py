"""Equilibrium solve cost against grid size, SOR and multigrid.

Each case (device, grid, inner solver) runs in its own subprocess so that the
peak resident memory (getrusage ru_maxrss) belongs to that case alone. The
iteration count of every case is capped (MAX_ITERATIONS) to keep the whole run
short; cases that hit the cap report converged = no, which does not affect
the time per iteration.

The ratio column is the time per iteration per grid point relative to the
65 x 65 case of the same device and solver, measured in this run: a ratio
near 1 means the cost of one Picard iteration grows linearly with the number
of grid points.
"""

import json
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

from timing import QUICK

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
DEVICES = ["iter_like", "compact_high_field"]
SIZES = [33, 65] if QUICK else [65, 129, 257]
METHODS = ["sor", "multigrid"]
MAX_ITERATIONS = 200 if QUICK else 5000


def run_case(device, n, method):
    """Child process: solve once, print one JSON line."""
    import davure_dizize_native as dd

    cfg = json.loads((EXAMPLES / f"{device}.json").read_text())
    cfg["grid_resolution"] = [n, n]
    cfg["solver"]["max_iterations"] = min(cfg["solver"]["max_iterations"], MAX_ITERATIONS)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(cfg, f)
        path = f.name
    before_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    kernel = dd.PyFusionKernel(path)
    kernel.set_solver_method(method)
    t0 = time.perf_counter()
    res = kernel.solve_equilibrium()
    wall_ms = (time.perf_counter() - t0) * 1e3
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    pathlib.Path(path).unlink()
    print(json.dumps({
        "iterations": res.iterations, "converged": res.converged, "solve_ms": res.solve_time_ms,
        "wall_ms": wall_ms, "peak_mb": peak_kb / 1024, "growth_mb": (peak_kb - before_kb) / 1024,
    }))


def main():
    rows = []
    start = time.perf_counter()
    for device in DEVICES:
        for method in METHODS:
            for n in SIZES:
                out = subprocess.run([sys.executable, __file__, "--case", device, str(n), method],
                                     capture_output=True, text=True, check=True)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                r.update(device=device, n=n, method=method, per_iter_ms=r["solve_ms"] / r["iterations"])
                rows.append(r)

    print(f"solve_equilibrium, iterations capped at {MAX_ITERATIONS}; "
          f"ratio = (ms/iter/point) / same at {SIZES[0]}x{SIZES[0]}")
    header = f"{'device':<20}{'solver':<11}{'grid':>9}{'iters':>7}{'conv':>6}{'total ms':>11}{'ms/iter':>10}" \
             f"{'ratio':>8}{'peak MB':>10}{'+MB':>8}"
    print(header)
    print("-" * len(header))
    for r in rows:
        ref = next(x for x in rows if x["device"] == r["device"] and x["method"] == r["method"] and x["n"] == SIZES[0])
        ratio = (r["per_iter_ms"] / r["n"] ** 2) / (ref["per_iter_ms"] / ref["n"] ** 2)
        print(f"{r['device']:<20}{r['method']:<11}{r['n']:>4} x{r['n']:>4}{r['iterations']:>7}"
              f"{'yes' if r['converged'] else 'no':>6}{r['solve_ms']:>11.1f}{r['per_iter_ms']:>10.3f}"
              f"{ratio:>8.2f}{r['peak_mb']:>10.1f}{r['growth_mb']:>8.1f}")
    print(f"(whole benchmark {time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--case":
        run_case(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main()
