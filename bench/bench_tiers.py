"""The vector tiers against each other: every kernel that has a vector form, timed
at each of its tiers this processor has, in the C++ benchmark binaries (names
"kernel@tier").

A tier earns its place only where it is faster than the tier below: the tracked
ratio is (time at the tier below) / (time at this tier). A full run judges it
against 0.95 (below that the tier is a miss: it loses to the code beneath it);
the quick run in CI fails outright below 0.5, the mark of a fault such as AVX
code calling SSE code with dirty upper register halves. Repetitions are
interleaved at random and the best of them is kept.

A kernel that may be bound by memory declares the bytes it reads, and a plain
read of as many bytes ("plain_read/<bytes>") runs beside it. Where the kernel
at its fastest takes less than NEAR_MEMORY times the plain read, the memory
system sets its pace, not its code: its time then swings with where its pages
sit in the caches, from process to process, by more than any tier changes it.
Such a kernel's tiers are judged by the median of their ratios over ROUNDS
fresh processes, each running its tiers once, interleaved, on the same pages.

A ratio that reads short by the best of each side gets the same second look
before it is judged: on a shared machine one side's best can be one lucky
run, while a tier that really loses loses in the median of interleaved
rounds too.
"""
import json
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict

from timing import CPP_BUILD, QUICK, benchmark_ns, ratio

TIERS = ("baseline", "avx2", "avx512")
MISS = 0.95        # a full run's target for every tier against the one below
QUICK_FAIL = 0.5   # the quick run fails below this
NEAR_MEMORY = 2.0  # at most this many times a plain read of its bytes: bound by memory
ROUNDS = 3 if QUICK else 25


