"""Phase-oscillator functions at the Python boundary: result dicts, the
validation texts and their order, array layout rules, and the serial runs
reproducing repeated single steps bit for bit."""
import math
import os

import numpy as np
import pytest

import davure_dizize_native as m

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def upde_system(n_per_layer=(3, 4), seed=0):
    rng = np.random.default_rng(seed)
    offsets = [0, *np.cumsum(n_per_layer).tolist()]
    n, L = offsets[-1], len(n_per_layer)
    return dict(
        theta=rng.uniform(-np.pi, np.pi, n),
        omega=rng.normal(0.0, 1.0, n),
        offsets=offsets,
        k=rng.uniform(0.0, 2.0, (L, L)),
        alpha=rng.uniform(-0.5, 0.5, (L, L)),
        zeta=rng.uniform(0.0, 0.5, L),
    )


def tick(s, **kw):
    return m.py_upde_tick(s["theta"], s["omega"], s["offsets"], s["k"], s["alpha"], s["zeta"], **kw)


def run(s, n_steps, **kw):
    return m.py_upde_run(s["theta"], s["omega"], s["offsets"], s["k"], s["alpha"], s["zeta"], n_steps, **kw)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- result dicts


def test_result_dicts_have_their_keys_in_order_and_shapes():
    s = upde_system((3, 4))
    th, om = s["theta"], s["omega"]
    step = m.py_kuramoto_step(th, om, 0.1, 1.0, psi=0.25)
    assert list(step) == ["theta1", "dtheta", "R", "Psi_r", "Psi"]
    assert step["theta1"].shape == step["dtheta"].shape == (7,)
    assert type(step["R"]) is float and step["Psi"] == 0.25

    kr = m.py_kuramoto_run(th, om, 5, 0.1, 1.0, psi=-1.5)
    assert list(kr) == ["theta_final", "R_hist", "Psi_r_hist", "Psi"]
    assert kr["theta_final"].shape == (7,) and kr["R_hist"].shape == kr["Psi_r_hist"].shape == (5,)
    assert kr["Psi"] == -1.5

    t = tick(s, dt=0.1, psi_global=0.0)
    assert list(t) == ["theta1", "dtheta", "R_layer", "Psi_layer", "R_global", "Psi_r_global", "V_layer", "V_global"]
    assert t["theta1"].shape == (7,) and t["R_layer"].shape == t["Psi_layer"].shape == t["V_layer"].shape == (2,)
    assert all(type(t[key]) is float for key in ("R_global", "Psi_r_global", "V_global"))

    r = run(s, 6, dt=0.1, psi_global=0.0)
    assert list(r) == ["theta_final", "R_layer_hist", "R_global_hist", "V_layer_hist", "V_global_hist"]
    assert r["R_layer_hist"].shape == r["V_layer_hist"].shape == (6, 2)
    assert r["R_global_hist"].shape == r["V_global_hist"].shape == (6,)
    for arr in (step["theta1"], kr["R_hist"], t["V_layer"], r["R_layer_hist"]):
        assert arr.dtype == np.float64 and arr.flags.c_contiguous and arr.flags.writeable


def test_zero_steps_return_the_input_phases_and_empty_histories():
    s = upde_system((2, 5))
    r = run(s, 0, dt=0.1, psi_global=0.0)
    assert same_bits(r["theta_final"], s["theta"])
    assert r["R_layer_hist"].shape == r["V_layer_hist"].shape == (0, 2)
    assert r["R_global_hist"].shape == r["V_global_hist"].shape == (0,)
    kr = m.py_kuramoto_run(s["theta"], s["omega"], 0, 0.1, 1.0)
    assert same_bits(kr["theta_final"], s["theta"]) and kr["R_hist"].shape == (0,)


def test_no_oscillators():
    empty = np.zeros(0)
    t = m.py_upde_tick(empty, empty, [0, 0], np.ones((1, 1)), np.zeros((1, 1)), np.ones(1), 0.1, 0.3)
    assert t["theta1"].shape == (0,) and t["dtheta"].shape == (0,)
    assert list(t["R_layer"]) == list(t["Psi_layer"]) == list(t["V_layer"]) == [0.0]
    assert t["R_global"] == t["Psi_r_global"] == t["V_global"] == 0.0
    step = m.py_kuramoto_step(empty, empty, 0.1, 1.0)
    assert step["R"] == step["Psi_r"] == 0.0 and step["theta1"].shape == (0,)
    kr = m.py_kuramoto_run(empty, empty, 4, 0.1, 1.0)
    assert list(kr["R_hist"]) == [0.0] * 4


