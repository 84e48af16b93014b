"""Timers shared by the benchmark scripts (run from this folder, so importable).

DD_BENCH_QUICK=1 asks every script for a quick run: small sizes and few
repeats, the same checks of the results, ratios printed but no target judged.
`make test-bench` runs them all that way so that none of them rots.
"""
import math
import os
import pathlib
import time

QUICK = os.environ.get("DD_BENCH_QUICK") == "1"

# Where make bench builds the C++ benchmark binaries.
CPP_BUILD = pathlib.Path(__file__).resolve().parent.parent / "build" / "cpp"


def benchmark_ns(row):
    """A Google Benchmark JSON row's real time in nanoseconds."""
    return row["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[row["time_unit"]]


def best(fn, repeat=5, number=1):
    """Seconds per call: the best of `repeat` runs of `number` calls (at most two runs when quick)."""
    times = []
    for _ in range(min(repeat, 2) if QUICK else repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def rate(fn, min_time=1.0):
    """Calls per second, best of three runs of at least min_time / 3 each (0.05 s in all when quick)."""
    if QUICK:
        min_time = min(min_time, 0.05)
    fastest = math.inf
    for _ in range(3):
        n, t0 = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            dt = time.perf_counter() - t0
            if dt >= min_time / 3:
                break
        fastest = min(fastest, dt / n)
    return 1.0 / fastest


# ---------------------------------------------------------------------------
# Ratios with targets. Every script prints its own tables; the ratios that the
# project tracks are also passed to ratio() and collected by run_all.py into
# one closing table (through the file named by DD_BENCH_RATIOS, when set).

def same(name, ours, peer, rtol=0.0, atol=0.0):
    """Refuse to print a ratio for a peer that computes something else.

    rtol = atol = 0 asks for bit equality (NaN equal to NaN)."""
    import numpy as np
    a, b = np.asarray(ours), np.asarray(peer)
    if a.shape != b.shape:
        raise AssertionError(f"{name}: shapes differ, {a.shape} vs {b.shape}")
    if rtol == 0.0 and atol == 0.0:
        ok = np.array_equal(a, b, equal_nan=True)
    else:
        ok = np.allclose(a, b, rtol=rtol, atol=atol, equal_nan=True)
    if not ok:
        diff = np.nanmax(np.abs(a - b)) if a.size else 0.0
        raise AssertionError(f"{name}: results differ (max |diff| {diff:.3g}, rtol {rtol}, atol {atol})")


def ratio(name, value, target=None, higher_is_better=True, note=""):
    """Print one tracked ratio and record it for the closing table.

    value: peer time / native time (or whatever the note says); target: the
    figure it must reach (at least, or at most when higher_is_better is False).
    Quick runs print the ratio without judging it against the target."""
    import json
    # Plain Python numbers: a NumPy scalar would neither print nor serialise alike.
    value = float(value)
    target = None if target is None else float(target)
    met = None
    if target is not None and not QUICK:
        met = bool(value >= target if higher_is_better else value <= target)
    flag = ("  not judged (quick run)" if target is not None else "") if met is None else ("  ok" if met else "  SHORT")
    want = "" if target is None else f"  (target {'>=' if higher_is_better else '<='} {target:g})"
    print(f"ratio {name}: {value:.2f}{want}{flag}{'  ' + note if note else ''}", flush=True)
    path = os.environ.get("DD_BENCH_RATIOS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"name": str(name), "value": value, "target": target,
                                "higher_is_better": bool(higher_is_better), "met": met, "note": str(note)}) + "\n")
