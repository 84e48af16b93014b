"""Tearing modes: the Modified Rutherford increment against the formula in
Python floats, and the statistics of stochastic shots (onset draw, Gaussian
noise recovered from the signal)."""
import math

import numpy as np
import pytest
from scipy import stats

import davure_dizize_native as dd


def growth_ref(w, delta_prime, beta_p, w_crit_sq):
    d = w * w + w_crit_sq
    q = w / d
    drive = beta_p * q + delta_prime
    factor = (w / -12.0) + 1.0
    return factor * drive


def rutherford_ref(w, delta_prime, beta_p, w_crit, dt):
    return growth_ref(w, delta_prime, beta_p, w_crit * w_crit) * dt


@pytest.mark.parametrize(
    "args",
    [
        (0.1, -0.5, 0.8, 0.05, 0.01),
        (1.6, -0.1, 0.8, 0.05, 0.01),
        (3.3, 0.2, 1.7, 0.3, 0.5),
        (1e-8, -0.5, 0.8, 1e-6, 1.0),
        (20.0, -0.5, 0.8, 0.05, 0.01),
        (0.7, 0.0, -2.0, 0.0, 3.0),
    ],
)
def test_rutherford_increment_matches_formula_bit_for_bit(args):
    assert dd.rutherford_island_growth(*args) == rutherford_ref(*args)


def test_rutherford_special_points():
    # No island: only the classical drive; saturation width: exactly zero; 0/0: NaN.
    assert dd.rutherford_island_growth(0.0, -0.5, 0.8, 0.05, 0.01) == -0.5 * 0.01
    assert dd.rutherford_island_growth(12.0, 0.3, 0.8, 0.05, 0.01) == 0.0
    assert math.isnan(dd.rutherford_island_growth(0.0, -0.5, 0.8, 0.0, 0.01))
    assert math.isnan(dd.rutherford_island_growth(float("nan"), -0.5, 0.8, 0.05, 0.01))


def test_rutherford_keywords_and_conversion_errors():
    assert dd.rutherford_island_growth(w=0.2, delta_prime=-0.5, beta_p=0.8, w_crit=0.05, dt=1) == rutherford_ref(
        0.2, -0.5, 0.8, 0.05, 1.0
    )
    with pytest.raises(TypeError) as e:
        dd.rutherford_island_growth(0.2, "x", 0.8, 0.05, 0.01)
    assert "while processing 'delta_prime'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError):
        dd.rutherford_island_growth(0.2, -0.5, 0.8, 0.05)


def test_zero_steps_gives_empty_undisrupted_shot():
    assert dd.simulate_tearing_mode(0) == ([], 0, -1)
    assert dd.simulate_tearing_mode(0, seed=3) == ([], 0, -1)


def test_seeded_shots_repeat_and_unseeded_shots_differ():
    a = dd.simulate_tearing_mode(300, seed=11)
    assert a == dd.simulate_tearing_mode(300, 11, 0.8, 0.05)
    assert a == dd.simulate_tearing_mode(300, seed=11, beta_p=0.8, w_crit=0.05)
    assert a[0] != dd.simulate_tearing_mode(300, seed=12)[0]
    assert dd.simulate_tearing_mode(50)[0] != dd.simulate_tearing_mode(50)[0]
    assert dd.simulate_tearing_mode(50, seed=None)[0] != dd.simulate_tearing_mode(50, seed=None)[0]


def test_signal_obeys_floor_and_deterministic_drift():
    signal, label, ttd = dd.simulate_tearing_mode(150, seed=5)
    assert len(signal) == 150 and label == 0 and ttd == -1
    assert min(signal) >= 0.001
    assert all(isinstance(v, float) for v in signal)


@pytest.mark.parametrize("bad", [-1, 2**64, 1.5, "3"])
def test_seed_and_steps_conversion_errors(bad):
    exc = OverflowError if isinstance(bad, int) else TypeError
    with pytest.raises(exc):
        dd.simulate_tearing_mode(10, seed=bad)
    with pytest.raises(exc):
        dd.simulate_tearing_mode(bad)


def test_noise_recovered_from_signal_is_standard_normal():
    # Before any onset (>= 200) delta_prime is -0.5; where the drifted value x
    # is far above the 0.001 floor, w = x + 0.02 xi exactly up to one rounding.
    xi = []
    wc2 = 0.05 * 0.05
    for seed in range(60):
        signal, _, _ = dd.simulate_tearing_mode(190, seed=seed)
        w_prev = 0.01
        for w in signal:
            x = growth_ref(w_prev, -0.5, 0.8, wc2) * 0.01 + w_prev
            if x > 0.3:
                xi.append((w - x) / 0.02)
            w_prev = w
    xi = np.array(xi)
    assert len(xi) > 8000
    assert abs(xi.mean()) < 5 / math.sqrt(len(xi))
    assert abs(xi.std() - 1.0) < 5 * math.sqrt(0.5 / len(xi))
    assert stats.kstest(xi, "norm").pvalue > 1e-3


def test_onset_is_uniform_in_200_799_or_absent_with_equal_odds():
    # With beta_p = 2 every shot disrupts well after its destabilising event,
    # so onset = (disruption step) - time_to_disruption is observable; shots
    # without an onset pass it at step 10000 (counted from 9999).
    onsets = []
    for seed in range(400):
        signal, label, ttd = dd.simulate_tearing_mode(20000, seed=seed, beta_p=2.0)
        assert label == 1 and signal[-1] > 8 and max(signal[:-1]) <= 8
        onsets.append(len(signal) - 1 - ttd)
    onsets = np.array(onsets)
    absent = onsets == 9999
    drawn = onsets[~absent]
    assert abs(absent.sum() - 200) < 5 * 10  # Binomial(400, 1/2)
    assert drawn.min() >= 200 and drawn.max() <= 799
    assert stats.kstest((drawn - 200 + 0.5) / 600, "uniform").pvalue > 1e-3


def test_disruption_before_onset_reports_negative_time():
    # A strong bootstrap drive disrupts within a few steps, before any onset.
    signal, label, ttd = dd.simulate_tearing_mode(1000, seed=1, beta_p=200.0)
    assert label == 1 and signal[-1] > 8
    assert ttd == (len(signal) - 1) - 9999 or -799 <= ttd < 0