# Sizes whose result arrays come from operator new, from a mapping of their
# own, and from one with huge pages; freed mappings are handed out again.
@pytest.mark.numpy1
@pytest.mark.parametrize("n", [7, 40_000, 600_000])
def test_results_keep_their_values_while_later_calls_reuse_freed_memory(n):
    rng = np.random.default_rng(n)
    th, om = rng.uniform(-3, 3, n), rng.normal(0, 1, n)
    calls = {
        "step": lambda: m.py_kuramoto_step(th, om, 0.1, 1.0),
        "run": lambda: m.py_kuramoto_run(th, om, 2, 0.1, 1.0),
        "tick": lambda: m.py_upde_tick(th, om, [0, n], np.ones((1, 1)), np.zeros((1, 1)), np.ones(1), 0.1, 0.2),
    }
    for call in calls.values():
        first = call()
        expected = {key: np.array(v, copy=True) for key, v in first.items() if isinstance(v, np.ndarray)}
        for _ in range(3):
            call()  # made and freed: its memory goes back for reuse
        live = call()
        arrays = [v for r in (first, live) for v in r.values() if isinstance(v, np.ndarray) and v.size]
        assert not any(np.shares_memory(a, b) for i, a in enumerate(arrays) for b in arrays[i + 1:])
        for key, v in expected.items():
            assert same_bits(first[key], v) and same_bits(live[key], v)
            assert first[key].flags.writeable and first[key].base is not None
        phases = next(iter(expected))
        first[phases][:] = 0.0  # the caller's to change
        assert same_bits(live[phases], expected[phases]) and same_bits(call()[phases], expected[phases])


# ---------------------------------------------------------------- validation


@pytest.mark.parametrize(
    "offsets, n, k_shape, zeta_len, dt, message",
    [
        ([0], 0, (1, 1), 1, 0.1, "upde_tick: offsets must delimit at least one layer"),
        ([], 0, (1, 1), 1, 0.1, "upde_tick: offsets must delimit at least one layer"),
        ([0, 3], 2, (1, 1), 1, math.inf, "upde_tick: theta (2) / omega (2) must match offsets total (3)"),
        ([0, 3, 2], 2, (3, 3), 1, math.nan, "upde_tick: offsets must start at 0 and be non-decreasing"),
        ([1, 2], 2, (2, 2), 1, 0.1, "upde_tick: offsets must start at 0 and be non-decreasing"),
        ([0, 1, 2], 2, (2, 1), 2, math.inf, "upde_tick: expected k/alpha of length 4 and zeta of length 2"),
        ([0, 1, 2], 2, (2, 2), 3, 0.1, "upde_tick: expected k/alpha of length 4 and zeta of length 2"),
        ([0, 1, 2], 2, (2, 2), 2, math.inf, "upde_tick: dt must be finite"),
        ([0, 1, 2], 2, (2, 2), 2, -math.inf, "upde_tick: dt must be finite"),
        ([0, 1, 2], 2, (2, 2), 2, math.nan, "upde_tick: dt must be finite"),
    ],
)
def test_upde_validation_messages_in_order(offsets, n, k_shape, zeta_len, dt, message):
    th = np.zeros(n)
    args = (th, th, offsets, np.ones(k_shape), np.zeros(k_shape), np.zeros(zeta_len))
    with pytest.raises(ValueError) as e:
        m.py_upde_tick(*args, dt, 0.0)
    assert str(e.value) == "Configuration error: " + message
    with pytest.raises(ValueError) as e:
        m.py_upde_run(*args, 3, dt, 0.0)
    assert str(e.value) == "Configuration error: " + message


