"""What Python sees of the module itself: registration order, names, documentation,
the argument-parsing errors, and the rules every class follows."""
import subprocess
import sys
import types
import weakref

import pytest

import davure_dizize_native as dd

# The registration order of all 54 names.
ORDER = [
    "__version__",
    "PyFusionKernel", "PyEquilibriumResult", "PyThermodynamicsResult", "PyNeuralTransport", "PyInverseSolver",
    "PyInverseResult", "PyPlantModel", "PyNativeFlightSim", "PySimulationReport", "PyStepMetrics", "PyFlightState",
    "shafranov_bv", "solve_coil_currents", "measure_magnetics", "multigrid_vcycle", "korvel_dense_activations",
    "korvel_marking_update", "korvel_sample_firing", "simulate_tearing_mode", "rutherford_island_growth",
    "PyParticle", "PyPopulationSummary",
    "py_seed_alpha_particles", "py_advance_boris", "py_get_heating_profile", "py_particle_population_summary",
    "PySnnPool", "PySnnController", "PyHallMHD", "PyFnoController", "PyMpcController", "PyTomography",
    "PyBreedingBlanket", "PyPlasma2D",
    "py_evaluate_design", "py_run_design_scan",
    "PyDriftWave", "PyTransportSolver", "PyFokkerPlanckSolver", "PySpiAblationSolver", "PyReducedMHD",
    "PyNonlinearGKSolver",
    "py_kuramoto_step", "py_kuramoto_run", "py_upde_tick", "py_upde_run", "py_solve_frc_equilibrium",
    "py_rotating_frc_bvp_acceptance_status", "solve_rotating_frc_equilibrium_native",
    "PyRmfConfig", "PyRmfController", "PyPacingMode", "PyRmfAotCertificate",
]
assert len(ORDER) == 54 and len(set(ORDER)) == 54


def test_all_lists_registered_names_in_fixed_order():
    names = dd.__all__
    assert type(names) is list and names == ORDER
    public = {n for n in vars(dd) if not n.startswith("__")} | {"__version__"}
    assert public == set(names)


def test_module_header():
    assert dd.__version__ == "4.0.0"
    assert dd.__doc__ == ""
    ns = {}
    exec("from davure_dizize_native import *", ns)
    assert set(ns) - {"__builtins__"} == set(dd.__all__)
    import davure_dizize_native as again

    assert again is dd


def test_functions_are_static_builtins():
    for name in dd.__all__:
        obj = getattr(dd, name)
        if isinstance(obj, types.BuiltinFunctionType):
            assert obj.__module__ == "davure_dizize_native"
            assert obj.__self__ is None
            assert obj.__name__ == name
    assert dd.shafranov_bv.__text_signature__ == "(r_geo, a_min, ip_ma, beta_p=..., li=...)"
    assert dd.solve_coil_currents.__text_signature__ == "(green_func, target_bv, ridge_lambda=0.0)"
    assert dd.shafranov_bv.__doc__.startswith("Shafranov equilibrium calculator.\n\nReturns ``(bv_required, ")


def test_classes_are_builtins_without_dict_weakref_or_subclasses():
    for name in dd.__all__:
        cls = getattr(dd, name)
        if not isinstance(cls, type):
            continue
        assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == name
        assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})
    p = dd.PyPlantModel()
    assert repr(dd.PyPlantModel) == "<class 'builtins.PyPlantModel'>"
    assert repr(p).startswith("<builtins.PyPlantModel object at ")
    assert dd.PyPlantModel.__doc__ == "" and dd.PyPlantModel.__text_signature__ == "()"
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(AttributeError):
        p.extra = 1
    q = dd.PyPlantModel()
    assert p != q and p == p and hash(p) != hash(q)


# Classes whose instances only come from other entries.
RESULT_CLASSES = {"PyInverseResult", "PyEquilibriumResult", "PyThermodynamicsResult", "PyPacingMode", "PyFlightState",
                  "PyStepMetrics", "PySimulationReport", "PyParticle", "PyPopulationSummary"}


