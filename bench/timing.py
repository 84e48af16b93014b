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
