"""Phase-oscillator physics against classical results, and the threaded runs:
results that must not depend on the number of CPUs, and repeatability for a
fixed one (chosen by running a subprocess under taskset)."""
import inspect
import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import davure_dizize_native as m


def kuramoto(theta, omega, n_steps, dt, k, alpha=0.0, wrap=True):
    return m.py_kuramoto_run(theta, omega, n_steps, dt, k, alpha=alpha, wrap=wrap)


def one_layer_upde(theta, omega, n_steps, dt, k, alpha=0.0, wrap=True):
    n = len(theta)
    return m.py_upde_run(theta, omega, [0, n], np.full((1, 1), k), np.full((1, 1), alpha), np.zeros(1),
                         n_steps, dt, 0.0, wrap=wrap)


MODELS = {"kuramoto": kuramoto, "upde": one_layer_upde}


def angle_diff(a, b):
    return np.angle(np.exp(1j * (np.asarray(a) - np.asarray(b))))


@pytest.mark.parametrize("model", MODELS)
def test_two_oscillators_lock_where_coupling_balances_detuning(model):
    # dphi/dt = domega - k sin(phi): locked at sin(phi) = domega / k.
    domega, k = 0.5, 1.0
    r = MODELS[model](np.array([0.0, 2.0]), np.array([-domega / 2, domega / 2]), 1500, 0.05, k)
    phi = angle_diff(r["theta_final"][1], r["theta_final"][0])
    assert phi == pytest.approx(math.asin(domega / k), abs=1e-9)
    r_hist = r["R_hist"] if model == "kuramoto" else r["R_global_hist"]
    assert r_hist[-1] == pytest.approx(math.cos(phi / 2), abs=1e-9)


@pytest.mark.parametrize("model", MODELS)
def test_lorentzian_population_reaches_the_classical_order_parameter(model):
    # Kuramoto's result for Lorentzian frequencies of half-width gamma:
    # R = sqrt(1 - 2 gamma / K) above K = 2 gamma. N is far above the
    # threaded-run threshold; frequencies are deterministic quantiles.
    n, gamma, k = 20000, 0.5, 4.0
    q = (np.arange(n) + 0.5) / n
    omega = gamma * np.tan(np.pi * (q - 0.5))
    r = MODELS[model](np.zeros(n), omega, 2500, 0.02, k)
    r_hist = r["R_hist"] if model == "kuramoto" else r["R_global_hist"]
    assert r_hist[-800:].mean() == pytest.approx(math.sqrt(1 - 2 * gamma / k), abs=0.01)


@pytest.mark.parametrize("model", MODELS)
def test_synchronised_population_with_phase_lag_drifts_at_the_sakaguchi_rate(model):
    # Equal frequencies in sync (R = 1): every phase moves at omega - k sin(alpha).
    n, omega0, k, alpha, dt, steps = 64, 0.3, 1.2, 0.4, 0.01, 500
    r = MODELS[model](np.full(n, 0.2), np.full(n, omega0), steps, dt, k, alpha=alpha, wrap=False)
    expected = 0.2 + steps * dt * (omega0 - k * math.sin(alpha))
    assert np.allclose(r["theta_final"], expected, rtol=0, atol=1e-10)


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("n", [100, 5000])
def test_uncoupled_oscillators_rotate_freely(model, n):
    rng = np.random.default_rng(n)
    th, om = rng.uniform(-np.pi, np.pi, n), rng.normal(0.0, 3.0, n)
    r = MODELS[model](th, om, 400, 0.01, 0.0)
    assert np.all(np.abs(r["theta_final"]) <= np.pi)
    assert np.abs(angle_diff(r["theta_final"], th + 400 * 0.01 * om)).max() < 1e-11


