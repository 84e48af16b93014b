"""The vector tiers against each other: every kernel that has a vector form, timed
at each of its tiers this processor has, in the C++ benchmark binaries (names
"kernel@tier").

A tier earns its place only where it is faster than the tier below: the tracked
ratio is (time at the tier below) / (time at this tier). A full run judges it
against 0.95 (below that the tier is a miss: it loses to the code beneath it);
the quick run in CI fails outright below 0.5, the mark of a fault such as AVX
code calling SSE code with dirty upper register halves. Repetitions are
interleaved at random and the best of them is kept.
"""
import json
import os
import pathlib
import subprocess
import sys
from collections import defaultdict

from timing import QUICK, ratio

here = pathlib.Path(__file__).resolve().parent
build = here.parent / "build" / "cpp"
TIERS = ("baseline", "avx2", "avx512")
MISS = 0.95        # a full run's target for every tier against the one below
QUICK_FAIL = 0.5   # the quick run fails below this


def run(binary):
    # Quick runs keep the best of three too: one cold or preempted repetition
    # must not read as a fault.
    reps = "3" if QUICK else "7"
    args = [str(binary), "--benchmark_filter=@", "--benchmark_format=json",
            f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={0.02 if QUICK else 0.1}"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    # A binary with no tiered kernel matches nothing and prints nothing.
    return json.loads(out) if out.strip() else {"benchmarks": []}


def main():
    binaries = sorted(p for p in build.glob("bench_*") if p.is_file() and os.access(p, os.X_OK))
    if not binaries:
        print(f"no C++ benchmarks in {build}: build them with DD_BENCH=ON (make bench does)")
        return 1
    best = defaultdict(dict)  # kernel -> tier -> ns
    context = {}
    for b in binaries:
        result = run(b)
        context = context or result.get("context", {})
        for row in result["benchmarks"]:
            if row.get("run_type") != "iteration":
                continue
            kernel, _, rest = row["run_name"].partition("@")
            tier, _, args = rest.partition("/")
            key = kernel + ("/" + args if args else "")
            ns = row["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[row["time_unit"]]
            best[key][tier] = min(ns, best[key].get(tier, float("inf")))
    print(f"CPU: {context.get('dd_cpu_detected_tier', '?')} is the best tier this processor has; "
          f"the benchmarks ran up to {context.get('dd_cpu_tier', '?')}")
    if not best:
        print("no tiered benchmarks registered")
        return 0
    width = max(len(k) for k in best)
    print(f"{'kernel':<{width}} " + " ".join(f"{t + ' ns':>14}" for t in TIERS))
    for key in sorted(best):
        print(f"{key:<{width}} " + " ".join(f"{best[key].get(t, float('nan')):>14.1f}" for t in TIERS))
    faults = []
    for key in sorted(best):
        t = best[key]
        for below, tier in zip(TIERS, TIERS[1:]):
            if below in t and tier in t:
                value = t[below] / t[tier]
                ratio(f"tier {tier}/{below} {key}", value, target=MISS, note=f"{below} time / {tier} time")
                if QUICK and value < QUICK_FAIL:
                    faults.append(f"{key}: {tier} takes {1 / value:.1f}x the time of {below}")
    for f in faults:
        print(f"FAULT {f} (quick runs fail below {QUICK_FAIL})")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
