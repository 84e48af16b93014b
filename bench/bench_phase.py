"""Phase oscillators: the threaded runs against the same call pinned to one CPU,
and the Kuramoto step against NumPy.

Runs: nanoseconds per oscillator-step of py_kuramoto_run and py_upde_run, from
the size where a run starts threads (2048 and 4096 oscillators) up to 1e6.
Every figure comes from child processes pinned with taskset, to one CPU and
to all CPUs of this process (the thread count follows the affinity mask).
The children alternate, and each figure is the best of all its runs; the
median is printed next to it, as a measure of the noise. A vectorised NumPy
Euler step of the same model is the single-CPU peer.

Tracked ratios, for each model and N:
  pinned/threaded  time on one CPU / time on T CPUs; target >= 1 (the threaded
                   run is no slower than the same call pinned to one CPU);
  scaling          pinned/threaded / T; target >= 0.6 from N = 1e5 up.
Short runs (a few steps, from the thread thresholds up): microseconds per
call on one CPU and on T CPUs, where any fixed cost of a threaded call shows;
pinned/threaded tracked with no target.
And py_kuramoto_step against the same step in NumPy at N = 1e4 .. 1e6, with
no target.

Whether memory bounds a threaded Kuramoto run: the C++ benchmark binary's
plain pass over the bytes a run moves per step, chunked over the same CPUs
(bench/cpp/phase/kernels.cpp, built by make bench), runs in the same rounds.
Its time beside the run's (run / plain pass) is tracked with no target: near
1 the memory system would set the run's pace; well above it, the scaling is
the code's own.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import textwrap

import numpy as np

from timing import CPP_BUILD, QUICK, benchmark_ns, ratio, same

SIZES = {"kuramoto": [2048, 10_000, 100_000, 1_000_000], "upde": [4096, 10_000, 100_000, 1_000_000]}
SHORT_SIZES = {"kuramoto": [2048, 10_000], "upde": [4096, 10_000]}
SHORT_STEPS = 5
STEP_SIZES = [10_000, 100_000, 1_000_000]
ROUNDS = 3  # alternating rounds of children
OSC_STEPS_NATIVE = 3e7  # oscillator-steps per timed call
OSC_STEPS_NUMPY = 3e6
SCALING_FROM = 100_000
if QUICK:  # the sizes where threads start, one round, a hundredth of the work
    SIZES = {"kuramoto": [2048], "upde": [4096]}
    STEP_SIZES, ROUNDS, OSC_STEPS_NATIVE, OSC_STEPS_NUMPY = [10_000], 1, 3e5, 3e4

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import davure_dizize_native as m

    sizes, short_sizes, short_steps, step_sizes, native_work, numpy_work, with_numpy = json.loads(sys.argv[1])
    L = 4
    dt, k, alpha, psi = 0.01, 1.5, 0.2, 0.3

    def system(n):
        rng = np.random.default_rng(n)
        off = [0] + [n * (i + 1) // L for i in range(L)]
        return (rng.uniform(-np.pi, np.pi, n), rng.standard_cauchy(n) * 0.2, off,
                rng.uniform(0.5, 1.5, (L, L)), rng.uniform(-0.3, 0.3, (L, L)), np.full(L, 0.1))

    def best(f, repeat=3):
        f()
        times = []
        for _ in range(repeat):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
        return min(times)

    def wrap(th):
        th += np.pi
        np.mod(th, 2 * np.pi, out=th)
        th -= np.pi
        return th

    def numpy_kuramoto(th, om, steps):
        r_hist = []
        for _ in range(steps):
            c, s = np.cos(th), np.sin(th)
            C, S = c.sum() / th.size, s.sum() / th.size
            r, psi_r = np.sqrt(S * S + C * C), np.arctan2(S, C)
            r_hist.append(r)
            th = wrap(dt * ((np.sin(psi_r - alpha) * c - np.cos(psi_r - alpha) * s) * (k * r) + om) + th)
        return th, np.array(r_hist)

    def numpy_upde(th, om, off, kk, aa, zz, steps):
        starts = np.array(off[:-1])
        sizes_l = np.diff(off).astype(float)
        layer = np.repeat(np.arange(L), np.diff(off))
        cross = 1.0 - np.eye(L)
        v_hist = []
        for _ in range(steps):
            c, s = np.cos(th), np.sin(th)
            C, S = np.add.reduceat(c, starts) / sizes_l, np.add.reduceat(s, starts) / sizes_l
            r, p = np.sqrt(S * S + C * C), np.arctan2(S, C)
            w = kk * r[:, None] * (1.0 + 0.2 * (1.0 - r[:, None]) * cross)
            arg = p[:, None] - aa
            a = (w * np.sin(arg)).sum(axis=0) + zz * np.sin(psi)
            b = (w * np.cos(arg)).sum(axis=0) + zz * np.cos(psi)
            th = wrap(dt * (c * a[layer] + om - s * b[layer]) + th)
            v_hist.append(np.add.reduceat(1 - np.cos(th - psi), starts) / sizes_l)
        return th, np.array(v_hist)

    def numpy_step(th, om):
        c, s = np.cos(th), np.sin(th)
        C, S = c.sum() / th.size, s.sum() / th.size
        r, psi_r = np.sqrt(S * S + C * C), np.arctan2(S, C)
        dth = (np.sin(psi_r - alpha) * c - np.cos(psi_r - alpha) * s) * (k * r) + om
        return wrap(dt * dth + th), dth, r, psi_r

    def sample(a):
        # Every oscillator of a short run would make a large message; a spread of them will do.
        a = np.asarray(a)
        return a[:: max(1, a.size // 2000)].tolist()

    def angle_diff(a, b):
        return np.angle(np.exp(1j * (np.asarray(a) - np.asarray(b))))

    out = {"time": {}, "check": {}}
    for model in ("kuramoto", "upde"):
        for n in sizes[model]:
            th, om, off, kk, aa, zz = system(n)
            if model == "kuramoto":
                run = lambda steps: m.py_kuramoto_run(th, om, steps, dt, k, alpha)
                steps = max(3, int(native_work / n))
            else:
                run = lambda steps: m.py_upde_run(th, om, off, kk, aa, zz, steps, dt, psi, pac_gamma=0.2)
                steps = max(3, int(native_work / n / 4))
            out["time"][f"{model}/native/{n}"] = best(lambda: run(steps)) / (n * steps) * 1e9
            short = run(5)
            out["check"][f"{model}/{n}"] = sample(short["theta_final"])
            if with_numpy:
                steps = max(2, int(numpy_work / n))
                if model == "kuramoto":
                    t = best(lambda: numpy_kuramoto(th, om, steps))
                    peer_th, peer_hist = numpy_kuramoto(th, om, 5)
                    ours_hist = short["R_hist"]
                else:
                    t = best(lambda: numpy_upde(th, om, off, kk, aa, zz, steps))
                    peer_th, peer_hist = numpy_upde(th, om, off, kk, aa, zz, 5)
                    ours_hist = short["V_layer_hist"]
                out["time"][f"{model}/numpy/{n}"] = t / (n * steps) * 1e9
                out["check"][f"{model}/numpy/{n}"] = [
                    float(np.abs(angle_diff(short["theta_final"], peer_th)).max()),
                    float(np.abs(np.asarray(ours_hist) - peer_hist).max())]
    for model in ("kuramoto", "upde"):
        for n in short_sizes[model]:
            th, om, off, kk, aa, zz = system(n)
            if model == "kuramoto":
                run = lambda: m.py_kuramoto_run(th, om, short_steps, dt, k, alpha)
            else:
                run = lambda: m.py_upde_run(th, om, off, kk, aa, zz, short_steps, dt, psi, pac_gamma=0.2)
            out["time"][f"{model}/short/{n}"] = best(run, repeat=30) * 1e6
    if with_numpy:
        for n in step_sizes:
            th, om = system(n)[:2]
            ours = m.py_kuramoto_step(th, om, dt, k, alpha)
            peer = numpy_step(th, om)
            out["check"][f"step/{n}"] = [
                float(np.abs(angle_diff(ours["theta1"], peer[0])).max()),
                float(np.abs(ours["dtheta"] - peer[1]).max()),
                abs(ours["R"] - peer[2]), abs(ours["Psi_r"] - peer[3])]
            # Interleaved, best of several: the step is short.
            nat, ref = [], []
            for _ in range(5):
                nat.append(best(lambda: m.py_kuramoto_step(th, om, dt, k, alpha)))
                ref.append(best(lambda: numpy_step(th, om)))
            out["time"][f"step/native/{n}"] = min(nat) * 1e3
            out["time"][f"step/numpy/{n}"] = min(ref) * 1e3
    print(json.dumps(out))
    """
)


