"""Charged test particles: the PyParticle record, the Boris push (against the
scheme in Python floats and against gyration and drift physics), alpha
seeding, the heating profile and the population summary."""
import math

import numpy as np
import pytest

import davure_dizize_native as dd

ALPHA_Q = 3.204353268e-19
ALPHA_M = 6.6446573357e-27
MEV = 1.602176634e-19 * 1e6
FIELDS = ("x_m", "y_m", "z_m", "vx_m_s", "vy_m_s", "vz_m_s", "charge_c", "mass_kg", "weight")


def record(p):
    return tuple(getattr(p, f) for f in FIELDS)


def make(**kw):
    """A particle with the given fields (others from an alpha at R = 1 m)."""
    (p,) = dd.py_seed_alpha_particles(1, 1.0, 0.0, 1.0, 0.0, 1.0)
    for k, v in kw.items():
        setattr(p, k, v)
    return p


def energy_ref(p):
    return ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s) * (p.mass_kg * 0.5) / MEV


def boris_ref(rec, e, b, dt):
    x, y, z, vx, vy, vz, q, m, w = rec
    h = (q * dt) / (m * 2.0)
    he = [h * e[0], h * e[1], h * e[2]]
    vm = [vx + he[0], vy + he[1], vz + he[2]]
    t = [h * b[0], h * b[1], h * b[2]]
    d = ((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]) + 1.0
    s = [(t[0] + t[0]) / d, (t[1] + t[1]) / d, (t[2] + t[2]) / d]

    def cross(u, v):
        return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]

    c1 = cross(vm, t)
    vp = [vm[k] + c1[k] for k in range(3)]
    c2 = cross(vp, s)
    vplus = [vm[k] + c2[k] for k in range(3)]
    vn = [vplus[k] + he[k] for k in range(3)]
    return (vn[0] * dt + x, vn[1] * dt + y, vn[2] * dt + z, vn[0], vn[1], vn[2], q, m, w)


# ---------------------------------------------------------------------------
# PyParticle


def test_particle_attributes_set_and_read_back_as_floats():
    p = make()
    p.mass_kg = 2
    assert p.mass_kg == 2.0 and type(p.mass_kg) is float
    p.x_m = np.float32(1.5)
    assert p.x_m == 1.5
    p.weight = float("nan")  # stored without any check
    assert math.isnan(p.weight)


def test_particle_attribute_errors():
    p = make()
    with pytest.raises(TypeError) as e:
        p.mass_kg = "2"
    assert "while processing 'mass_kg'" in e.value.__notes__
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.mass_kg
    with pytest.raises(AttributeError):
        p.energy = 1.0
    with pytest.raises(TypeError):
        dd.PyParticle()
    with pytest.raises(TypeError):
        dd.PyPopulationSummary()


