"""PyTransportSolver: step validation and messages, and the two neoclassical
profile functions against their formulas evaluated in Python floats with the
same operand order (bit-exact)."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

NAN = float("nan")
INF = float("inf")


def fmax(x, c):
    return c if math.isnan(x) else max(x, c)


def fmin(x, c):
    return c if math.isnan(x) else min(x, c)


def clamp_nan(x, lo, hi):
    return lo if x < lo else (hi if x > hi else x)


def coulomb_log(t, n_m):
    return clamp_nan(17.7 + math.log(fmax(t, 0.01) / 10.0) - 0.5 * math.log(n_m / 1e20), 10.0, 25.0)


def chang_hinton_ref(rho, t, n_e, q, a=2.0, r0=6.2, b0=5.3, mass=2.0, z=1.5):
    if rho <= 0 or rho > 1 or t <= 0 or n_e <= 0 or q <= 0 or any(map(math.isnan, (rho, t, n_e, q))):
        return 0.01
    eps = rho * a / r0
    if eps <= 1e-6:
        return 0.01
    e = 1.602176634e-16 * t
    m_i = mass * 1.67262192369e-27
    v2 = (e + e) / m_i
    v_th = math.sqrt(v2)
    if not math.isfinite(v_th) or v2 == 0:
        return 0.01
    n_m = n_e * 1e19
    ln_l = coulomb_log(t, n_m)
    rho_i = (v_th * m_i) / (1.602176634e-19 * b0)
    nu = (n_m * z * z * 6.589334809095623e-76 * ln_l) / (math.sqrt(m_i) * 5.238458586336457e-21 * math.pow(e, 1.5))
    eps15 = math.pow(eps, 1.5)
    nu_star = r0 * q * nu / (v_th * eps15)
    chi = (1 + 1.54 * eps) * 0.66 * (q * q) * (rho_i * rho_i) * nu / ((1 + 0.74 * math.pow(nu_star, 2.0 / 3.0)) * eps15)
    return max(chi, 0.01) if math.isfinite(chi) and chi > 0 else 0.01


def sauter_ref(rho, te, ti, ne, q, eps, b):
    n = len(rho)
    out = [0.0] * n
    if n < 3 or not math.isfinite(b) or not b > 0:
        return out
    k = 0.8064516129032259
    qe = 1.602176634e-19
    for i in range(1, n - 1):
        e_, Te, Ti, Ne, Q = eps[i], te[i], ti[i], ne[i], q[i]
        if e_ < 1e-6 or Te <= 0 or Ti <= 0 or Ne <= 0 or Q <= 0:
            continue
        d = (1 + 1.46 * math.sqrt(e_)) * math.sqrt(1 - fmin(e_ * e_, 0.999999))
        if d <= 1e-12:
            continue
        E_e = Te * 1000.0 * qe
        if E_e == 0 or not math.isfinite(E_e):
            continue
        v2 = (E_e + E_e) / 9.1093837e-31
        if v2 == 0:
            continue
        v_te = math.sqrt(v2)
        n_m = Ne * 1e19
        ln_l = coulomb_log(Te, n_m)
        nu_e = (n_m * 1.5 * 6.589334809095623e-76 * ln_l) / (math.pow(E_e, 1.5) * 4.9997468167055706e-36)
        if not (math.isfinite(nu_e) and nu_e > 0):
            continue
        f_t = fmin(fmax(1 - ((1 - e_) * (1 - e_)) / d, 0.0), 1.0)
        nu_s = (nu_e * Q) / (fmax(math.pow(e_, 1.5), 1e-9) * v_te)
        c1 = (f_t * k) / (1 + math.sqrt(nu_s) * k + ((1 - f_t) * (1 - f_t)) * 0.25 * nu_s)
        c2 = (0.98 * f_t / 2.49) / (1 + 0.22 * math.sqrt(nu_s) + 0.19 * nu_s * (1 - f_t))
        delta = fmax(abs(rho[i + 1] - rho[i - 1]), 1e-12)
        dn = (ne[i + 1] - ne[i - 1]) * 1e19 / delta
        dte = ((te[i + 1] - te[i - 1]) * 1000.0) * qe / delta
        dti = (ti[i + 1] - ti[i - 1]) * 1000.0 * qe / delta
        b_p = e_ * b / fmax(Q, 0.1)
        E_i = Ti * 1000.0 * qe
        r = Ti * c1 / fmax(Te, 0.01)
        s = r * dti / fmax(E_i, 1e-30) + (c2 * dte / fmax(E_e, 1e-30) + c1 * dn / fmax(n_m, 1e10))
        j = s * (-n_m * E_e / fmax(b_p, 1e-10))
        if math.isfinite(j):
            out[i] = j
    return out


@pytest.fixture
def solver():
    return dd.PyTransportSolver()


def arr(*v):
    return np.array(v, dtype=float)


# ---------------------------------------------------------------- stepping

def test_steps_return_none_and_keep_going(solver):
    assert solver.transport_step(0.0, 0.01) is None
    assert solver.evolve_profiles(0.0) is None
    assert solver.transport_step(-0.0, 0.5) is None
    assert solver.evolve_profiles(-0.0) is None
    for p in (10.0, 30.0, 50.0, 200.0):
        solver.transport_step(p, 0.05)
        solver.evolve_profiles(p)


CFG = "Configuration error: "


@pytest.mark.parametrize("call, message", [
    (lambda s: s.transport_step(-1.0, 0.01), "transport step requires finite p_aux_mw >= 0, got -1"),
    (lambda s: s.transport_step(NAN, 0.01), "transport step requires finite p_aux_mw >= 0, got NaN"),
    (lambda s: s.transport_step(1.0, 0.0), "transport step requires finite dt > 0, got 0"),
    (lambda s: s.transport_step(1.0, NAN), "transport step requires finite dt > 0, got NaN"),
    (lambda s: s.transport_step(1.0, -INF), "transport step requires finite dt > 0, got -inf"),
    (lambda s: s.transport_step(-2.5, NAN), "transport step requires finite p_aux_mw >= 0, got -2.5"),
    (lambda s: s.evolve_profiles(INF), "transport evolve requires finite p_aux_mw >= 0, got inf"),
    (lambda s: s.evolve_profiles(-1e-7), "transport evolve requires finite p_aux_mw >= 0, got -0.0000001"),
])
def test_step_validation_messages(solver, call, message):
    with pytest.raises(ValueError) as ei:
        call(solver)
    assert str(ei.value) == CFG + message
    solver.transport_step(1.0, 0.01)  # still usable afterwards


def test_argument_kinds_and_borrow_rules(solver):
    with pytest.raises(TypeError):
        solver.transport_step("1", 0.01)
    with pytest.raises(TypeError):
        solver.evolve_profiles(None)
    solver.transport_step(p_aux_mw=1, dt=np.float64(0.02))
    assert dd.PyTransportSolver.__text_signature__ == "()"
    assert not [a for a in dir(solver) if not a.startswith("_") and a not in (
        "transport_step", "evolve_profiles", "chang_hinton_chi_profile", "sauter_bootstrap_profile")]


# ---------------------------------------------------------------- Chang-Hinton

@pytest.mark.parametrize("point, approx", [
    ((0.5, 5.0, 5.0, 2.0), 0.0642),
    ((0.1, 2.0, 10.0, 1.0), 0.184),
    ((0.0, 5.0, 5.0, 2.0), 0.01),
    ((1.2, 5.0, 5.0, 2.0), 0.01),
])
def test_chang_hinton_documented_points(solver, point, approx):
    out = solver.chang_hinton_chi_profile(*(arr(v) for v in point))
    assert out[0] == pytest.approx(approx, rel=3e-3)


def test_chang_hinton_matches_formula_bit_for_bit(solver):
    rng = np.random.default_rng(0)
    n = 200
    rho = rng.uniform(-0.1, 1.1, n)
    t = rng.uniform(-1, 20, n)
    ne = rng.uniform(-1, 15, n)
    q = rng.uniform(-0.5, 5, n)
    rho[:4] = [1.0, NAN, 0.3, 1e-7]
    t[2] = NAN
    t[0], ne[0], q[0] = 3.0, 5.0, 2.0
    out = solver.chang_hinton_chi_profile(rho, t, ne, q)
    ref = [chang_hinton_ref(*v) for v in zip(rho, t, ne, q)]
    assert list(out) == ref
    assert out.min() >= 0.01 and out[0] > 0.01 and out[1] == 0.01 and out[2] == 0.01


def test_chang_hinton_long_profile_over_wide_magnitudes_bit_for_bit(solver):
    # Several blocks and a partial vector, temperatures and densities over
    # many decades (tiny, huge, overflowing powers) and the exits in between.
    rng = np.random.default_rng(5)
    n = 1037
    rho = rng.uniform(-0.05, 1.05, n)
    t = 10.0 ** rng.uniform(-12, 12, n)
    ne = 10.0 ** rng.uniform(-15, 15, n)
    q = 10.0 ** rng.uniform(-3, 3, n)
    t[::97], ne[::89], q[::83] = NAN, INF, 0.0
    out = solver.chang_hinton_chi_profile(rho, t, ne, q)
    assert list(out) == [chang_hinton_ref(*v) for v in zip(rho.tolist(), t.tolist(), ne.tolist(), q.tolist())]
    assert (out > 0.01).sum() > n // 5


def test_chang_hinton_lengths_and_empty(solver):
    assert solver.chang_hinton_chi_profile(arr(), arr(), arr(), arr()).shape == (0,)
    rho = np.linspace(0, 1, 50)
    with pytest.raises(ValueError) as ei:
        solver.chang_hinton_chi_profile(rho, rho, rho, rho[:49])
    assert str(ei.value) == "q length mismatch: expected 50, got 49"
    with pytest.raises(ValueError) as ei:
        solver.chang_hinton_chi_profile(rho, rho[:3], rho[:2], rho)
    assert str(ei.value) == "t_i_kev length mismatch: expected 50, got 3"
    with pytest.raises(TypeError):
        solver.chang_hinton_chi_profile(list(rho), rho, rho, rho)


# ---------------------------------------------------------------- Sauter

SAUTER_CASE = dict(rho=arr(0, 0.25, 0.5, 0.75, 1), t_e_kev=arr(10, 8, 5, 2, 0.5), t_i_kev=arr(10, 8, 5, 2, 0.5),
                   n_e_19=arr(10, 9, 7, 4, 1), q=arr(1, 1.5, 2, 3, 4), epsilon=arr(0, 0.08, 0.16, 0.24, 0.32),
                   b_field=5.3)


def test_sauter_documented_profile(solver):
    out = solver.sauter_bootstrap_profile(**SAUTER_CASE)
    np.testing.assert_allclose(out, [0, 3.126e5, 2.763e5, 1.404e5, 0], rtol=1e-3, atol=0)
    assert list(out) == sauter_ref(*SAUTER_CASE.values())


def test_sauter_matches_formula_on_random_profiles(solver):
    rng = np.random.default_rng(7)
    n = 64
    args = [np.sort(rng.uniform(0, 1, n)), rng.uniform(-0.5, 15, n), rng.uniform(-0.5, 15, n),
            rng.uniform(-0.5, 12, n), rng.uniform(-0.2, 5, n), rng.uniform(-1e-6, 0.4, n)]
    args[1][5] = NAN
    args[5][9] = 1e-7
    out = solver.sauter_bootstrap_profile(*args, 3.1)
    ref = sauter_ref(*args, 3.1)
    assert list(out) == ref
    assert out[9] == 0 and out[0] == 0 and out[-1] == 0 and np.count_nonzero(out) > 10


@pytest.mark.parametrize("b_field", [0.0, -1.0, NAN, INF])
def test_sauter_unusable_field_gives_zeros(solver, b_field):
    case = dict(SAUTER_CASE, b_field=b_field)
    assert list(solver.sauter_bootstrap_profile(**case)) == [0.0] * 5


def test_sauter_short_profiles_and_lengths(solver):
    two = arr(0.2, 0.4)
    assert list(solver.sauter_bootstrap_profile(two, two, two, two, two, two, 5.0)) == [0, 0]
    case = dict(SAUTER_CASE, epsilon=arr(0, 0.1))
    with pytest.raises(ValueError) as ei:
        solver.sauter_bootstrap_profile(**case)
    assert str(ei.value) == "epsilon length mismatch: expected 5, got 2"
    case = dict(SAUTER_CASE, t_e_kev=arr(1), q=arr(1))
    with pytest.raises(ValueError) as ei:
        solver.sauter_bootstrap_profile(**case)
    assert str(ei.value) == "t_e_kev length mismatch: expected 5, got 1"
