"""Phase-oscillator runs: nanoseconds per oscillator-step of py_kuramoto_run and
py_upde_run for N = 1e3 .. 1e6 on 1, 2 and all CPUs (each in a subprocess under
taskset, which fixes the pool size), against a vectorised NumPy Euler step of
the same model timed in the same run. Prints one table per model.

Targets: Kuramoto single-threaded at least 5x NumPy at N = 1e5, and on all
CPUs at least 0.6 of linear scaling at N = 1e6; UPDE single-threaded at least
5x NumPy at N = 1e5."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

SIZES = [1_000, 10_000, 100_000, 1_000_000]
OSC_STEPS_NATIVE = 3e7  # oscillator-steps per timed call
OSC_STEPS_NUMPY = 3e6

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import davure_dizize_native as m

    sizes, native_work, numpy_work, with_numpy = json.loads(sys.argv[1])
    L = 4
    dt, k, alpha, psi = 0.01, 1.5, 0.2, 0.3

    def system(n):
        rng = np.random.default_rng(n)
        off = [0] + [n * (i + 1) // L for i in range(L)]
        return (rng.uniform(-np.pi, np.pi, n), rng.standard_cauchy(n) * 0.2, off,
                rng.uniform(0.5, 1.5, (L, L)), rng.uniform(-0.3, 0.3, (L, L)), np.full(L, 0.1))

    def best(f, repeat=5):
        f()
        times = []
        for _ in range(repeat):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
        return min(times)

    def numpy_kuramoto(th, om, steps):
        for _ in range(steps):
            z = np.exp(1j * th).mean()
            r, psi_r = abs(z), np.angle(z)
            th = th + dt * (om + k * r * np.sin(psi_r - alpha - th))
            th = np.mod(th + np.pi, 2 * np.pi) - np.pi
        return th

    def numpy_upde(th, om, off, kk, aa, zz, steps):
        starts = np.array(off[:-1])
        sizes_l = np.diff(off).astype(float)
        layer = np.repeat(np.arange(L), np.diff(off))
        for _ in range(steps):
            z = np.add.reduceat(np.exp(1j * th), starts) / sizes_l
            r, p = np.abs(z), np.angle(z)
            w = kk * r[:, None] * np.where(np.eye(L, dtype=bool), 1.0, 1.0)
            arg = p[:, None] - aa
            a = (w * np.sin(arg)).sum(axis=0) + zz * np.sin(psi)
            b = (w * np.cos(arg)).sum(axis=0) + zz * np.cos(psi)
            th = th + dt * (np.cos(th) * a[layer] + om - np.sin(th) * b[layer])
            th = np.mod(th + np.pi, 2 * np.pi) - np.pi
            v = np.add.reduceat(1 - np.cos(th - psi), starts) / sizes_l
        return th, v

    out = {}
    for n in sizes:
        th, om, off, kk, aa, zz = system(n)
        steps = max(3, int(native_work / n))
        t = best(lambda: m.py_kuramoto_run(th, om, steps, dt, k, alpha))
        out[f"kuramoto/native/{n}"] = t / (n * steps) * 1e9
        steps_u = max(3, steps // 4)
        t = best(lambda: m.py_upde_run(th, om, off, kk, aa, zz, steps_u, dt, psi))
        out[f"upde/native/{n}"] = t / (n * steps_u) * 1e9
        if with_numpy:
            steps = max(2, int(numpy_work / n))
            t = best(lambda: numpy_kuramoto(th, om, steps))
            out[f"kuramoto/numpy/{n}"] = t / (n * steps) * 1e9
            t = best(lambda: numpy_upde(th, om, off, kk, aa, zz, steps))
            out[f"upde/numpy/{n}"] = t / (n * steps) * 1e9
    print(json.dumps(out))
    """
)


def run_child(cpus, with_numpy):
    cmd = [sys.executable, "-c", CHILD, json.dumps([SIZES, OSC_STEPS_NATIVE, OSC_STEPS_NUMPY, with_numpy])]
    if shutil.which("taskset"):
        cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
    done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ.copy())
    return json.loads(done.stdout)


def main():
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({1, min(2, len(cpus)), len(cpus)})
    results = {t: run_child(cpus[:t], with_numpy=(t == 1)) for t in counts}
    t_all = counts[-1]
    verdicts = []
    for model in ("kuramoto", "upde"):
        print(f"\n{model}: ns per oscillator-step (best of 5); speed-up = NumPy / native; "
              f"scaling = (T=1 / T={t_all}) / {t_all}")
        head = f"{'N':>9} {'numpy':>9}" + "".join(f" {'T=' + str(t):>9}" for t in counts)
        head += f" {'speedup T=1':>12} {'speedup T=' + str(t_all):>13} {'scaling':>8}"
        print(head)
        for n in SIZES:
            ref = results[1][f"{model}/numpy/{n}"]
            native = [results[t][f"{model}/native/{n}"] for t in counts]
            scaling = native[0] / native[-1] / t_all
            print(f"{n:>9} {ref:>9.2f}" + "".join(f" {v:>9.2f}" for v in native)
                  + f" {ref / native[0]:>12.1f} {ref / native[-1]:>13.1f} {scaling:>8.2f}")
        if model == "kuramoto":
            speedup = results[1][f"{model}/numpy/100000"] / results[1][f"{model}/native/100000"]
            scaling = results[1][f"{model}/native/1000000"] / results[t_all][f"{model}/native/1000000"] / t_all
            verdicts.append(f"Kuramoto single-threaded speed-up over NumPy at N=1e5: {speedup:.1f}x (target >= 5)")
            verdicts.append(f"Kuramoto scaling at N=1e6 on {t_all} CPUs: {scaling:.2f} of linear (target >= 0.6)")
        else:
            speedup = results[1][f"{model}/numpy/100000"] / results[1][f"{model}/native/100000"]
            verdicts.append(f"UPDE single-threaded speed-up over NumPy at N=1e5: {speedup:.1f}x (target >= 5)")
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