def run_child(cpus, with_numpy):
    args = [SIZES, SHORT_SIZES, SHORT_STEPS, STEP_SIZES, OSC_STEPS_NATIVE, OSC_STEPS_NUMPY, with_numpy]
    cmd = [sys.executable, "-c", CHILD, json.dumps(args)]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
    # NumPy's BLAS threads spin for a while after import, on the CPUs the run's
    # workers need; nothing here uses BLAS.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(done.stdout)


PLAIN_PASS = CPP_BUILD / "bench_phase_kernels"


def run_plain_pass(cpus):
    """ns per oscillator-step of the plain pass over a Kuramoto run's bytes, per N, on these CPUs."""
    sizes = "|".join(str(n) for n in SIZES["kuramoto"])
    cmd = [str(PLAIN_PASS), f"--benchmark_filter=^BM_KuramotoPlainPass/({sizes})/", "--benchmark_format=json",
           f"--benchmark_min_time={0.02 if QUICK else 0.2}"]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    times = {}
    for row in out["benchmarks"]:
        n, steps = (int(x) for x in row["run_name"].split("/")[1:3])
        times[f"kuramoto/plain/{n}"] = benchmark_ns(row) / (n * steps)
    return times


def main():
    cpus = sorted(os.sched_getaffinity(0))
    T = len(cpus)
    counts = sorted({1, T})
    times = {t: {} for t in counts}  # every sample, per figure
    checks = {}
    plain = PLAIN_PASS.is_file()
    if not plain:
        print(f"no {PLAIN_PASS}: the plain pass beside the Kuramoto runs is left out (make bench builds it)")
    for _ in range(ROUNDS):
        for t in counts:
            r = run_child(cpus[:t], with_numpy=(t == 1))
            if plain and t == T:
                r["time"].update(run_plain_pass(cpus[:t]))
            for key, v in r["time"].items():
                times[t].setdefault(key, []).append(v)
            checks[t] = r["check"]
    fig = {t: {key: min(v) for key, v in times[t].items()} for t in counts}
    med = {t: {key: statistics.median(v) for key, v in times[t].items()} for t in counts}

    # Same answers before any ratio: NumPy's sin, cos and sums round differently,
    # and so do the per-chunk sums of a threaded run.
    one = checks[1]
    for model in SIZES:
        for n in SIZES[model]:
            same(f"{model} N={n} against NumPy, 5 steps", one[f"{model}/numpy/{n}"], [0.0, 0.0], atol=1e-9)
            if T > 1:
                d = np.angle(np.exp(1j * (np.array(checks[T][f"{model}/{n}"]) - np.array(one[f"{model}/{n}"]))))
                same(f"{model} N={n} on {T} CPUs against 1 CPU, 5 steps", d, np.zeros_like(d), atol=1e-9)
    for n in STEP_SIZES:
        same(f"py_kuramoto_step N={n} against NumPy", one[f"step/{n}"], [0.0] * 4, atol=1e-12)

    for model in SIZES:
        print(f"\n{model} run: ns per oscillator-step, best of {ROUNDS} rounds (median in brackets); "
              f"NumPy/native on one CPU; pinned/threaded = 1 CPU / {T} CPUs")
        print(f"{'N':>9} {'numpy':>9} {'1 CPU':>16} {f'{T} CPUs':>16} {'NumPy/native':>12} "
              f"{'pinned/threaded':>15} {'scaling':>8}")
        for n in SIZES[model]:
            ref = fig[1][f"{model}/numpy/{n}"]
            cells = [f"{fig[t][f'{model}/native/{n}']:>7.2f} ({med[t][f'{model}/native/{n}']:>6.2f})" for t in counts]
            if T == 1:
                cells.append(f"{'-':>16}")
            t1, tT = fig[1][f"{model}/native/{n}"], fig[T][f"{model}/native/{n}"]
            print(f"{n:>9} {ref:>9.2f} " + " ".join(cells) + f" {ref / t1:>12.1f} {t1 / tT:>15.2f} {t1 / tT / T:>8.2f}")
        if model == "kuramoto" and plain:
            print(f"ns per oscillator-step of a plain pass over the run's bytes on {T} CPUs, best of {ROUNDS} rounds "
                  f"(median in brackets), and the threaded run's time over it")
            print(f"{'N':>9} {'plain pass':>20} {'run / plain pass':>16}")
            for n in SIZES[model]:
                p, tT = fig[T][f"kuramoto/plain/{n}"], fig[T][f"kuramoto/native/{n}"]
                print(f"{n:>9} {p:>11.2f} ({med[T][f'kuramoto/plain/{n}']:>6.2f}) {tT / p:>16.2f}")
        if T == 1:
            print("one CPU only: no threaded figures")
            continue
        for n in SIZES[model]:
            t1, tT = fig[1][f"{model}/native/{n}"], fig[T][f"{model}/native/{n}"]
            ratio(f"{model} run N={n} pinned ns/osc-step", t1, note="1 CPU, best of rounds")
            ratio(f"{model} run N={n} threaded ns/osc-step", tT, note=f"{T} CPUs, best of rounds")
            ratio(f"{model} run N={n} pinned/threaded", t1 / tT, 1.0)
            ratio(f"{model} run N={n} scaling", t1 / tT / T, 0.6 if n >= SCALING_FROM else None,
                  note=f"fraction of linear on {T} CPUs")
            if model == "kuramoto" and plain:
                ratio(f"{model} run N={n} threaded / plain pass", tT / fig[T][f"kuramoto/plain/{n}"],
                      note=f"a pass over the run's bytes on {T} CPUs: near 1, memory would set the pace")

    print(f"\nshort runs of {SHORT_STEPS} steps: microseconds per call, best of {ROUNDS} rounds (median in brackets)")
    print(f"{'model':>9} {'N':>9} {'1 CPU':>18} {f'{T} CPUs':>18} {'pinned/threaded':>15}")
    for model in SHORT_SIZES:
        for n in SHORT_SIZES[model]:
            key = f"{model}/short/{n}"
            cells = [f"{fig[t][key]:>9.1f} ({med[t][key]:>6.1f})" for t in counts]
            if T == 1:
                cells.append(f"{'-':>18}")
            print(f"{model:>9} {n:>9} " + " ".join(f"{c:>18}" for c in cells) + f" {fig[1][key] / fig[T][key]:>15.2f}")
    if T > 1:
        for model in SHORT_SIZES:
            for n in SHORT_SIZES[model]:
                key = f"{model}/short/{n}"
                ratio(f"{model} short run N={n} pinned/threaded", fig[1][key] / fig[T][key],
                      note=f"{SHORT_STEPS} steps, {T} CPUs {fig[T][key]:.0f} us per call")

    print("\npy_kuramoto_step: ms per call on one CPU, best of 5 interleaved pairs")
    print(f"{'N':>9} {'native':>9} {'numpy':>9} {'NumPy/native':>12}")
    for n in STEP_SIZES:
        a, b = fig[1][f"step/native/{n}"], fig[1][f"step/numpy/{n}"]
        print(f"{n:>9} {a:>9.3f} {b:>9.3f} {b / a:>12.1f}")
    for n in STEP_SIZES:
        a, b = fig[1][f"step/native/{n}"], fig[1][f"step/numpy/{n}"]
        ratio(f"py_kuramoto_step N={n} NumPy/native", b / a, note=f"native {a:.3f} ms")


if __name__ == "__main__":
    main()