def test_upde_alpha_length_checked_separately_from_k():
    z = np.zeros(2)
    with pytest.raises(ValueError, match=r"expected k/alpha of length 4 and zeta of length 2$"):
        m.py_upde_tick(z, z, [0, 1, 2], np.ones((2, 2)), np.zeros((1, 3)), z, 0.1, 0.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.py_kuramoto_step(np.zeros(3), np.zeros(2), math.nan, 1.0),
         "kuramoto_step: theta (3) and omega (2) length mismatch"),
        (lambda: m.py_kuramoto_step(np.zeros(3), np.zeros(3), math.inf, 1.0), "kuramoto_step: dt must be finite"),
        (lambda: m.py_kuramoto_run(np.zeros(1), np.zeros(4), 2, 0.1, 1.0),
         "kuramoto_run: theta (1) and omega (4) length mismatch"),
        (lambda: m.py_kuramoto_run(np.zeros(3), np.zeros(3), 2, math.nan, 1.0), "kuramoto_run: dt must be finite"),
    ],
)
def test_kuramoto_validation_messages(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == "Configuration error: " + message


def test_non_finite_parameters_other_than_dt_propagate():
    th, om = np.array([0.1, 0.2]), np.zeros(2)
    assert np.isnan(m.py_kuramoto_step(th, om, 0.1, math.nan)["theta1"]).all()
    s = upde_system((2, 2))
    s["k"][0, 0] = math.inf
    r = tick(s, dt=0.1, psi_global=0.0)
    assert not np.isfinite(r["theta1"][:2]).any()


# ---------------------------------------------------------------- argument rules


def misaligned(a):
    buf = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    return np.frombuffer(buf.data, dtype=np.float64, count=a.size, offset=1)


@pytest.mark.parametrize("which", ["theta", "omega", "zeta"])
@pytest.mark.parametrize("layout", ["strided", "misaligned"])
def test_strided_or_misaligned_phase_arrays_are_refused(which, layout):
    s = upde_system((4, 4))
    if layout == "strided":
        s[which] = np.repeat(s[which], 2)[::2]  # same values, every second element
        assert not s[which].flags.c_contiguous
    else:
        s[which] = misaligned(s[which])
        assert not s[which].flags.aligned
    with pytest.raises(TypeError) as e:
        tick(s, dt=0.1, psi_global=0.0)
    assert str(e.value) == NOT_CONTIGUOUS
    assert not getattr(e.value, "__notes__", None)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        run(s, 2, dt=0.1, psi_global=0.0)


def test_kuramoto_refuses_strided_phases_but_takes_empty_ones():
    th = np.linspace(0.0, 1.0, 10)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        m.py_kuramoto_step(th[::2], np.zeros(5), 0.1, 1.0)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        m.py_kuramoto_run(th[:5], th[::-2], 3, 0.1, 1.0)
    empty_strided = np.zeros(6)[::3][:0]
    assert m.py_kuramoto_step(empty_strided, empty_strided, 0.1, 1.0)["theta1"].shape == (0,)


def test_contiguity_is_checked_after_all_conversions():
    th = np.linspace(0.0, 1.0, 10)[::2]
    with pytest.raises(TypeError) as e:  # the bad bool wins over the strided theta
        m.py_kuramoto_step(th, np.zeros(5), 0.1, 1.0, wrap=1)
    assert "while processing 'wrap'" in "".join(getattr(e.value, "__notes__", []))


def test_fortran_and_transposed_coupling_matrices_are_read_in_logical_order():
    s = upde_system((3, 2, 4), seed=4)
    ref = tick(s, dt=0.05, psi_global=0.3)
    for layout in (np.asfortranarray, lambda a: np.ascontiguousarray(a.T).T, lambda a: a[::-1, ::-1].copy()[::-1, ::-1]):
        t = tick(dict(s, k=layout(s["k"]), alpha=layout(s["alpha"])), dt=0.05, psi_global=0.3)
        assert all(same_bits(t[key], ref[key]) for key in ref)
    r_ref = run(s, 4, dt=0.05, psi_global=0.3)
    r_f = run(dict(s, k=np.asfortranarray(s["k"]), alpha=np.asfortranarray(s["alpha"])), 4, dt=0.05, psi_global=0.3)
    assert all(same_bits(r_f[key], r_ref[key]) for key in r_ref)


def test_coupling_row_is_the_source_layer():
    # Layer 0 drives layer 1 (k[0, 1]); nothing pulls layer 0, so it moves at
    # its natural frequencies exactly, whatever the array's memory order.
    s = upde_system((3, 3), seed=2)
    s["zeta"] = np.zeros(2)
    for k in (np.array([[0.0, 2.0], [0.0, 0.0]]), np.asfortranarray([[0.0, 2.0], [0.0, 0.0]])):
        t = tick(dict(s, k=k), dt=0.1, psi_global=0.0)
        assert same_bits(t["dtheta"][:3], s["omega"][:3])
        assert not np.allclose(t["dtheta"][3:], s["omega"][3:])


def test_any_shape_with_l_squared_elements_is_read_row_by_row():
    s = upde_system((2, 3), seed=3)
    ref = tick(s, dt=0.1, psi_global=0.0)
    flat = tick(dict(s, k=s["k"].reshape(1, 4), alpha=s["alpha"].reshape(4, 1)), dt=0.1, psi_global=0.0)
    assert all(same_bits(flat[key], ref[key]) for key in ref)


@pytest.mark.parametrize(
    "offsets, exc, note",
    [
        ("01", TypeError, "offsets"),
        ({0: 1}, TypeError, "offsets"),
        ([0, -1], OverflowError, "offsets"),
        ([0, 1.0], TypeError, "offsets"),
    ],
)
def test_offsets_conversion_errors(offsets, exc, note):
    z = np.zeros(1)
    with pytest.raises(exc) as e:
        m.py_upde_tick(z, z, offsets, np.ones((1, 1)), np.ones((1, 1)), z, 0.1, 0.0)
    assert f"while processing '{note}'" in "".join(getattr(e.value, "__notes__", []))


def test_offsets_accept_numpy_integers_and_bools():
    z = np.zeros(2)
    t = m.py_upde_tick(z, z, (np.int64(0), True, np.uint8(2)), np.ones((2, 2)), np.zeros((2, 2)), z, 0.1, 0.0)
    assert t["R_layer"].shape == (2,)


@pytest.mark.parametrize(
    "kwargs, note",
    [
        (dict(theta=np.zeros(2, dtype=np.int64)), "theta"),
        (dict(k=np.ones(1)), "k"),
        (dict(zeta=np.ones((1, 1))), "zeta"),
        (dict(actuation_gain=None), "actuation_gain"),
        (dict(wrap=None), "wrap"),
        (dict(wrap=0), "wrap"),
    ],
)
def test_argument_kinds_are_not_converted(kwargs, note):
    args = dict(theta=np.zeros(2), omega=np.zeros(2), offsets=[0, 2], k=np.ones((1, 1)), alpha=np.zeros((1, 1)),
                zeta=np.zeros(1), dt=0.1, psi_global=0.0)
    args.update(kwargs)
    with pytest.raises(TypeError) as e:
        m.py_upde_tick(**args)
    assert f"while processing '{note}'" in "".join(getattr(e.value, "__notes__", []))


def test_negative_step_count_is_overflow_and_huge_histories_are_memory_errors():
    s = upde_system((1, 1))
    with pytest.raises(OverflowError):
        run(s, -1, dt=0.1, psi_global=0.0)
    with pytest.raises(MemoryError):  # n_steps x L overflows 64 bits
        run(s, 2**63, dt=0.1, psi_global=0.0)
    with pytest.raises(MemoryError):
        m.py_kuramoto_run(s["theta"], s["omega"], 2**62, 0.1, 1.0)


# ---------------------------------------------------------------- step rules


def test_wrap_maps_pi_to_minus_pi_and_the_double_below_minus_pi_to_pi():
    th = np.array([math.pi, -math.pi, -3.1415926535897936, 7.0, -20.0])
    z = np.zeros(5)
    # No coupling, no drive, dt = 0: theta1 is the wrapped input.
    t = m.py_upde_tick(th, z, [0, 5], np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(1), 0.0, 0.0)
    assert list(t["theta1"][:3]) == [-math.pi, -math.pi, math.pi]
    assert np.allclose(t["theta1"][3:], [7.0 - 2 * math.pi, -20.0 + 6 * math.pi], atol=1e-14)
    raw = m.py_upde_tick(th, z, [0, 5], np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(1), 0.0, 0.0, wrap=False)
    assert same_bits(raw["theta1"], th)
    assert same_bits(m.py_kuramoto_step(th, z, 0.0, 0.0, wrap=False)["theta1"], th)


def test_without_coupling_the_step_is_the_natural_rotation_exactly():
    rng = np.random.default_rng(7)
    th, om = rng.uniform(-3, 3, 50), rng.normal(0, 2, 50)
    step = m.py_kuramoto_step(th, om, 0.01, 0.0, alpha=0.4, psi=1.0, wrap=False)
    assert same_bits(step["dtheta"], om)
    assert same_bits(step["theta1"], 0.01 * om + th)


@pytest.mark.parametrize("zeta, finite", [(0.0, True), (-0.0, True), (math.nan, False)])
def test_zero_drive_ignores_the_drive_phase_and_nan_drive_poisons(zeta, finite):
    th, om = np.array([0.1, 0.5, -0.4]), np.array([0.2, -0.1, 0.0])
    step = m.py_kuramoto_step(th, om, 0.1, 1.0, zeta=zeta, psi=math.nan)
    assert np.isfinite(step["theta1"]).all() == finite
    t = m.py_upde_tick(th, om, [0, 3], np.ones((1, 1)), np.zeros((1, 1)), np.array([zeta]), 0.1, math.nan)
    assert np.isfinite(t["theta1"]).all() == finite


def test_empty_layer_reports_zero_and_pulls_nobody():
    s = upde_system((3, 0, 4), seed=5)
    t = tick(s, dt=0.1, psi_global=0.2)
    assert t["R_layer"][1] == t["Psi_layer"][1] == t["V_layer"][1] == 0.0
    r = run(s, 3, dt=0.1, psi_global=0.2)
    assert (r["R_layer_hist"][:, 1] == 0).all() and (r["V_layer_hist"][:, 1] == 0).all()


def test_tick_order_parameters_match_numpy():
    s = upde_system((5, 7), seed=6)
    t = tick(s, dt=0.1, psi_global=0.7)
    for layer, (a, b) in enumerate([(0, 5), (5, 12)]):
        z = np.exp(1j * s["theta"][a:b]).mean()
        assert t["R_layer"][layer] == pytest.approx(abs(z), abs=1e-15)
        assert t["Psi_layer"][layer] == pytest.approx(np.angle(z), abs=1e-14)
        assert t["V_layer"][layer] == pytest.approx(np.mean(1 - np.cos(t["theta1"][a:b] - 0.7)), abs=1e-15)
    z = np.exp(1j * s["theta"]).mean()
    assert t["R_global"] == pytest.approx(abs(z), abs=1e-15)
    assert t["V_global"] == pytest.approx(np.mean(1 - np.cos(t["theta1"] - 0.7)), abs=1e-15)


def test_tick_update_matches_the_model_equation():
    s = upde_system((4, 6), seed=8)
    g, gamma, psi = 1.3, 0.6, -0.4
    t = tick(s, dt=0.02, psi_global=psi, actuation_gain=g, pac_gamma=gamma, wrap=False)
    R, P = t["R_layer"], t["Psi_layer"]
    layer = np.repeat([0, 1], [4, 6])
    expect = s["omega"].copy()
    for e in range(2):
        for d in range(2):
            w = g * s["k"][e, d] * R[e] * (1.0 if e == d else 1 + gamma * (1 - R[e]))
            sel = layer == d
            expect[sel] += w * np.sin(P[e] - s["alpha"][e, d] - s["theta"][sel])
    expect += s["zeta"][layer] * np.sin(psi - s["theta"])
    assert np.allclose(t["dtheta"], expect, rtol=0, atol=1e-13)


# ---------------------------------------------------------------- runs and steps


def test_serial_upde_run_equals_repeated_ticks_bit_for_bit():
    s = upde_system((7, 0, 12, 5), seed=9)
    kw = dict(dt=0.03, psi_global=0.9, actuation_gain=1.2, pac_gamma=0.3)
    r = run(s, 12, **kw)
    th = s["theta"]
    for step in range(12):
        t = tick(dict(s, theta=th), **kw)
        assert same_bits(r["R_layer_hist"][step], t["R_layer"])
        assert same_bits(r["V_layer_hist"][step], t["V_layer"])
        assert same_bits([r["R_global_hist"][step], r["V_global_hist"][step]], [t["R_global"], t["V_global"]])
        th = t["theta1"]
    assert same_bits(r["theta_final"], th)


def test_serial_kuramoto_run_equals_repeated_steps_bit_for_bit():
    rng = np.random.default_rng(10)
    th, om = rng.uniform(-3, 3, 301), rng.normal(0, 1, 301)
    kw = dict(alpha=0.3, zeta=0.2, psi=1.1)
    r = m.py_kuramoto_run(th, om, 15, 0.05, 1.5, **kw)
    for step in range(15):
        s = m.py_kuramoto_step(th, om, 0.05, 1.5, **kw)
        assert same_bits([r["R_hist"][step], r["Psi_r_hist"][step]], [s["R"], s["Psi_r"]])
        th = s["theta1"]
    assert same_bits(r["theta_final"], th)


def far_phase_system(seed):
    """40000 oscillators (several 4096-blocks of the cosine pass, and chunks of
    that size on up to nine CPUs) in layers that cross block edges, phases of
    every sign and range, some far beyond 4 pi."""
    s = upde_system((12000, 1, 15000, 12999), seed=seed)
    rng = np.random.default_rng(seed)
    far = rng.random(40000) < 0.2
    s["theta"][far] *= rng.choice([1e2, -1e5, 3e12], far.sum())
    return s


def library_v(x, psi, bounds):
    """1 - cos(x - psi) with the C library's cosine (math.cos), summed in index
    order from -0.0, per [a, b) range."""
    terms = [1.0 - math.cos(v - psi) for v in x.tolist()]
    sums = []
    for a, b in bounds:
        acc = -0.0
        for t in terms[a:b]:
            acc = acc + t
        sums.append(acc)
    return terms, sums


def test_tick_v_measure_is_the_library_cosine_summed_in_index_order():
    s = far_phase_system(11)
    psi = 0.3
    t = tick(s, dt=0.01, psi_global=psi, wrap=False)
    off = s["offsets"]
    layers = list(zip(off[:-1], off[1:]))
    _, sums = library_v(t["theta1"], psi, layers + [(0, off[-1])])
    assert same_bits(t["V_layer"], [acc / (b - a) for acc, (a, b) in zip(sums, layers)])
    assert same_bits(t["V_global"], sums[-1] / off[-1])


def test_run_v_history_is_the_library_cosine_in_the_documented_sum_order():
    # One step: V_layer_hist[0] describes theta_final. Serial runs sum like the
    # tick; threaded ones (4096+ oscillators, 2+ CPUs) per chunk and layer from
    # +0.0, then over the chunks in order.
    s = far_phase_system(12)
    psi = -0.8
    r = run(s, 1, dt=0.01, psi_global=psi, wrap=False)
    off, n = s["offsets"], s["offsets"][-1]
    layers = list(zip(off[:-1], off[1:]))
    cpus = len(os.sched_getaffinity(0))
    if cpus < 2:
        _, sums = library_v(r["theta_final"], psi, layers + [(0, n)])
        expect_layers, expect_global = [acc / (b - a) for acc, (a, b) in zip(sums, layers)], sums[-1] / n
    else:
        terms, _ = library_v(r["theta_final"], psi, [])
        c = -(-n // cpus)
        chunks = [(j, min(j + c, n)) for j in range(0, n, c)]
        rows = []
        for ca, cb in chunks:
            row = []
            for a, b in layers:
                acc = 0.0
                for t in terms[max(a, ca):min(b, cb)]:
                    acc = t + acc
                row.append(acc)
            rows.append(row)
        expect_layers, expect_global = [], 0.0
        for layer, (a, b) in enumerate(layers):
            total = 0.0
            for row in rows:
                total = total + row[layer]
            expect_layers.append(total / (b - a))
            expect_global = expect_global + total
        expect_global = expect_global / n
    assert same_bits(r["V_layer_hist"][0], expect_layers)
    assert same_bits(r["V_global_hist"][0], expect_global)


def test_inputs_are_never_written():
    s = upde_system((3, 3))
    before = {key: np.array(v, copy=True) for key, v in s.items() if isinstance(v, np.ndarray)}
    tick(s, dt=0.1, psi_global=0.0)
    run(s, 3, dt=0.1, psi_global=0.0)
    m.py_kuramoto_run(s["theta"], s["omega"], 3, 0.1, 1.0)
    assert all(same_bits(s[key], v) for key, v in before.items())