def test_drive_pulls_uncoupled_layers_to_the_global_phase():
    # d theta / dt = zeta sin(psi - theta): every phase settles on psi, V -> 0.
    n, psi = 6000, 0.8
    th = np.random.default_rng(1).uniform(-2.0, 2.0, n)
    r = m.py_upde_run(th, np.zeros(n), [0, 2000, n], np.zeros((2, 2)), np.zeros((2, 2)), np.array([1.0, 2.0]),
                      800, 0.05, psi)
    assert np.abs(r["theta_final"] - psi).max() < 1e-9
    assert r["V_global_hist"][-1] < 1e-15 and r["V_global_hist"][0] > 0.1
    k = m.py_kuramoto_run(th, np.zeros(n), 800, 0.05, 0.0, zeta=1.0, psi=psi)
    assert np.abs(k["theta_final"] - psi).max() < 1e-9


def test_history_rows_describe_the_phases_entering_and_leaving_each_step():
    n = 5000  # threaded run where the CPUs allow it
    rng = np.random.default_rng(3)
    th, om = rng.uniform(-3, 3, n), rng.normal(0, 1, n)
    args = (th, om, [0, 1000, n], np.ones((2, 2)), np.zeros((2, 2)), np.zeros(2))
    r = m.py_upde_run(*args, 5, 0.05, 0.3)
    first = m.py_upde_tick(*args, 0.05, 0.3)
    assert np.allclose(r["R_layer_hist"][0], first["R_layer"], rtol=0, atol=1e-14)
    assert r["V_global_hist"][-1] == pytest.approx(np.mean(1 - np.cos(r["theta_final"] - 0.3)), abs=1e-14)
    k = m.py_kuramoto_run(th, om, 4, 0.05, 1.0)
    step = m.py_kuramoto_step(th, om, 0.05, 1.0)
    assert k["R_hist"][0] == pytest.approx(step["R"], abs=1e-14)
    assert k["Psi_r_hist"][0] == pytest.approx(step["Psi_r"], abs=1e-14)


# ------------------------------------------------------------- CPU count (taskset)

def exact_phases(n):
    # 0 and +-pi/2: batched cosines exactly 1 and 6.123233995736766e-17, sines
    # that cancel in any order. A sum from the left loses every small cosine
    # after the first 1; per-chunk sums keep those of the last chunk.
    z = 1 if n % 2 == 0 else 2
    alt = [math.pi / 2 if i % 2 == 0 else -math.pi / 2 for i in range(n - 1 - z)]
    return np.array([0.0] + alt + [0.0] * z)


CHILD = "import math\n" + inspect.getsource(exact_phases) + textwrap.dedent(
    """
    import sys
    import numpy as np
    import davure_dizize_native as m

    rng = np.random.default_rng(11)
    out = {}
    for n in (2048, 5001):
        th, om = rng.uniform(-3, 3, n), rng.normal(0, 1, n)
        for rep in range(2):
            r = m.py_kuramoto_run(th, om, 30, 0.05, 2.0, alpha=0.2, zeta=0.1, psi=0.4)
            out[f"k{n}_{rep}"] = np.concatenate([r["theta_final"], r["R_hist"], r["Psi_r_hist"]])
    n = 4096
    th, om = rng.uniform(-3, 3, n), rng.normal(0, 1, n)
    sysargs = (th, om, [0, 1000, 1000, 3000, n], rng.uniform(0, 2, (4, 4)), rng.uniform(-.3, .3, (4, 4)),
               np.array([0.1, 0.0, 0.2, 0.3]))
    for rep in range(2):
        r = m.py_upde_run(*sysargs, 20, 0.05, 0.5, 1.1, 0.4)
        out[f"u_{rep}"] = np.concatenate([r[key].ravel() for key in r])
    th_t = th
    ticks = []
    for step in range(20):
        t = m.py_upde_tick(*((th_t,) + sysargs[1:]), 0.05, 0.5, 1.1, 0.4)
        ticks.append((t["R_layer"], t["V_layer"], t["R_global"], t["V_global"]))
        th_t = t["theta1"]
    out["ticks"] = np.concatenate([th_t] + [np.concatenate([a, b, [c, d]]) for a, b, c, d in ticks])
    for n in (2047, 2048):
        out[f"kexact{n}"] = m.py_kuramoto_run(exact_phases(n), np.zeros(n), 1, 0.05, 1.0)["R_hist"]
    for n in (4095, 4096):
        r = m.py_upde_run(exact_phases(n), np.zeros(n), [0, n], np.ones((1, 1)), np.zeros((1, 1)), np.zeros(1),
                          1, 0.05, 0.0)
        out[f"uexact{n}"] = np.concatenate([r["R_layer_hist"][0], r["R_global_hist"]])
    big = rng.uniform(-3, 3, 20000)
    t = m.py_upde_tick(big, big * 0.1, [0, 7000, 20000], np.ones((2, 2)), np.zeros((2, 2)), np.ones(2), 0.05, 0.1)
    out["big_tick"] = np.concatenate([t[key] if isinstance(t[key], np.ndarray) else [t[key]] for key in t])
    np.savez(sys.argv[1], **out)
    """
)