def test_only_result_classes_lack_a_constructor():
    for name in dd.__all__:
        cls = getattr(dd, name)
        if not isinstance(cls, type):
            continue
        if name in RESULT_CLASSES:
            assert cls.__text_signature__ is None
            with pytest.raises(TypeError) as ei:
                cls()
            assert str(ei.value) == f"cannot create 'builtins.{name}' instances"
        else:
            assert cls.__text_signature__ is not None, name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: dd.shafranov_bv(6.2), "shafranov_bv() missing 2 required positional arguments: 'a_min' and 'ip_ma'"),
        (lambda: dd.shafranov_bv(), "shafranov_bv() missing 3 required positional arguments: "
                                    "'r_geo', 'a_min', and 'ip_ma'"),
        (lambda: dd.shafranov_bv(1, 2), "shafranov_bv() missing 1 required positional argument: 'ip_ma'"),
        (lambda: dd.shafranov_bv(1, 2, 3, 4, 5, 6), "shafranov_bv() takes from 3 to 5 positional arguments "
                                                    "but 6 were given"),
        (lambda: dd.shafranov_bv(1, 2, 3, x=1), "shafranov_bv() got an unexpected keyword argument 'x'"),
        (lambda: dd.shafranov_bv(1, 2, 3, r_geo=1), "shafranov_bv() got multiple values for argument 'r_geo'"),
        (lambda: dd.shafranov_bv(1, 2, 3, li=1, **{"li\u00e9": 2}),
         "shafranov_bv() got an unexpected keyword argument 'li\u00e9'"),
        (lambda: dd.py_evaluate_design(1, 2, 3, 4, 5, 6, 7),
         "py_evaluate_design() takes from 3 to 6 positional arguments but 7 were given"),
        (lambda: dd.PyPlantModel(1), "PyPlantModel.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: dd.PyFusionKernel(), "PyFusionKernel.__new__() missing 1 required positional argument: 'config_path'"),
        (lambda: dd.PyFusionKernel("a.json", "b.json"),
         "PyFusionKernel.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: dd.PyHallMHD(1, 2, 3, 4, 5, 6), "PyHallMHD.__new__() takes from 0 to 5 positional arguments but 6 were given"),
        (lambda: dd.PyPlantModel(k=1), "PyPlantModel.__new__() got an unexpected keyword argument 'k'"),
        (lambda: dd.PyPlantModel().wall_loading(1, 2, 3, 4, 5),
         "PyPlantModel.wall_loading() takes 4 positional arguments but 5 were given"),
        (lambda: dd.PyPlantModel().scan_radius(r_max=1),
         "PyPlantModel.scan_radius() missing 2 required positional arguments: 'r_min' and 'steps'"),
    ],
)
def test_parsing_errors(call, message):
    with pytest.raises(TypeError) as ei:
        call()
    assert str(ei.value) == message
    assert getattr(ei.value, "__notes__", []) == []


def test_parsing_errors_come_before_conversion():
    # A bad value and a missing argument: the missing one is reported.
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ip_ma'"):
        dd.shafranov_bv("bad", "bad")


def test_keywords_in_any_order_match_positions():
    assert dd.shafranov_bv(li=0.8, ip_ma=15.0, a_min=2.0, r_geo=6.2) == dd.shafranov_bv(6.2, 2.0, 15.0)


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_subinterpreter_import_is_refused():
    r = _run(
        "try:\n"
        "    import _interpreters as I\n"  # 3.13 and later
        "except ImportError:\n"
        "    import _xxsubinterpreters as I\n"
        "i = I.create()\n"
        "try:\n"
        "    failure = I.run_string(i, 'import davure_dizize_native')\n"
        "    print(failure.formatted if failure is not None else 'imported')\n"  # 3.13 returns it
        "except Exception as e:\n"
        "    print(e)\n"  # 3.12 raises it
        "I.destroy(i)\n"
    )
    assert r.returncode == 0, r.stderr
    assert "ImportError" in r.stdout and "subinterpreters" in r.stdout


def test_instance_without_constructed_payload_is_refused_not_crashed():
    r = _run(
        "import gc, davure_dizize_native as dd\n"
        "dd.PyPlantModel.__new__ = staticmethod(lambda cls: object.__new__(cls))\n"
        "p = dd.PyPlantModel()\n"
        "try:\n"
        "    p.wall_loading(1, 2, 3, 4)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "del p; gc.collect(); print('freed')\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["'PyPlantModel' object was not created by its constructor", "freed"]


def test_import_loads_no_numpy():
    r = _run("import sys, davure_dizize_native\nprint('numpy' in sys.modules)")
    assert r.returncode == 0 and r.stdout.strip() == "False", r.stderr


@pytest.mark.skipif(not hasattr(dd, "multigrid_vcycle"), reason="needs an entry with array arguments")
def test_unloadable_numpy_is_internal_failure_not_exception():
    r = _run(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import davure_dizize_native as dd\n"
        "try:\n"
        "    dd.multigrid_vcycle([[0.0]], [[0.0]], 1.0, 2.0, -1.0, 1.0, 3, 3)\n"
        "except Exception as e:\n"
        "    print('Exception', e)\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, isinstance(e, Exception), '|', e)\n"
    )
    assert r.stdout.startswith("InternalFailure False | Failed to access NumPy array API capsule"), r.stdout + r.stderr
    assert "Failed to access NumPy array API capsule" in r.stderr  # the runtime's report on fd 2
