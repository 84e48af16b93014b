"""Runaway-electron Fokker-Planck solver against the same explicit scheme in
Python floats, its sources one by one, and the conservation of the
advection's flux form."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

QE, MEC = 1.602e-19, 2.7308781999999996e-22


def grid_ref(n, p_max=100.0):
    span = math.log10(p_max) + 2
    g = float(max(n - 1, 1))
    p = [math.pow(10, ((i / g) * span) + (-2)) for i in range(n)]
    if n == 1:
        dp = [0.0]
    else:
        dp = [0.0] * n
        if n:
            dp[0] = p[1] - p[0]
            dp[-1] = p[-1] - p[-2]
            for i in range(1, n - 1):
                dp[i] = (p[i + 1] - p[i - 1]) * 0.5
    return p, dp


def critical(n_e):
    g = ((((4.111379208e-57 * n_e) * 15) / 8.065343311446752e-35) * QE) / MEC
    return g, (g * MEC) / QE


def step_ref(p, dp, f, dt, e, n_e, t_e, z):
    n = len(p)
    g, e_c = critical(n_e)
    theta = t_e / 511000
    if not theta > 1e-6:
        theta = 1e-6
    a = [((e * QE) / MEC - ((1 + z) / (theta + p[i] * p[i]) + 1) * g)
         + ((p[i] * (-5.443198267620254)) * math.sqrt(p[i] * p[i] + 1)) * math.sqrt(1 + z) for i in range(n)]
    rate = (math.sqrt(((1 + z) * math.pi) * 0.5) * (e / e_c - 1)) * 100 if e > e_c else 0.0
    s_av = [v * rate for v in f]
    s_seed = [1e15 if (e > 0.05 * e_c and i < 5) else 0.0 for i in range(n)]
    n_re = -0.0
    for i in range(min(len(dp), len(f))):
        n_re += f[i] * dp[i]
    s_k = [(((1 / (p[i] * p[i] + 1e-4)) * n_e) * n_re) * 1e-25 if n_re > 1e6 else 0.0 for i in range(n)]
    fn = list(f)
    s = [0.0] * n
    for i in range(1, n - 1):
        b, c = f[i] - f[i - 1], f[i + 1] - f[i]
        if b * c > 0:
            s[i] = b if abs(b) <= abs(c) else c
    flux = [0.0] * n
    for i in range(n - 1):
        flux[i] = (0.5 * s[i] + f[i]) * a[i] if a[i] >= 0 else (f[i + 1] - 0.5 * s[i + 1]) * a[i]
    if n >= 3:
        for i in range(1, n - 1):
            fn[i] = fn[i] - (dt / dp[i]) * (flux[i] - flux[i - 1])
        for i in range(1, n - 1):
            fn[i] = (((f[i + 1] - 2 * f[i]) + f[i - 1]) * (1e-5 * dt)) / (dp[i] * dp[i]) + fn[i]
        for i in range(1, n - 1):
            fn[i] = ((s_av[i] + s_seed[i]) + s_k[i]) * dt + fn[i]
    fn = [v if v > 0 else 0.0 for v in fn]
    dens = -0.0
    for i in range(min(len(dp), len(fn))):
        dens += fn[i] * dp[i]
    cur = -0.0
    for i in range(min(len(p), len(fn), len(dp))):
        cur += ((fn[i] * QE) * ((p[i] * 2.998e8) / math.sqrt(p[i] * p[i] + 1))) * dp[i]
    return fn, dens, cur


def test_default_grid():
    s = dd.PyFokkerPlanckSolver()
    p, dp = grid_ref(200)
    assert s.get_p().tolist() == p and s.get_dp().tolist() == dp
    assert s.get_p()[0] == 0.01 and s.get_p()[-1] == pytest.approx(100.0, rel=1e-14)
    assert s.time == 0.0 and not s.get_f().any() and len(s.get_f()) == 200


@pytest.mark.parametrize("n, p_max", [(0, 100.0), (1, 100.0), (2, 10.0), (7, 30.0), (50, 1e3)])
def test_grid_sizes(n, p_max):
    s = dd.PyFokkerPlanckSolver(np_grid=n, p_max=p_max)
    p, dp = grid_ref(n, p_max)
    assert s.get_p().tolist() == p and s.get_dp().tolist() == dp and len(s.get_f()) == n


CASES = [
    # dt, E, n_e, T_e, Z: below seed threshold, seed only, avalanche, strong field
    (1e-4, 0.01, 1e20, 1000.0, 1.0),
    (1e-4, 0.5, 1e20, 5000.0, 1.5),
    (2e-5, 3.0, 5e19, 2e4, 2.0),
    (1e-6, 40.0, 1e20, 10.0, 3.0),
]


@pytest.mark.parametrize("case", CASES)
def test_steps_match_the_scheme_bit_for_bit(case):
    rng = np.random.default_rng(7)
    s = dd.PyFokkerPlanckSolver(np_grid=40, p_max=50.0)
    p, dp = s.get_p().tolist(), s.get_dp().tolist()
    f = (rng.uniform(0, 1e8, 40) * np.exp(-np.arange(40) / 8.0)).tolist()
    f[3] = -5.0  # clamped by the first step
    s.set_f(f)
    t = 0.0
    for _ in range(4):
        f, dens, cur = step_ref(p, dp, f, *case)
        t = case[0] + t
        assert s.step(*case) == (dens, cur)
    assert s.get_f().tolist() == f and s.time == t


def test_zero_distribution_below_seed_threshold_stays_zero():
    s = dd.PyFokkerPlanckSolver(np_grid=30)
    _, e_c = critical(1e20)
    assert s.step(1e-3, 0.05 * e_c, 1e20, 1000.0, 1.0) == (0.0, 0.0)
    assert s.time == 1e-3 and not s.get_f().any()


def test_seed_fills_cells_one_to_four_only():
    s = dd.PyFokkerPlanckSolver(np_grid=10)
    _, e_c = critical(1e20)
    s.step(2e-3, 0.5 * e_c, 1e20, 1000.0, 1.0)
    assert s.get_f().tolist() == [0.0] + [1e15 * 2e-3] * 4 + [0.0] * 5


def test_knock_on_source_switches_on_strictly_above_1e6():
    p, dp = grid_ref(10)
    f9 = 1e6 / dp[9]
    while f9 * dp[9] < 1e6:
        f9 = math.nextafter(f9, math.inf)
    while f9 * dp[9] > 1e6:
        f9 = math.nextafter(f9, -math.inf)
    assert f9 * dp[9] == 1e6
    results = []
    for value in (f9, f9 * 1.0000001):
        f = [0.0] * 9 + [value]
        s = dd.PyFokkerPlanckSolver(np_grid=10)
        s.set_f(f)
        s.step(1e-3, 0.0, 1e20, 1000.0, 1.0)
        assert s.get_f().tolist() == step_ref(p, dp, f, 1e-3, 0.0, 1e20, 1000.0, 1.0)[0]
        results.append(s.get_f())
    # Cell 1 is out of reach of the tail's transport: only the knock-on term
    # (n_e n_RE 1e-25 / (p^2 + 1e-4)) dt, about 11 here, can fill it.
    assert results[0][1] == 0.0
    assert results[1][1] > 1.0


def test_advection_flux_form_conserves_density_up_to_boundary_fluxes():
    # Transport only (no sources: E = 0, n_RE < 1e6): the interior change of
    # sum f dp is the flux through the two outer faces plus the small diffusion.
    n = 60
    s = dd.PyFokkerPlanckSolver(np_grid=n, p_max=10.0)
    p, dp = grid_ref(n, 10.0)
    f = [0.0] * n
    for i in range(20, 40):
        f[i] = 1e3 * math.exp(-((i - 30) / 4.0) ** 2)
    s.set_f(f)
    before = sum(a * b for a, b in zip(f, dp))
    assert before < 1e6
    dt = 1e-9
    dens, _ = s.step(dt, 0.0, 1e18, 1000.0, 1.0)
    assert dens == pytest.approx(before, rel=1e-12)
    # Electrons drift down in momentum under drag and loss alone.
    g = s.get_f()
    mean_before = sum(pi * fi * di for pi, fi, di in zip(p, f, dp)) / before
    mean_after = sum(pi * fi * di for pi, fi, di in zip(p, g, dp)) / dens
    assert mean_after < mean_before


def test_small_grids_only_clamp():
    for n in (1, 2):
        s = dd.PyFokkerPlanckSolver(np_grid=n)
        s.set_f([-1.0, 2.0, -0.0, float("nan")][: n + 2])
        s.step(1e-3, 100.0, 1e20, 1000.0, 1.0)
        got = s.get_f().tolist()
        assert got == [0.0, 2.0, 0.0, 0.0][: n + 2]
        assert all(math.copysign(1, v) == 1 for v in got)


def test_longer_distribution_tail_is_only_clamped_and_not_summed():
    s = dd.PyFokkerPlanckSolver(np_grid=5)
    s.set_f([0.0] * 5 + [-3.0, 7.0])
    dens, cur = s.step(1e-3, 0.0, 1e20, 1000.0, 1.0)
    assert s.get_f().tolist()[5:] == [0.0, 7.0]
    assert dens == 0.0 and cur == 0.0


def test_short_distribution_fails_without_changing_state():
    s = dd.PyFokkerPlanckSolver(np_grid=5)
    s.set_f([1.0, 2.0])
    for advance in (s.step, lambda *a: s.run(2, *a)):
        with pytest.raises(ValueError) as err:
            advance(1e-3, 0.0, 1e20, 1000.0, 1.0)
        assert str(err.value) == "fokker-planck f length mismatch: expected at least 5, got 2"
        assert s.get_f().tolist() == [1.0, 2.0] and s.time == 0.0
    empty = dd.PyFokkerPlanckSolver(np_grid=0)
    with pytest.raises(BaseException) as err:
        empty.step(1e-3, 0.0, 1e20, 1000.0, 1.0)
    assert type(err.value).__name__ == "InternalFailure"
    assert empty.time == 0.0


def test_run_and_empty_sums():
    s = dd.PyFokkerPlanckSolver(np_grid=12)
    out = s.run(3, 1e-3, 0.0, 1e20, 1000.0, 1.0)
    assert out == [(0.0, 0.0)] * 3 and s.time == 1e-3 + 1e-3 + 1e-3
    assert s.run(0, 1e-3, 0.0, 1e20, 1000.0, 1.0) == [] and s.time == 1e-3 + 1e-3 + 1e-3
    one = dd.PyFokkerPlanckSolver(np_grid=1)
    one.set_f([])
    dens, cur = one.step(1.0, 0.0, 1e20, 1000.0, 1.0)
    assert math.copysign(1, dens) == -1 and math.copysign(1, cur) == -1


def test_set_f_conversion_and_copies():
    s = dd.PyFokkerPlanckSolver(np_grid=3)
    s.set_f((1, 2.5, np.float64(3)))
    f = s.get_f()
    f[0] = 99.0
    assert s.get_f().tolist() == [1.0, 2.5, 3.0]
    s.set_f(np.array([4.0, 5.0, 6.0]))
    assert s.get_f().tolist() == [4.0, 5.0, 6.0]
    with pytest.raises(TypeError) as err:
        s.set_f("123")
    assert "while processing 'values'" in err.value.__notes__
    with pytest.raises(TypeError):
        s.set_f([1.0, None])
    with pytest.raises(AttributeError):
        s.time = 1.0