@pytest.fixture(scope="module")
def runs_by_cpu_count(tmp_path_factory):
    if shutil.which("taskset") is None:
        pytest.skip("taskset is not available")
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs at least two CPUs")
    sets = {1: cpus[:1], 2: cpus[:2], 3: cpus[:3], len(cpus): cpus}
    results = {}
    for t, chosen in sorted(sets.items()):
        path = tmp_path_factory.mktemp("phase") / f"t{t}.npz"
        subprocess.run(["taskset", "-c", ",".join(map(str, chosen)), sys.executable, "-c", CHILD, str(path)],
                       check=True, env=os.environ.copy(), timeout=300)
        with np.load(path) as z:
            results[t] = {key: z[key] for key in z.files}
    return results


def test_threaded_runs_repeat_exactly_for_a_fixed_cpu_count(runs_by_cpu_count):
    for t, r in runs_by_cpu_count.items():
        for name in ("k2048", "k5001", "u"):
            assert r[f"{name}_0"].tobytes() == r[f"{name}_1"].tobytes(), (t, name)


def test_ticks_are_identical_for_every_cpu_count(runs_by_cpu_count):
    first = runs_by_cpu_count[1]
    for r in runs_by_cpu_count.values():
        assert r["big_tick"].tobytes() == first["big_tick"].tobytes()
        assert r["ticks"].tobytes() == first["ticks"].tobytes()


def test_single_cpu_run_is_the_serial_run_of_repeated_ticks(runs_by_cpu_count):
    r = runs_by_cpu_count[1]
    n, L, steps = 4096, 4, 20
    u = r["u_0"]
    theta_final = u[:n]
    r_layer, r_global = u[n:n + steps * L].reshape(steps, L), u[n + steps * L:n + steps * L + steps]
    v_off = n + steps * L + steps
    v_layer, v_global = u[v_off:v_off + steps * L].reshape(steps, L), u[v_off + steps * L:]
    ticks = r["ticks"]
    assert ticks[:n].tobytes() == theta_final.tobytes()
    per = ticks[n:].reshape(steps, 2 * L + 2)
    assert per[:, :L].tobytes() == r_layer.tobytes()
    assert per[:, L:2 * L].tobytes() == v_layer.tobytes()
    assert per[:, 2 * L].tobytes() == r_global.tobytes()
    assert per[:, 2 * L + 1].tobytes() == v_global.tobytes()