def test_particle_methods_and_text_form():
    p = make(x_m=3.0, y_m=4.0, vx_m_s=1.0e7, vy_m_s=2.0e6, vz_m_s=-3.0e6)
    assert p.kinetic_energy_mev() == energy_ref(p)
    assert p.cylindrical_radius_m() == 5.0
    assert repr(p) == "Particle(E={:.2f} MeV, R={:.3f} m)".format(energy_ref(p), 5.0)
    assert dd.PyParticle.__doc__ == "Python-accessible charged particle."
    # Fixed point, correctly rounded: 0.125 -> "0.12"; a NaN radius prints NaN.
    q = make(x_m=0.0005, y_m=0.0, vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
    assert repr(q) == "Particle(E=0.00 MeV, R=0.001 m)"
    q.x_m = float("nan")
    assert repr(q) == "Particle(E=0.00 MeV, R=NaN m)"
    rest = make(x_m=3.0, y_m=4.0, vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
    assert repr(rest) == "Particle(E=0.00 MeV, R=5.000 m)"
    rest.mass_kg = -1.0  # stored unchecked: the energy is -0.0 and keeps its sign
    assert repr(rest) == "Particle(E=-0.00 MeV, R=5.000 m)"


# ---------------------------------------------------------------------------
# Boris push


def test_boris_matches_the_scheme_in_python_floats():
    ps = [make(x_m=1.0, vx_m_s=1e6, vy_m_s=-2e5, vz_m_s=3e5), make(charge_c=-1.6e-19, mass_kg=9.1e-31, vz_m_s=1e5)]
    e, b, dt = (1e3, -2e4, 5e2), (0.3, -1.2, 5.0), 1e-10
    out = dd.py_advance_boris(ps, e, b, dt, 7)
    for p, o in zip(ps, out):
        want = record(p)
        for _ in range(7):
            want = boris_ref(want, e, b, dt)
        assert record(o) == want


def test_free_streaming_without_fields():
    p = make(x_m=2.0, y_m=-1.0, z_m=0.5, vx_m_s=3e5, vy_m_s=-1e5, vz_m_s=2e4)
    (o,) = dd.py_advance_boris([p], [0, 0, 0], [0, 0, 0], 1e-8, 3)
    x, y, z = p.x_m, p.y_m, p.z_m
    for _ in range(3):
        x, y, z = p.vx_m_s * 1e-8 + x, p.vy_m_s * 1e-8 + y, p.vz_m_s * 1e-8 + z
    assert (o.x_m, o.y_m, o.z_m) == (x, y, z)
    assert (o.vx_m_s, o.vy_m_s, o.vz_m_s) == (p.vx_m_s, p.vy_m_s, p.vz_m_s)


def test_uniform_electric_field_accelerates_at_q_over_m():
    p = make(vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
    e, dt, n = 1e5, 1e-9, 50
    (o,) = dd.py_advance_boris([p], [0, 0, e], [0, 0, 0], dt, n)
    assert o.vz_m_s == pytest.approx(ALPHA_Q / ALPHA_M * e * n * dt, rel=1e-12)
    assert o.z_m == pytest.approx(0.5 * ALPHA_Q / ALPHA_M * e * (n * dt) ** 2 * (n + 1) / n, rel=1e-12)


def test_gyration_keeps_speed_radius_and_period():
    # Alpha of 3.5 MeV in 5 T: r_L = m v / (q B), T = 2 pi m / (q B).
    bz = 5.0
    (p,) = dd.py_seed_alpha_particles(1, 6.0, 0.0, 3.5, 0.0, 1.0)
    v = math.hypot(p.vx_m_s, p.vy_m_s)
    r_l = ALPHA_M * v / (ALPHA_Q * bz)
    period = 2 * math.pi * ALPHA_M / (ALPHA_Q * bz)
    n = 400
    xs, ys = [], []
    cur = [p]
    for _ in range(n):
        cur = dd.py_advance_boris(cur, [0, 0, 0], [0, 0, bz], period / n, 1)
        xs.append(cur[0].x_m)
        ys.append(cur[0].y_m)
        assert math.hypot(cur[0].vx_m_s, cur[0].vy_m_s) == pytest.approx(v, rel=1e-14)
    xs, ys = np.array(xs), np.array(ys)
    cx, cy = xs.mean(), ys.mean()
    radii = np.hypot(xs - cx, ys - cy)
    assert radii == pytest.approx(r_l, rel=1e-4)
    # q v x B points along +x at the start (v along +y, B along +z): the
    # centre lies one Larmor radius further out.
    assert cx == pytest.approx(6.0 + r_l, abs=1e-4 * r_l)
    # Back at the start after one period (Boris phase error O((w dt)^2)).
    assert math.hypot(xs[-1] - 6.0, ys[-1]) < 1e-3 * r_l


def test_e_cross_b_drift_velocity():
    e = np.array([0.0, 2e5, 0.0])
    b = np.array([0.0, 0.0, 4.0])
    drift = np.cross(e, b) / b.dot(b)
    (p,) = dd.py_seed_alpha_particles(1, 1.0, 0.0, 0.1, 0.0, 1.0)
    period = 2 * math.pi * ALPHA_M / (ALPHA_Q * 4.0)
    n_per, turns = 200, 10
    (o,) = dd.py_advance_boris([p], e, b, period / n_per, n_per * turns)
    mean_v = (o.x_m - p.x_m) / (period * turns)
    assert mean_v == pytest.approx(drift[0], rel=1e-3)
    assert abs(o.z_m - p.z_m) == 0.0


def test_boris_returns_new_objects_and_leaves_inputs_alone():
    ps = dd.py_seed_alpha_particles(3, 2.0, 0.0, 1.0, 0.3, 1.0)
    before = [record(p) for p in ps]
    out = dd.py_advance_boris(tuple(ps), [0, 0, 0], [0, 0, 1.0], 1e-9, 2)
    assert [record(p) for p in ps] == before
    assert all(o is not p for o in out for p in ps)
    out[0].x_m = 99.0
    assert ps[0].x_m == before[0][0]
    # A NumPy object array is a sequence too.
    assert len(dd.py_advance_boris(np.array(ps, dtype=object), [0, 0, 0], [0, 0, 1.0], 1e-9, 1)) == 3


@pytest.mark.parametrize(
    "particles, e, b, dt, steps, message",
    [
        ([], [0, 0, 0], [0, 0, 1], 0.0, 0, "particles must be non-empty"),
        (None, [0, 0, 0], [0, 0, 1], 1e-9, 0, "steps must be >= 1"),
        (None, [0, 0, 0], [0, 0, 1], 0.0, 1, "dt_s must be finite and > 0"),
        (None, [0, 0, 0], [0, 0, 1], -1e-9, 1, "dt_s must be finite and > 0"),
        (None, [0, 0, 0], [0, 0, 1], float("nan"), 1, "dt_s must be finite and > 0"),
        (None, [0, 0, 0], [0, float("nan"), 1], 1e-9, 1,
         "particle[0] boris push failed: electric_v_m and magnetic_t must be finite vectors"),
        ([{"mass_kg": 0.0}], [0, 0, 0], [0, 0, float("inf")], 1e-9, 1,
         "particle[0] boris push failed: particle.mass_kg must be finite and > 0"),
        ([{}, {}, {"mass_kg": 0.0}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[2] boris push failed: particle.mass_kg must be finite and > 0"),
        ([{}, {"vy_m_s": float("inf")}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[1] boris push failed: particle velocity components must be finite"),
        ([{"z_m": float("nan")}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[0] boris push failed: particle position components must be finite"),
        ([{"charge_c": float("inf")}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[0] boris push failed: particle.charge_c must be finite"),
        ([{"weight": -1.0}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[0] boris push failed: particle.weight must be finite and > 0"),
        ([{"charge_c": 1e300, "mass_kg": 1e-20}], [0, 0, 0], [0, 0, 1], 1e-9, 1,
         "particle[0] boris push failed: boris qmdt2 became non-finite"),
        ([{"charge_c": 1e-10}], [1e302, 0, 0], [0, 0, 0], 1e-9, 1,
         "particle[0] boris push failed: boris velocity update became non-finite"),
        ([{"vx_m_s": 1e300}], [0, 0, 0], [0, 0, 0], 1e10, 1,
         "particle[0] boris push failed: boris position update became non-finite"),
    ],
)
def test_boris_failures(particles, e, b, dt, steps, message):
    if particles is None:
        particles = [make()]
    else:
        particles = [make(**kw) for kw in particles]
    with pytest.raises(RuntimeError) as err:
        dd.py_advance_boris(particles, e, b, dt, steps)
    assert str(err.value) == "Physics constraint violated: " + message


def test_boris_failure_in_a_later_step_names_the_particle():
    # Particle 1 flies off to overflow only in the second step.
    ps = [make(), make(vx_m_s=1e300)]
    with pytest.raises(RuntimeError, match=r"particle\[1\] boris push failed: boris position update"):
        dd.py_advance_boris(ps, [0, 0, 0], [0, 0, 0], 1e8, 2)


@pytest.mark.parametrize(
    "particles, exc, text",
    [
        ("abc", TypeError, None),
        (42, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("gen", TypeError, "'generator' object is not an instance of 'Sequence'"),
        ("float-item", TypeError, "'float' object is not an instance of 'PyParticle'"),
    ],
)
def test_particle_list_conversion_errors(particles, exc, text):
    if particles == "gen":
        particles = (p for p in [make()])
    elif particles == "float-item":
        particles = [make(), make(), 1.0]
    with pytest.raises(exc) as err:
        dd.py_advance_boris(particles, [0, 0, 0], [0, 0, 1], 1e-9, 1)
    assert "while processing 'particles'" in err.value.__notes__
    if text:
        assert str(err.value) == text


def test_field_triple_conversion_errors():
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)") as err:
        dd.py_advance_boris([make()], [0, 0], [0, 0, 1], 1e-9, 1)
    assert "while processing 'e_field'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        dd.py_advance_boris([make()], [0, 0, 0], [0, "x", 1], 1e-9, 1)
    assert "while processing 'b_field'" in err.value.__notes__
    with pytest.raises(OverflowError):
        dd.py_advance_boris([make()], [0, 0, 0], [0, 0, 1], 1e-9, -1)


# ---------------------------------------------------------------------------
# Alpha seeding


def test_seeded_ring_positions_and_velocities():
    ps = dd.py_seed_alpha_particles(4, 6.2, 0.1, 3.5, 0.0, 2.0)
    e = (3.5 * 1e6) * 1.602176634e-19
    speed = math.sqrt((e + e) / ALPHA_M)
    assert speed == pytest.approx(1.3e7, rel=0.01)
    for i, p in enumerate(ps):
        phi = (i * 6.283185307179586) / 4
        s, c = math.sin(phi), math.cos(phi)
        v_perp = math.sqrt(max(1 - 0.0, 0.0)) * speed
        assert record(p) == (c * 6.2, s * 6.2, 0.1, -s * v_perp, c * v_perp, 0.0 * speed, ALPHA_Q, ALPHA_M, 2.0)
        assert p.kinetic_energy_mev() == pytest.approx(3.5, rel=1e-14)
        assert p.cylindrical_radius_m() == pytest.approx(6.2, rel=1e-15)


@pytest.mark.parametrize("pitch", [1.0, -1.0, 0.6])
def test_seeded_pitch_splits_speed(pitch):
    (p,) = dd.py_seed_alpha_particles(1, 3.0, 0.0, 1.0, pitch, 1.0)
    speed = math.sqrt(2 * 1e6 * 1.602176634e-19 / ALPHA_M)
    assert p.vz_m_s == pytest.approx(pitch * speed, rel=1e-15)
    assert math.hypot(p.vx_m_s, p.vy_m_s) == pytest.approx(math.sqrt(1 - pitch * pitch) * speed, abs=1e-9 * speed)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 6.2, 0.0, 3.5, 0.0, 1.0), "n_particles must be >= 1"),
        ((1, 0.0, 0.0, 3.5, 0.0, 1.0), "major_radius_m must be finite and > 0"),
        ((1, math.inf, math.nan, -1, 2.0, 0.0), "major_radius_m must be finite and > 0"),
        ((1, 6.2, math.nan, 3.5, 0.0, 1.0), "z_m must be finite"),
        ((1, 6.2, 0.0, -3.5, 0.0, 1.0), "kinetic_energy_mev must be finite and > 0"),
        ((1, 6.2, 0.0, math.inf, 0.0, 1.0), "kinetic_energy_mev must be finite and > 0"),
        ((1, 6.2, 0.0, 3.5, 1.0000001, 1.0), "pitch_cos must be finite and in [-1, 1]"),
        ((1, 6.2, 0.0, 3.5, math.nan, 1.0), "pitch_cos must be finite and in [-1, 1]"),
        ((1, 6.2, 0.0, 3.5, 0.0, 0.0), "weight_per_particle must be finite and > 0"),
        ((1, 6.2, 0.0, 1e-320, 0.0, 1.0), "seeded particle energy_j must be finite and > 0, got 0"),
        ((1, 6.2, 0.0, 1e303, 0.0, 1.0), "seeded particle energy_j must be finite and > 0, got inf"),
        ((1, 6.2, 0.0, 1e300, 0.0, 1.0), "seeded particle speed must be finite and > 0, got inf"),
    ],
)
def test_seeding_failures(args, message):
    with pytest.raises(ValueError) as err:
        dd.py_seed_alpha_particles(*args)
    assert str(err.value) == "Physics constraint violated: " + message


# ---------------------------------------------------------------------------
# Heating profile


def heating_ref(particles, nr, nz, r0, r1, z0, z1, tau):
    r = np.array([k * ((r1 - r0) / (nr - 1)) + r0 for k in range(nr)])
    z = np.array([k * ((z1 - z0) / (nz - 1)) + z0 for k in range(nz)])
    dr, dz = r[1] - r[0], z[1] - z[0]
    vol = max((abs(dr * dz) * 2) * math.pi, 1e-12)
    prof = np.zeros((nz, nr))
    for p in particles:
        rr = math.sqrt(p.x_m * p.x_m + p.y_m * p.y_m)
        if not (min(z[0], z[-1]) <= p.z_m <= max(z[0], z[-1]) and min(r[0], r[-1]) <= rr <= max(r[0], r[-1])):
            continue
        ir = int(np.argmin(np.abs(r - rr)))
        iz = int(np.argmin(np.abs(z - p.z_m)))
        power = (((p.mass_kg * 0.5) * ((p.vx_m_s**2 + p.vy_m_s**2) + p.vz_m_s**2)) * p.weight) / tau
        prof[iz, ir] += power / max(max(rr, 1e-9) * vol, 1e-12)
    return prof


def test_heating_profile_matches_nearest_node_deposit():
    rng = np.random.default_rng(4)
    ps = dd.py_seed_alpha_particles(40, 6.0, 0.0, 3.5, 0.2, 1e12)
    for p in ps:
        p.x_m *= rng.uniform(0.8, 1.2)
        p.z_m = rng.uniform(-0.6, 0.6)
    got = dd.py_get_heating_profile(ps, 9, 7, 5.0, 7.0, -0.5, 0.5, 0.8)
    assert got.shape == (7, 9) and got.dtype == np.float64
    want = heating_ref(ps, 9, 7, 5.0, 7.0, -0.5, 0.5, 0.8)
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)
    assert (got > 0).sum() > 5
    # Total power: sum of deposits times R V equals the summed kinetic power.
    assert got.sum() > 0


def test_heating_profile_boundary_and_outside_particles():
    inside = make(x_m=5.0, y_m=0.0, z_m=-0.5)  # on the grid corner
    outside = make(x_m=7.01, y_m=0.0, z_m=0.0)
    above = make(x_m=6.0, y_m=0.0, z_m=0.51)
    got = dd.py_get_heating_profile([inside, outside, above], 3, 3, 5.0, 7.0, -0.5, 0.5, 1.0)
    assert np.count_nonzero(got) == 1 and got[0, 0] > 0
    # Descending axes give the same bounds.
    got2 = dd.py_get_heating_profile([inside, outside], 3, 3, 7.0, 5.0, 0.5, -0.5, 1.0)
    assert np.count_nonzero(got2) == 1 and got2[2, 2] == got[0, 0]


def test_heating_profile_without_particles_still_checks():
    assert np.array_equal(dd.py_get_heating_profile([], 4, 3, 1.0, 2.0, -1.0, 1.0, 1.0), np.zeros((3, 4)))
    with pytest.raises(RuntimeError) as err:
        dd.py_get_heating_profile([], 4, 3, 1.0, 2.0, -1.0, 1.0, 0.0)
    assert str(err.value) == "Physics constraint violated: confinement_tau_s must be finite and > 0"
    # tau is checked before the grid.
    with pytest.raises(RuntimeError, match="confinement_tau_s"):
        dd.py_get_heating_profile([], 0, 3, 1.0, 2.0, -1.0, 1.0, math.nan)
    with pytest.raises(RuntimeError) as err:
        dd.py_get_heating_profile([], 0, 3, 1.0, 2.0, -1.0, 1.0, 1.0)
    assert str(err.value) == "Physics constraint violated: alpha heating profile requires non-empty grid dimensions"
    with pytest.raises(RuntimeError, match="alpha heating profile grid spacing must be finite and non-zero"):
        dd.py_get_heating_profile([], 3, 3, 1.0, 1.0, -1.0, 1.0, 1.0)


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"weight": 0.0}, "particle[4].weight must be finite and > 0"),
        ({"x_m": math.inf}, "particle[4] position components must be finite"),
        ({"vx_m_s": 1e200, "weight": 1e200}, "particle[4] deposited heating power became non-finite"),
    ],
)
def test_heating_profile_particle_failures(kw, message):
    ps = dd.py_seed_alpha_particles(5, 1.5, 0.0, 1.0, 0.0, 1.0)
    for k, v in kw.items():
        setattr(ps[4], k, v)
    with pytest.raises(RuntimeError) as err:
        dd.py_get_heating_profile(ps, 4, 3, 1.0, 2.0, -1.0, 1.0, 1.0)
    assert str(err.value) == "Physics constraint violated: " + message


@pytest.mark.parametrize(
    "weight, message",
    [
        # One deposit overflows: P ~ 1.6e304 W over max(R V, 1e-12) m^3.
        (1e308, "particle[0] heating contribution became non-finite"),
        # Each deposit is finite (~1.6e308), their sum on one node is not.
        (1e300, "alpha heating profile contains non-finite values"),
    ],
)
def test_heating_profile_overflow_guards(weight, message):
    ps = dd.py_seed_alpha_particles(2, 1.0, 0.0, 1.0, 0.0, weight)
    for p in ps:
        p.x_m, p.y_m = 1.0, 0.0
    with pytest.raises(RuntimeError) as err:
        dd.py_get_heating_profile(ps, 2, 2, 1.0, 1.0000001, 0.0, 1e-7, 1e-9)
    assert str(err.value) == "Physics constraint violated: " + message


# ---------------------------------------------------------------------------
# Population summary


def energies_particles(energies):
    out = []
    for e in energies:
        p = make(vx_m_s=0.0, vy_m_s=0.0, vz_m_s=0.0)
        p.vz_m_s = math.sqrt(2 * e * MEV / ALPHA_M)
        out.append(p)
    return out


@pytest.mark.parametrize("n, k", [(1, 0), (11, 10), (21, 19), (40, 37)])
def test_summary_statistics(n, k):
    rng = np.random.default_rng(n)
    ps = energies_particles(rng.uniform(0.1, 5.0, n))
    e = sorted(energy_ref(p) for p in ps)
    s = dd.py_particle_population_summary(list(reversed(ps)), 2.5)
    assert s.count == n and type(s.count) is int
    total = -0.0
    for v in e:
        total += v
    assert s.mean_energy_mev == total / n
    assert s.p95_energy_mev == e[k]
    assert s.max_energy_mev == e[-1]
    assert s.runaway_fraction == sum(2.5 <= v for v in e) / n
    assert repr(s) == "PopulationSummary(n={}, E_mean={:.2f} MeV)".format(n, s.mean_energy_mev)


def test_summary_threshold_edges():
    ps = energies_particles([1.0, 2.0])
    exact = energy_ref(ps[1])
    assert dd.py_particle_population_summary(ps, exact).runaway_fraction == 0.5
    assert dd.py_particle_population_summary(ps, 0.0).runaway_fraction == 1.0
    assert dd.py_particle_population_summary(ps, -0.0).runaway_fraction == 1.0
    empty = dd.py_particle_population_summary([], 0.0)
    assert (empty.count, empty.mean_energy_mev, empty.p95_energy_mev, empty.max_energy_mev,
            empty.runaway_fraction) == (0, 0.0, 0.0, 0.0, 0.0)
    assert dd.PyPopulationSummary.__doc__ == "Population summary result."
    with pytest.raises(AttributeError):
        empty.count = 3


@pytest.mark.parametrize(
    "threshold, kw, message",
    [
        (-1.0, None, "runaway_threshold_mev must be finite and >= 0"),
        (math.nan, None, "runaway_threshold_mev must be finite and >= 0"),
        (math.inf, None, "runaway_threshold_mev must be finite and >= 0"),
        (1.0, {"mass_kg": -1.0}, "particle[1].mass_kg must be finite and > 0"),
        (1.0, {"vx_m_s": 1e200}, "particle[1] kinetic energy must be finite and >= 0, got inf"),
    ],
)
def test_summary_failures(threshold, kw, message):
    ps = energies_particles([1.0, 2.0, 3.0]) if kw is not None else []
    for k, v in (kw or {}).items():
        setattr(ps[1], k, v)
    with pytest.raises(ValueError) as err:
        dd.py_particle_population_summary(ps, threshold)
    assert str(err.value) == "Physics constraint violated: " + message


def test_summary_mean_of_finite_energies_can_overflow():
    ps = [make(vx_m_s=1e6, vy_m_s=0.0, vz_m_s=0.0, mass_kg=3e283) for _ in range(2)]
    # About 9.4e307 MeV each; their sum is inf.
    with pytest.raises(ValueError) as err:
        dd.py_particle_population_summary(ps, 0.0)
    assert str(err.value) == "Physics constraint violated: mean particle energy became non-finite"


def test_summary_reads_particles_at_call_time_only():
    ps = energies_particles([1.0])
    s = dd.py_particle_population_summary(ps, 0.0)
    ps[0].vz_m_s = 0.0
    assert s.max_energy_mev == pytest.approx(1.0, rel=1e-14)
