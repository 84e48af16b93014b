"""Timers shared by the benchmark scripts (run from this folder, so importable)."""
import math
import time


def best(fn, repeat=5, number=1):
    """Seconds per call: the best of `repeat` runs of `number` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def rate(fn, min_time=1.0):
    """Calls per second, best of three runs of at least min_time / 3 each."""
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
    figure it must reach (at least, or at most when higher_is_better is False)."""
    import json
    import os
    met = None
    if target is not None:
        met = value >= target if higher_is_better else value <= target
    flag = "" if met is None else ("  ok" if met else "  SHORT")
    want = "" if target is None else f"  (target {'>=' if higher_is_better else '<='} {target:g})"
    print(f"ratio {name}: {value:.2f}{want}{flag}{'  ' + note if note else ''}", flush=True)
    path = os.environ.get("DD_BENCH_RATIOS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"name": name, "value": value, "target": target,
                                "higher_is_better": higher_is_better, "met": met, "note": note}) + "\n")