def chunked_r(n, t, threshold):
    """R of exact_phases(n) as the run forms it: one sum from the left on the
    serial path, per-chunk sums of ceil(n / t) oscillators combined in chunk
    order on the threaded one (from threshold oscillators and two CPUs up)."""
    th = exact_phases(n).tolist()
    cos = [1.0 if x == 0 else 6.123233995736766e-17 for x in th]
    sin = [0.0 if x == 0 else math.copysign(1.0, x) for x in th]
    if n >= threshold and t >= 2:
        c = -(-n // t)
        C = S = 0.0
        for a in range(0, n, c):
            pc = ps = -0.0
            for v, w in zip(cos[a:a + c], sin[a:a + c]):
                pc, ps = pc + v, ps + w
            C, S = C + pc, S + ps
    else:
        C = S = -0.0
        for v, w in zip(cos, sin):
            C, S = C + v, S + w
    C, S = C / n, S / n
    return math.sqrt(S * S + C * C)


def test_thread_thresholds_and_chunks_follow_the_cpu_count(runs_by_cpu_count):
    # Kuramoto runs split from 2048 oscillators, UPDE runs from 4096, into
    # ceil(N / T) chunks (T = 3 at N = 2048: 683, 683, 682); one fewer stays
    # serial. With one CPU everything is serial: R = 2 / N exactly.
    for t, r in runs_by_cpu_count.items():
        for n in (2047, 2048):
            assert r[f"kexact{n}"][0] == chunked_r(n, t, 2048), (t, n)
        for n in (4095, 4096):
            assert list(r[f"uexact{n}"]) == [chunked_r(n, t, 4096)] * 2, (t, n)
    assert runs_by_cpu_count[1]["kexact2048"][0] == 2 / 2048
    assert runs_by_cpu_count[2]["kexact2048"][0] != 2 / 2048


def test_runs_agree_across_cpu_counts_up_to_rounding(runs_by_cpu_count):
    base = runs_by_cpu_count[1]
    for r in runs_by_cpu_count.values():
        for name in ("k2048_0", "k5001_0", "u_0"):
            assert np.allclose(r[name], base[name], rtol=0, atol=1e-9), name


SPAWN_FAIL_CHILD = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import davure_dizize_native as m

    th, om = np.linspace(-1, 1, 4096), np.zeros(4096)
    # No phase call yet: the pool starts its helpers under the limit.

    def vm_bytes():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    # Room for a few thread stacks at most: later spawns fail with EAGAIN.
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + int(sys.argv[1]), resource.RLIM_INFINITY))
    calls = (lambda: m.py_kuramoto_run(th, om, 50, 0.1, 1.0),
             lambda: m.py_upde_run(th, om, [0, 4096], np.ones((1, 1)), np.zeros((1, 1)), np.zeros(1), 50, 0.1, 0.0))
    for call in calls:
        try:
            call()
            print("completed")
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), "|", e)
    """
)


@pytest.mark.parametrize("headroom", [4 << 20, 20 << 20])
def test_thread_that_cannot_start_ends_the_run_with_internal_failure(headroom):
    if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 4:
        pytest.skip("needs taskset and four CPUs")
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:4]))
    done = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", SPAWN_FAIL_CHILD, str(headroom)],
                          capture_output=True, text=True, env=os.environ.copy(), timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert len(lines) == 2
    for line in lines:  # a run either completes or fails this way; never hangs
        assert line == "completed" or line.startswith(
            "InternalFailure False | failed to spawn thread: Resource temporarily unavailable"), line
    if headroom == 4 << 20:
        assert all(line.startswith("InternalFailure") for line in lines)


def test_pool_works_again_in_a_forked_child():
    import warnings

    n = 6000
    th = np.random.default_rng(5).uniform(-3, 3, n)
    args = (th, th * 0.1, [0, 2500, n], np.ones((2, 2)), np.zeros((2, 2)), np.ones(2), 0.05, 0.2)
    parent = m.py_upde_tick(*args)  # the pool's helper threads exist now
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
        pid = os.fork()
    if pid == 0:
        try:
            child = m.py_upde_tick(*args)
            same = all(np.array_equal(np.asarray(child[key]), np.asarray(parent[key])) for key in parent)
            os._exit(0 if same else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
