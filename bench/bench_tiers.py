"""The vector tiers against each other: every kernel that has an avx2 form, timed
at each tier this processor has, in the C++ benchmark binaries (names "kernel@tier").

A tier earns its place only where it is faster than the tier below: the tracked
ratio is baseline time / avx2 time, target 1. Repetitions are interleaved at
random and the best of them is kept.
"""
import json
import os
import pathlib
import subprocess
import sys
from collections import defaultdict

from timing import ratio

here = pathlib.Path(__file__).resolve().parent
build = here.parent / "build" / "cpp"
QUICK = os.environ.get("DD_BENCH_QUICK") == "1"
TIERS = ("baseline", "avx2")


def run(binary):
    reps = "1" if QUICK else "7"
    args = [str(binary), "--benchmark_filter=@", "--benchmark_format=json",
            f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={0.01 if QUICK else 0.1}"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    # A binary without tiered benchmarks prints nothing.
    return json.loads(out)["benchmarks"] if out.strip() else []


def main():
    binaries = sorted(p for p in build.glob("bench_*") if p.is_file() and os.access(p, os.X_OK))
    if not binaries:
        print(f"no C++ benchmarks in {build}: build them with DD_BENCH=ON (make bench does)")
        return 1
    best = defaultdict(dict)  # kernel -> tier -> ns
    for b in binaries:
        for row in run(b):
            if row.get("run_type") != "iteration":
                continue
            name = row["run_name"]
            kernel, _, rest = name.partition("@")
            tier, _, args = rest.partition("/")
            key = kernel + ("/" + args if args else "")
            ns = row["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[row["time_unit"]]
            best[key][tier] = min(ns, best[key].get(tier, float("inf")))
    if not best:
        print("no tiered benchmarks registered")
        return 0
    width = max(len(k) for k in best)
    print(f"{'kernel':<{width}} " + " ".join(f"{t + ' ns':>14}" for t in TIERS))
    for key in sorted(best):
        print(f"{key:<{width}} " + " ".join(f"{best[key].get(t, float('nan')):>14.1f}" for t in TIERS))
    for key in sorted(best):
        t = best[key]
        if "avx2" in t and "baseline" in t:
            ratio(f"tier avx2/baseline {key}", t["baseline"] / t["avx2"], target=1.0,
                  note="baseline time / avx2 time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
