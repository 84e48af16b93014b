"""PyPlantModel against its formulas evaluated in Python floats with the same
grouping (bit-exact), and the clamps that make every float input valid."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd


def pos(x):
    return x if x > 0 else 0.0


def floor9(x):
    return x if x > 1e-9 else 1e-9


def nan_clamp(x, lo, hi):
    return x if math.isnan(x) else min(hi, max(lo, x))


def tbr_ref(n, s, flux, vol):
    n, s, vol, flux = pos(n), pos(s), pos(vol), pos(flux)
    if n == 0 or s == 0 or vol == 0:
        return 1.0
    length = floor9(np.cbrt(vol))
    e1 = math.exp((-length) * (n * s))
    e2 = math.exp(flux / -1e14)
    return ((1 - e1) * 0.15) * (0.8 + (1 - e2) * 0.2) + 1.0


def wall_ref(p, r, a, kappa):
    return pos(p) / (floor9(math.sqrt((kappa * kappa + 1.0) * 0.5)) * (floor9(a) * (floor9(r) * 39.47841760435743)))


def scan_ref(r_min, r_max, steps):
    dr = (r_max - r_min) / (float(steps) + (-1.0)) if steps >= 2 else 0.0
    rows = []
    for j in range(steps):
        r = j * dr + r_min
        b = nan_clamp(12 - 0.55 * (r - 2), 4.0, 12.0)
        p = nan_clamp(((r / 2.5) * (r / 2.5)) * 250, 200.0, 2000.0)
        capital = (pos(b) ** 0.8 * (pos(r) ** 2.5 * 0.02)) * 1e9
        coe = pos((capital * 0.1) + (capital * 0.04)) / ((p * 0.85) * 8760)
        rows.append((r, b, p, 0.85, capital, coe))
    return rows


@pytest.fixture
def plant():
    return dd.PyPlantModel()


@pytest.mark.parametrize(
    "args",
    [(0.07, 950.0, 1e14, 500.0), (1e3, 1e3, 1e20, 1e6), (0.01, 0.5, 0.0, 1e-30), (0.0, 1.0, 1.0, 1.0),
     (1.0, -1.0, 1.0, 1.0), (1.0, 1.0, 1.0, math.nan), (1.0, 1.0, -5.0, 8.0)],
)
def test_tritium_breeding_ratio(plant, args):
    assert plant.tritium_breeding_ratio(*args) == tbr_ref(*args)


def test_breeding_limits(plant):
    assert plant.tritium_breeding_ratio(math.nan, 1.0, 1.0, 1.0) == 1.0
    assert plant.tritium_breeding_ratio(1e6, 1e6, 1e30, 1e9) == pytest.approx(1.15, abs=1e-12)


@pytest.mark.parametrize(
    "args", [(500.0, 6.2, 2.0, 1.7), (-1.0, 6.2, 2.0, 1.7), (500.0, 0.0, 0.0, 1.0), (1.0, 2.0, 3.0, math.nan)]
)
def test_wall_loading(plant, args):
    got = plant.wall_loading(*args)
    want = wall_ref(*args)
    assert got == want or (math.isnan(got) and math.isnan(want))


def test_wall_loading_is_power_over_torus_area(plant):
    area = 4 * math.pi**2 * 6.2 * 2.0 * math.sqrt((1 + 1.7**2) / 2)
    assert plant.wall_loading(500.0, 6.2, 2.0, 1.7) == pytest.approx(500.0 / area, rel=1e-15)
    assert plant.wall_loading(-3.0, 6.2, 2.0, 1.7) == 0.0


def test_costs(plant):
    assert plant.aries_cost_scaling(2e7, 6.2, 5.3) == 5.3**0.8 * (6.2**2.5 * 2e7)
    assert plant.aries_cost_scaling(-1.0, 6.2, 5.3) == 0.0
    assert plant.cost_of_electricity(1e8, 4e7, 500.0, 0.85) == (1e8 + 4e7) / ((500.0 * 0.85) * 8760)
    assert plant.cost_of_electricity(1e8, 4e7, 500.0, 0.0) == math.inf
    assert plant.cost_of_electricity(1e8, 4e7, -1.0, 0.8) == math.inf
    assert plant.cost_of_electricity(-1e8, 4e7, 500.0, 0.8) == 0.0
    assert math.isnan(plant.cost_of_electricity(1.0, 1.0, math.nan, 0.8))


@pytest.mark.parametrize("args", [(2.0, 9.0, 1), (2.0, 9.0, 2), (1.0, 20.0, 40), (9.0, 2.0, 7), (3.0, 3.0, 3)])
def test_scan_radius_rows(plant, args):
    assert plant.scan_radius(*args) == scan_ref(*args)


def test_scan_radius_edges(plant):
    assert plant.scan_radius(2.0, 9.0, 0) == []
    assert plant.scan_radius(2.0, 9.0, 1) == [scan_ref(2.0, 9.0, 1)[0]]
    r, b, p, cf, _, _ = plant.scan_radius(2.0, 9.0, 1)[0]
    assert (r, b, p, cf) == (2.0, 12.0, 200.0, 0.85)
    (row,) = plant.scan_radius(math.nan, 1.0, 1)
    assert math.isnan(row[0]) and math.isnan(row[1]) and math.isnan(row[2])
    rows = plant.scan_radius(1.0, 30.0, 300)
    assert all(4.0 <= rw[1] <= 12.0 and 200.0 <= rw[2] <= 2000.0 for rw in rows)
    with pytest.raises(OverflowError) as ei:
        plant.scan_radius(1.0, 2.0, -1)
    assert ei.value.__notes__ == ["while processing 'steps'"]
    with pytest.raises(TypeError):
        plant.scan_radius(1.0, 2.0, 2.0)
    with pytest.raises(MemoryError):
        plant.scan_radius(1.0, 2.0, 2**64 - 1)


def test_methods_by_keyword_and_position_agree(plant):
    assert plant.wall_loading(kappa=1.7, a=2.0, r=6.2, p_neutron=500) == plant.wall_loading(500, 6.2, 2.0, 1.7)
    assert plant.scan_radius(steps=3, r_max=9.0, r_min=2) == plant.scan_radius(2.0, 9.0, 3)


def test_method_signatures():
    P = dd.PyPlantModel
    assert [m for m in vars(P) if not m.startswith("__")] == [
        "tritium_breeding_ratio", "wall_loading", "aries_cost_scaling", "cost_of_electricity", "scan_radius"]
    assert P.wall_loading.__text_signature__ == "($self, p_neutron, r, a, kappa)"
    # The stored text is the signature block alone, so no docstring remains.
    assert P.scan_radius.__text_signature__ == "($self, r_min, r_max, steps)" and P.scan_radius.__doc__ is None
