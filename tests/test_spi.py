"""Shattered-pellet ablation: mass bookkeeping (what the fragments lose is what
the bins receive), the ablation law evaluated in Python floats, the fixed
fragment cloud, flight times and the argument rules."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

ATOM_MASS = 3.34988e-26
# Two bins so narrow that the shell volume floors at 1 m^3 and every fragment
# inside rho <= 1.2 lands in bin 0 or 1: the bins then hold atoms/s exactly.
NARROW = [0.0, 1e-12]


def radius_of(mass):
    return math.cbrt(mass / 1444.0 * 3.0 / 12.566370614359172)


def ablated(mass, ne, te, dt):
    return (100.0 * radius_of(mass)) ** 1.33 * (te ** 1.64 * 2.0 * max(ne / 10.0, 0.0) ** 0.33) / 1000.0 * dt


def fly_cold(s, seconds, steps=10):
    for _ in range(steps):
        assert not s.step(seconds / steps, [1.0], [0.0], NARROW).any()


def test_fresh_cloud():
    s = dd.PySpiAblationSolver()
    assert s.n_active() == 100
    total = -0.0
    for _ in range(100):
        total += 0.01 / 100
    assert s.total_mass() == total
    assert radius_of(1e-4) == pytest.approx(2.5475e-3, rel=1e-4)


def test_same_arguments_give_the_same_cloud():
    a, b = dd.PySpiAblationSolver(50, 0.02, 300.0, 0.3), dd.PySpiAblationSolver(50, 0.02, 300.0, 0.3)
    r = np.linspace(0.0, 1.0, 17)
    for k in range(40):
        ne, te = [5.0, 3.0, 1.0], [2.0 + k, 1.0, 0.2]
        assert np.array_equal(a.step(5e-4, ne, te, r), b.step(5e-4, ne, te, r))
        assert (a.total_mass(), a.n_active()) == (b.total_mass(), b.n_active())


def test_lost_mass_equals_deposited_atoms():
    s = dd.PySpiAblationSolver(n_fragments=40, dispersion=0.05)
    dt, deposited, lost = 2e-4, 0.0, 0.0
    before = s.total_mass()
    for k in range(200):
        d = s.step(dt, [20.0, 10.0, 1.0], [30.0, 15.0, 0.1], NARROW)
        deposited += d.sum() * ATOM_MASS * dt
        after = s.total_mass()
        assert after <= before and np.all(d >= 0)
        lost += before - after
        before = after
    assert lost > 0.5 * 0.01  # most of the pellet ablated on the way in
    assert deposited == pytest.approx(lost, rel=1e-9)


def test_single_fragment_follows_the_ablation_law():
    s = dd.PySpiAblationSolver(n_fragments=1, total_mass_kg=1e-3, dispersion=0.0)
    fly_cold(s, 0.02)  # 4 m at 200 m/s (+-10 %): well inside rho <= 1.2
    m0 = s.total_mass()
    ne, te, dt = 8.0, 2.5, 1e-4
    d = s.step(dt, [ne], [te], NARROW)
    dm = ablated(m0, ne, te, dt)
    assert 0 < dm < m0
    assert s.total_mass() == m0 - dm
    assert d.sum() == pytest.approx(dm / ATOM_MASS / dt, rel=1e-12)
    # The next step uses the radius of the smaller fragment.
    m1 = s.total_mass()
    s.step(dt, [ne], [te], NARROW)
    assert s.total_mass() == m1 - ablated(m1, ne, te, dt)


def test_fragment_used_up_deposits_exactly_its_remaining_mass():
    s = dd.PySpiAblationSolver(n_fragments=1, total_mass_kg=1e-3, dispersion=0.0)
    fly_cold(s, 0.02)
    d = s.step(1e-4, [10.0], [1.0e6], NARROW)
    assert s.n_active() == 0 and s.total_mass() == 0.0
    assert d.sum() == pytest.approx(1e-3 / ATOM_MASS / 1e-4, rel=1e-12)
    assert not s.step(1e-4, [10.0], [1.0e6], NARROW).any()


def test_deposits_begin_when_the_cloud_reaches_rho_1_2():
    # Without dispersion the fragments fly along -x from x = 10 m and enter
    # rho <= 1.2 at x = 8.6 m: about 7 ms at 200 m/s, speeds spread by 10 %.
    s = dd.PySpiAblationSolver(dispersion=0.0)
    first = None
    for k in range(1, 16):
        if s.step(1e-3, [10.0], [0.05], NARROW).any() and first is None:
            first = k
    assert first is not None and 5 <= first <= 9


def test_cold_plasma_ablates_nothing_but_fragments_keep_flying():
    s = dd.PySpiAblationSolver(dispersion=0.0)
    fly_cold(s, 0.2, steps=200)  # 40 m: through the torus and out the far side
    assert (s.n_active(), s.total_mass()) == (100, dd.PySpiAblationSolver().total_mass())
    assert not s.step(1e-3, [10.0], [100.0], NARROW).any()
    fresh = dd.PySpiAblationSolver(dispersion=0.0)
    fly_cold(fresh, 0.02)
    assert fresh.step(1e-3, [10.0], [100.0], NARROW).any()


def test_single_radius_bin_and_empty_grid():
    a, b = dd.PySpiAblationSolver(n_fragments=10, dispersion=0.0), dd.PySpiAblationSolver(n_fragments=10, dispersion=0.0)
    fly_cold(a, 0.02)
    fly_cold(b, 0.02)
    one = a.step(1e-4, [10.0], [2.0], [0.7])
    assert one.shape == (1,) and one[0] > 0
    empty = b.step(1e-4, [10.0], [2.0], [])
    assert empty.shape == (0,)
    assert a.total_mass() == b.total_mass()  # the mass loss counts without bins


def test_profiles_interpolate_between_edge_values():
    # A profile that is constant over the plasma acts like its single value.
    a, b = dd.PySpiAblationSolver(n_fragments=20), dd.PySpiAblationSolver(n_fragments=20)
    r = np.linspace(0, 1, 9)
    for _ in range(30):
        assert np.array_equal(a.step(5e-4, [6.0] * 7, [2.0] * 5, r), b.step(5e-4, [6.0], [2.0], r))


def test_empty_profile_inside_the_plasma_is_an_internal_failure():
    s = dd.PySpiAblationSolver(n_fragments=3, dispersion=0.0)
    fly_cold(s, 0.02)
    with pytest.raises(BaseException) as ei:
        s.step(1e-4, [], [2.0], NARROW)
    assert type(ei.value).__name__ == "InternalFailure"
    # Outside the plasma the profiles are never read.
    far = dd.PySpiAblationSolver(n_fragments=3)
    assert not far.step(1e-4, [], [], NARROW).any()


@pytest.mark.parametrize("plasma_ne, plasma_te", [([], [2.0]), ([10.0], [])])
def test_failed_step_changes_no_fragment(plasma_ne, plasma_te):
    # The failing step leaves every fragment where it was: the steps after it
    # equal those of a twin that never saw it (positions, masses, flags).
    failing, twin = (dd.PySpiAblationSolver(n_fragments=30, dispersion=0.2) for _ in range(2))
    for s in (failing, twin):
        fly_cold(s, 0.02)
    assert failing.step(1e-4, [10.0], [2.0], NARROW).any()  # fragments inside the plasma
    twin.step(1e-4, [10.0], [2.0], NARROW)
    with pytest.raises(BaseException) as ei:
        failing.step(1e-3, plasma_ne, plasma_te, NARROW)
    assert type(ei.value).__name__ == "InternalFailure"
    hot = (2e-4, [20.0, 3.0], [40.0, 1.0], np.linspace(0.0, 1.0, 7))
    for _ in range(40):
        assert np.array_equal(failing.step(*hot), twin.step(*hot))
        assert (failing.total_mass(), failing.n_active()) == (twin.total_mass(), twin.n_active())
    assert twin.n_active() < 30


@pytest.mark.parametrize("kwargs, msg", [
    ({"n_fragments": 0}, "Configuration error: n_fragments must be > 0"),
    ({"total_mass_kg": 0.0}, "Configuration error: total_mass must be finite and > 0"),
    ({"total_mass_kg": -1.0}, "Configuration error: total_mass must be finite and > 0"),
    ({"total_mass_kg": math.nan}, "Configuration error: total_mass must be finite and > 0"),
    ({"total_mass_kg": math.inf}, "Configuration error: total_mass must be finite and > 0"),
    ({"n_fragments": 0, "total_mass_kg": -1.0}, "Configuration error: n_fragments must be > 0"),
])
def test_constructor_errors(kwargs, msg):
    with pytest.raises(ValueError) as ei:
        dd.PySpiAblationSolver(**kwargs)
    assert str(ei.value) == msg


def test_unchecked_velocity_and_argument_kinds():
    dd.PySpiAblationSolver(velocity_mps=math.nan, dispersion=-5.0)
    with pytest.raises(OverflowError):
        dd.PySpiAblationSolver(n_fragments=-1)
    with pytest.raises(MemoryError):
        dd.PySpiAblationSolver(n_fragments=2**62)
    s = dd.PySpiAblationSolver()
    with pytest.raises(TypeError) as ei:
        s.step(1e-3, "10", [1.0], [0.0])
    assert ei.value.__notes__ == ["while processing 'plasma_ne'"]
    assert s.step(1e-3, np.array([1.0]), (1.0,), np.linspace(0, 1, 3)).shape == (3,)