def run(binary, pattern="@|^plain_read/", reps=None, min_time=None):
    # Quick runs keep the best of three too: one cold or preempted repetition
    # must not read as a fault.
    reps = reps or (3 if QUICK else 7)
    min_time = min_time or (0.02 if QUICK else 0.1)
    args = [str(binary), f"--benchmark_filter={pattern}", "--benchmark_format=json",
            f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={min_time}"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    # A binary with no tiered kernel matches nothing and prints nothing.
    return json.loads(out) if out.strip() else {"benchmarks": []}


def rows(result):
    """(kernel key, tier, ns, row) for every repetition of a tiered kernel."""
    for row in result["benchmarks"]:
        if row.get("run_type") != "iteration" or "@" not in row["run_name"]:
            continue
        kernel, _, rest = row["run_name"].partition("@")
        tier, _, args = rest.partition("/")
        yield kernel + ("/" + args if args else ""), tier, benchmark_ns(row), row


def plain_reads(result):
    """Bytes -> ns of every plain read in the result."""
    for row in result["benchmarks"]:
        if row.get("run_type") == "iteration" and row["run_name"].startswith("plain_read/"):
            yield int(row["run_name"].split("/")[1]), benchmark_ns(row)


def tier_pattern(keys):
    """A benchmark filter that matches every tier of these kernel keys and nothing else."""
    alts = []
    for key in keys:
        kernel, _, args = key.partition("/")
        alts.append(re.escape(kernel) + "@[a-z0-9]+" + ("/" + re.escape(args) if args else ""))
    return "^(" + "|".join(alts) + ")$"


def interleaved_medians(binary, keys):
    """Key -> (below, tier) -> the median over ROUNDS processes of below time / tier time."""
    per_round = defaultdict(lambda: defaultdict(list))
    for _ in range(ROUNDS):
        times = defaultdict(dict)
        for key, tier, ns, _ in rows(run(binary, tier_pattern(keys), reps=1, min_time=0.05 if QUICK else 0.1)):
            times[key][tier] = ns
        for key, t in times.items():
            for below, tier in zip(TIERS, TIERS[1:]):
                if below in t and tier in t:
                    per_round[key][(below, tier)].append(t[below] / t[tier])
    return {key: {pair: statistics.median(v) for pair, v in pairs.items()} for key, pairs in per_round.items()}


def main():
    binaries = sorted(p for p in CPP_BUILD.glob("bench_*") if p.is_file() and os.access(p, os.X_OK))
    if not binaries:
        print(f"no C++ benchmarks in {CPP_BUILD}: build them with DD_BENCH=ON (make bench does)")
        return 1
    best = defaultdict(dict)  # kernel -> tier -> ns
    binary_of = {}            # kernel -> the binary that has it
    reads = {}                # kernel -> bytes it reads
    plain = {}                # bytes -> ns of a plain read
    context = {}
    for b in binaries:
        result = run(b)
        context = context or result.get("context", {})
        for key, tier, ns, row in rows(result):
            best[key][tier] = min(ns, best[key].get(tier, float("inf")))
            binary_of[key] = b
            if "bytes_read" in row:
                reads[key] = int(row["bytes_read"])
        for size, ns in plain_reads(result):
            plain[size] = min(ns, plain.get(size, float("inf")))
    print(f"CPU: {context.get('dd_cpu_detected_tier', '?')} is the best tier this processor has; "
          f"the benchmarks ran up to {context.get('dd_cpu_tier', '?')}")
    if not best:
        print("no tiered benchmarks registered")
        return 0

    pairs = {key: [(lo, hi) for lo, hi in zip(TIERS, TIERS[1:]) if lo in t and hi in t] for key, t in best.items()}
    # Kernels that run near a plain read of their bytes, and ratios short by
    # the best of each side: judged by the median of interleaved rounds.
    near = {}  # kernel -> fastest tier's time / plain read time
    for key, size in reads.items():
        if size in plain:
            near[key] = min(best[key].values()) / plain[size]
    bound = {k for k, v in near.items() if v <= NEAR_MEMORY}
    short = {(k, p): best[k][p[0]] / best[k][p[1]] for k in best for p in pairs[k]
             if k not in bound and best[k][p[0]] / best[k][p[1]] < MISS}
    second = sorted(bound | {k for k, _ in short})
    medians = {}
    for b in sorted({binary_of[k] for k in second}):
        medians.update(interleaved_medians(b, [k for k in second if binary_of[k] == b]))

    width = max(len(k) for k in best)
    print(f"{'kernel':<{width}} " + " ".join(f"{t + ' ns':>14}" for t in TIERS) + f" {'plain read':>14}")
    for key in sorted(best):
        read = f"{near[key]:>11.2f} x" if key in near else ""
        print(f"{key:<{width}} " + " ".join(f"{best[key].get(t, float('nan')):>14.1f}" for t in TIERS) + f" {read:>14}")
    print(f"(plain read: the fastest tier's time over a plain read of the bytes the kernel reads; "
          f"at most {NEAR_MEMORY:g}: bound by memory, judged by the median of {ROUNDS} interleaved rounds, "
          f"as is a ratio below {MISS:g} by the best of each side)")
    faults = []
    for key in sorted(best):
        t = best[key]
        for below, tier in pairs[key]:
            note = f"{below} time / {tier} time"
            if key in bound:
                value = medians[key][(below, tier)]
                note += f", bound by memory ({near[key]:.2f}x a plain read): median of {ROUNDS} interleaved rounds"
            elif (key, (below, tier)) in short:
                value = medians[key][(below, tier)]
                note += (f", {short[key, (below, tier)]:.2f} by the best of each side: "
                         f"median of {ROUNDS} interleaved rounds")
            else:
                value = t[below] / t[tier]
            ratio(f"tier {tier}/{below} {key}", value, target=MISS, note=note)
            if QUICK and value < QUICK_FAIL:
                faults.append(f"{key}: {tier} takes {1 / value:.1f}x the time of {below}")
    for f in faults:
        print(f"FAULT {f} (quick runs fail below {QUICK_FAIL})")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
