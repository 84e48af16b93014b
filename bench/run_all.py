"""Run every Python benchmark in this folder, then print one table of the tracked ratios.

The machine, the commit and the library versions come first, so a table can be
read later without guessing where it was measured. The exit status is 1 when
any script failed, so a benchmark that no longer runs fails `make bench` and
the quick pass of `make test-bench` (DD_BENCH_QUICK=1, see timing.py).
"""
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent


def cpuinfo():
    """The processor's model name and feature flags, from /proc/cpuinfo."""
    model, flags = "unknown CPU", set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name") and model == "unknown CPU":
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return model, flags


def vector_tier(flags):
    """The tier the module's vector code runs at: the processor's best, lowered by the build's cap."""
    tiers = ["baseline"]
    if {"avx2", "fma"} <= flags:
        tiers.append("avx2")
        if {"avx512f", "avx512vl", "avx512dq"} <= flags:
            tiers.append("avx512")
    cap = "best"
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    for cache in sorted((here.parent / "build").glob(f"{tag}-*/CMakeCache.txt")):
        for line in cache.read_text().splitlines():
            if line.startswith("DD_CPU:"):
                cap = line.split("=", 1)[1]
    tier = cap if cap in tiers else tiers[-1]
    return f"{tier} (the processor's best is {tiers[-1]}; the build's cap DD_CPU={cap})"


def describe_machine():
    cpu, flags = cpuinfo()
    commit = subprocess.run(["git", "-C", str(here), "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    print(f"machine: {cpu}; {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} in this process's affinity mask")
    print(f"vector tier: {vector_tier(flags)}")
    print(f"commit:  {commit}")
    versions = [f"Python {platform.python_version()}"]
    for mod in ("numpy", "scipy", "freegs", "pyamg", "numba", "davure_dizize_native"):
        try:
            m = __import__(mod)
            versions.append(f"{mod} {getattr(m, '__version__', '?')}")
        except Exception:
            pass
    for pkg in ("libfftw3-dev", "libeigen3-dev", "zlib1g-dev"):
        # One line per installed architecture (the aarch64 leg adds :arm64 ones): the first is enough.
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", pkg], capture_output=True, text=True).stdout
        v = out.split("\n", 1)[0]
        if v:
            versions.append(f"{pkg} {v}")
    print("versions: " + ", ".join(versions))


def main():
    describe_machine()
    quick = os.environ.get("DD_BENCH_QUICK") == "1"
    if quick:
        print("quick run (DD_BENCH_QUICK=1): small sizes, few repeats; ratios are not judged against their targets")
    failed = []
    with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as rec:
        env = dict(os.environ, DD_BENCH_RATIOS=rec.name)
        for script in sorted(here.glob("bench_*.py")):
            print(f"\n=== {script.name} ===", flush=True)
            t0 = time.perf_counter()
            r = subprocess.run([sys.executable, str(script)], env=env, check=False)
            if r.returncode != 0:
                failed.append(script.name)
                print(f"{script.name} failed with status {r.returncode}", flush=True)
            else:
                print(f"({script.name}: {time.perf_counter() - t0:.1f} s)", flush=True)
        rows = [json.loads(line) for line in rec.read().splitlines() if line.strip()]
    print("\n=== tracked ratios ===")
    width = max([len(r["name"]) for r in rows] + [10])
    print(f"{'ratio':<{width}} {'value':>8} {'target':>10}  status")
    short = 0
    for r in rows:
        tgt = "" if r["target"] is None else ((">= " if r["higher_is_better"] else "<= ") + f"{r['target']:g}")
        status = "" if r["met"] is None else ("ok" if r["met"] else "SHORT")
        short += r["met"] is False
        print(f"{r['name']:<{width}} {r['value']:>8.2f} {tgt:>10}  {status}{'  ' + r['note'] if r['note'] else ''}")
    print(f"\n{len(rows)} ratios, " + ("not judged (quick run)" if quick else f"{short} short of target"))
    if failed:
        print(f"{len(failed)} benchmark script(s) failed: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
