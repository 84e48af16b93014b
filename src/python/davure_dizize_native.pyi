# Type information for the extension module davure_dizize_native.
# Units and array layouts: docs/api.md. Names starting with "_" and the
# @type_check_only dict types exist only here, not in the module.
from collections.abc import Sequence
from typing import Any, ClassVar, Never, Self, TypeAlias, TypedDict, final, type_check_only

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "__version__",
    "PyFusionKernel",
    "PyEquilibriumResult",
    "PyThermodynamicsResult",
    "PyNeuralTransport",
    "PyInverseSolver",
    "PyInverseResult",
    "PyPlantModel",
    "PyNativeFlightSim",
    "PySimulationReport",
    "PyStepMetrics",
    "PyFlightState",
    "shafranov_bv",
    "solve_coil_currents",
    "measure_magnetics",
    "multigrid_vcycle",
    "korvel_dense_activations",
    "korvel_marking_update",
    "korvel_sample_firing",
    "simulate_tearing_mode",
    "rutherford_island_growth",
    "PyParticle",
    "PyPopulationSummary",
    "py_seed_alpha_particles",
    "py_advance_boris",
    "py_get_heating_profile",
    "py_particle_population_summary",
    "PySnnPool",
    "PySnnController",
    "PyHallMHD",
    "PyFnoController",
    "PyMpcController",
    "PyTomography",
    "PyBreedingBlanket",
    "PyPlasma2D",
    "py_evaluate_design",
    "py_run_design_scan",
    "PyDriftWave",
    "PyTransportSolver",
    "PyFokkerPlanckSolver",
    "PySpiAblationSolver",
    "PyReducedMHD",
    "PyNonlinearGKSolver",
    "py_kuramoto_step",
    "py_kuramoto_run",
    "py_upde_tick",
    "py_upde_run",
    "py_solve_frc_equilibrium",
    "py_rotating_frc_bvp_acceptance_status",
    "solve_rotating_frc_equilibrium_native",
    "PyRmfConfig",
    "PyRmfController",
    "PyPacingMode",
    "PyRmfAotCertificate",
]

__version__: str

# Array arguments must be float64 (complex128 for the gyrokinetic step) of the
# documented rank; they are never converted. Sequence arguments also take a
# 1-D array.
_Array: TypeAlias = NDArray[np.float64]
_ComplexArray: TypeAlias = NDArray[np.complex128]
_Floats: TypeAlias = Sequence[float] | NDArray[np.float64]
_Ints: TypeAlias = Sequence[int] | NDArray[np.integer[Any]]

# A result class has no constructor: its instances come from other calls, and
# calling the class raises TypeError. The __new__ below takes an argument that
# no value can fill, so type checkers reject the call as well.

# ---------------------------------------------------------------- equilibrium

@final
class PyFusionKernel:
    def __new__(cls, config_path: str) -> Self: ...
    def solve_equilibrium(self) -> PyEquilibriumResult: ...
    def calculate_thermodynamics(self, p_aux_mw: float) -> PyThermodynamicsResult: ...
    def get_psi(self) -> _Array: ...
    def get_j_phi(self) -> _Array: ...
    def get_r(self) -> _Array: ...
    def get_z(self) -> _Array: ...
    def grid_shape(self) -> tuple[int, int]: ...
    def set_solver_method(self, method: str) -> None: ...
    def solver_method(self) -> str: ...

@final
class PyEquilibriumResult:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def converged(self) -> bool: ...
    @property
    def iterations(self) -> int: ...
    @property
    def residual(self) -> float: ...
    @property
    def axis_r(self) -> float: ...
    @property
    def axis_z(self) -> float: ...
    @property
    def x_point_r(self) -> float: ...
    @property
    def x_point_z(self) -> float: ...
    @property
    def psi_axis(self) -> float: ...
    @property
    def psi_boundary(self) -> float: ...
    @property
    def solve_time_ms(self) -> float: ...

@final
class PyThermodynamicsResult:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def p_fusion_mw(self) -> float: ...
    @property
    def p_alpha_mw(self) -> float: ...
    @property
    def p_loss_mw(self) -> float: ...
    @property
    def p_aux_mw(self) -> float: ...
    @property
    def net_mw(self) -> float: ...
    @property
    def q_factor(self) -> float: ...
    @property
    def t_peak_kev(self) -> float: ...
    @property
    def w_thermal_mj(self) -> float: ...

def shafranov_bv(
    r_geo: float, a_min: float, ip_ma: float, beta_p: float = ..., li: float = ...
) -> tuple[float, float, float]: ...
def solve_coil_currents(green_func: _Floats, target_bv: float, ridge_lambda: float = 0.0) -> list[float]: ...
def multigrid_vcycle(
    source: _Array,
    psi_bc: _Array,
    r_min: float,
    r_max: float,
    z_min: float,
    z_max: float,
    nr: int,
    nz: int,
    tol: float = 1e-6,
    max_cycles: int = 500,
) -> tuple[_Array, float, int, bool]: ...

# ------------------------------------------ transport, reconstruction, diagnostics

@final
class PyTransportSolver:
    def __new__(cls) -> Self: ...
    def evolve_profiles(self, p_aux_mw: float) -> None: ...
    def transport_step(self, p_aux_mw: float, dt: float) -> None: ...
    def chang_hinton_chi_profile(self, rho: _Array, t_i_kev: _Array, n_e_19: _Array, q: _Array) -> _Array: ...
    def sauter_bootstrap_profile(
        self, rho: _Array, t_e_kev: _Array, t_i_kev: _Array, n_e_19: _Array, q: _Array, epsilon: _Array, b_field: float
    ) -> _Array: ...

@final
class PyInverseSolver:
    def __new__(cls) -> Self: ...
    def reconstruct(
        self,
        probes: _Floats,
        measurements: _Floats,
        jacobian_mode: str = "analytical",
        initial_p: _Floats | None = None,
        initial_ff: _Floats | None = None,
    ) -> PyInverseResult: ...

@final
class PyInverseResult:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def params_p(self) -> list[float]: ...
    @property
    def params_ff(self) -> list[float]: ...
    @property
    def converged(self) -> bool: ...
    @property
    def iterations(self) -> int: ...
    @property
    def residual(self) -> float: ...

@final
class PyNeuralTransport:
    def __new__(cls) -> Self: ...
    @staticmethod
    def from_npz(path: str) -> PyNeuralTransport: ...
    def predict(self, input: _Floats) -> _Array: ...
    def predict_profile(self, inputs: _Array) -> _Array: ...
    def is_neural(self) -> bool: ...

@final
class PyTomography:
    def __new__(
        cls,
        chords: Sequence[tuple[tuple[float, float], tuple[float, float]]],
        r_range: tuple[float, float],
        z_range: tuple[float, float],
        res: int,
        lambda_reg: float = 0.1,
    ) -> Self: ...
    def reconstruct(self, signals: _Floats) -> _Array: ...
    @property
    def lambda_reg(self) -> float: ...
    @property
    def res(self) -> int: ...

def measure_magnetics(
    psi: _Array, nr: int, nz: int, r_min: float, r_max: float, z_min: float, z_max: float
) -> _Array: ...

# ------------------------------------------------------- control and flight

@final
class PyNativeFlightSim:
    def __new__(cls, target_r: float = 6.2, target_z: float = 0.0, control_hz: float = 10000.0) -> Self: ...
    def run_shot(self, shot_duration_s: float, deterministic: bool = False) -> PySimulationReport: ...
    def prepare_shot(self, shot_duration_s: float) -> int: ...
    def reset_for_shot(self) -> None: ...
    def reset_plasma_state(self) -> None: ...
    def plasma_state(self) -> PyFlightState: ...
    def step_once(self, step_index: int, shot_duration_s: float) -> PyStepMetrics: ...

@final
class PyFlightState:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def r(self) -> float: ...
    @property
    def z(self) -> float: ...
    @property
    def ip_ma(self) -> float: ...
    @property
    def beta(self) -> float: ...
    @property
    def heating_mw(self) -> float: ...

@final
class PyStepMetrics:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def r_error(self) -> float: ...
    @property
    def z_error(self) -> float: ...
    @property
    def disrupted(self) -> bool: ...
    @property
    def step_time_us(self) -> float: ...
    @property
    def beta(self) -> float: ...
    @property
    def heating_mw(self) -> float: ...
    @property
    def vessel_contact(self) -> bool: ...
    @property
    def pf_constraint_active(self) -> bool: ...
    @property
    def heating_constraint_active(self) -> bool: ...

@final
class PySimulationReport:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def steps(self) -> int: ...
    @property
    def duration_s(self) -> float: ...
    @property
    def wall_time_ms(self) -> float: ...
    @property
    def max_step_time_us(self) -> float: ...
    @property
    def mean_abs_r_error(self) -> float: ...
    @property
    def mean_abs_z_error(self) -> float: ...
    @property
    def final_beta(self) -> float: ...
    @property
    def final_heating_mw(self) -> float: ...
    @property
    def max_beta(self) -> float: ...
    @property
    def max_heating_mw(self) -> float: ...
    @property
    def vessel_contact_events(self) -> int: ...
    @property
    def pf_constraint_events(self) -> int: ...
    @property
    def heating_constraint_events(self) -> int: ...
    @property
    def retained_steps(self) -> int: ...
    @property
    def history_truncated(self) -> bool: ...
    @property
    def disrupted(self) -> bool: ...
    @property
    def r_history(self) -> list[float]: ...
    @property
    def z_history(self) -> list[float]: ...
    @property
    def ip_history(self) -> list[float]: ...

@final
class PyRmfAotCertificate:
    max_freq_hz: float
    min_freq_hz: float
    max_phase_error: float
    def __new__(cls, max_freq_hz: float = 5.0e6, min_freq_hz: float = 1.0e5, max_phase_error: float = ...) -> Self: ...

@final
class PyRmfConfig:
    f_rmf_nom_hz: float
    f_sampling_hz: float
    k_p: float
    k_d: float
    n_neurons: int
    aot_safety: PyRmfAotCertificate
    def __new__(
        cls,
        f_rmf_nom_hz: float = 1.0e6,
        f_sampling_hz: float = 10.0e6,
        k_p: float = 0.5,
        k_d: float = 0.01,
        n_neurons: int = 128,
        aot_safety: PyRmfAotCertificate = ...,
    ) -> Self: ...

@final
class PyPacingMode:
    Sleep: ClassVar[PyPacingMode]
    Spin: ClassVar[PyPacingMode]
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    def __int__(self) -> int: ...

@final
class PyRmfController:
    def __new__(cls, config: PyRmfConfig) -> Self: ...
    def enable_pacing(self, mode: PyPacingMode) -> None: ...
    def step(self, phi_plasma: float) -> float: ...
    def step_horizon(self, phi_plasma_traj: _Array) -> _Array: ...
    @property
    def safety_violations(self) -> int: ...
    @property
    def phi_ant(self) -> float: ...
    @property
    def omega_rmf(self) -> float: ...

@final
class PySnnPool:
    def __new__(cls, n_neurons: int = 50, gain: float = 10.0, window_size: int = 20) -> Self: ...
    def step(self, error: float) -> float: ...
    @property
    def n_neurons(self) -> int: ...
    @property
    def gain(self) -> float: ...

@final
class PySnnController:
    def __new__(cls, target_r: float, target_z: float) -> Self: ...
    def step(self, measured_r: float, measured_z: float) -> tuple[float, float]: ...
    @property
    def target_r(self) -> float: ...
    @property
    def target_z(self) -> float: ...

@final
class PyFnoController:
    def __new__(cls) -> Self: ...
    @staticmethod
    def from_npz(path: str) -> PyFnoController: ...
    def predict(self, field: _Array) -> _Array: ...
    def predict_and_suppress(self, field: _Array) -> tuple[float, _Array]: ...

@final
class PyMpcController:
    def __new__(cls, b_matrix: _Array, target: _Array) -> Self: ...
    def plan(self, state: _Array) -> _Array: ...

@final
class PyPlasma2D:
    def __new__(cls) -> Self: ...
    def step(self, action: float) -> tuple[float, float]: ...
    def measure_core_temp(self, noise: float) -> float: ...

@final
class PySpiAblationSolver:
    def __new__(
        cls, n_fragments: int = 100, total_mass_kg: float = 0.01, velocity_mps: float = 200.0, dispersion: float = 0.1
    ) -> Self: ...
    def step(self, dt: float, plasma_ne: _Floats, plasma_te: _Floats, r_grid: _Floats) -> _Array: ...
    def n_active(self) -> int: ...
    def total_mass(self) -> float: ...

def korvel_sample_firing(p_fire: _Array, n_passes: int, seed: int, antithetic: bool) -> _Array: ...
def korvel_marking_update(marking: _Array, w_in: _Array, w_out: _Array, firing: _Array) -> _Array: ...
def korvel_dense_activations(arg1: _Array, arg2: _Array) -> _Array: ...

# ------------------------------------------------------------ phase oscillators

@type_check_only
class KuramotoStep(TypedDict):
    theta1: _Array
    dtheta: _Array
    R: float
    Psi_r: float
    Psi: float

@type_check_only
class KuramotoRun(TypedDict):
    theta_final: _Array
    R_hist: _Array
    Psi_r_hist: _Array
    Psi: float

@type_check_only
class UpdeTick(TypedDict):
    theta1: _Array
    dtheta: _Array
    R_layer: _Array
    Psi_layer: _Array
    R_global: float
    Psi_r_global: float
    V_layer: _Array
    V_global: float

@type_check_only
class UpdeRun(TypedDict):
    theta_final: _Array
    R_layer_hist: _Array
    R_global_hist: _Array
    V_layer_hist: _Array
    V_global_hist: _Array

def py_kuramoto_step(
    theta: _Array,
    omega: _Array,
    dt: float,
    k: float,
    alpha: float = 0.0,
    zeta: float = 0.0,
    psi: float = 0.0,
    wrap: bool = True,
) -> KuramotoStep: ...
def py_kuramoto_run(
    theta: _Array,
    omega: _Array,
    n_steps: int,
    dt: float,
    k: float,
    alpha: float = 0.0,
    zeta: float = 0.0,
    psi: float = 0.0,
    wrap: bool = True,
) -> KuramotoRun: ...
def py_upde_tick(
    theta: _Array,
    omega: _Array,
    offsets: _Ints,
    k: _Array,
    alpha: _Array,
    zeta: _Array,
    dt: float,
    psi_global: float,
    actuation_gain: float = 1.0,
    pac_gamma: float = 0.0,
    wrap: bool = True,
) -> UpdeTick: ...
def py_upde_run(
    theta: _Array,
    omega: _Array,
    offsets: _Ints,
    k: _Array,
    alpha: _Array,
    zeta: _Array,
    n_steps: int,
    dt: float,
    psi_global: float,
    actuation_gain: float = 1.0,
    pac_gamma: float = 0.0,
    wrap: bool = True,
) -> UpdeRun: ...

# ---------------------------------------------------------- reduced plasma models

@final
class PyHallMHD:
    def __new__(
        cls,
        n: int = 64,
        eta: float | None = None,
        nu: float | None = None,
        seed: int | None = None,
        background_amplitude: float = 0.0,
    ) -> Self: ...
    def step(self) -> tuple[float, float]: ...
    def run(self, n_steps: int) -> list[tuple[float, float]]: ...
    @property
    def energy_history(self) -> _Array: ...
    @property
    def zonal_history(self) -> _Array: ...
    @property
    def grid_size(self) -> int: ...
    @property
    def eta(self) -> float: ...
    @property
    def nu(self) -> float: ...

@final
class PyDriftWave:
    def __new__(cls, n: int = 64, seed: int | None = None) -> Self: ...
    def step(self) -> _Array: ...

@final
class PyReducedMHD:
    def __new__(cls) -> Self: ...
    def step(self, dt: float) -> tuple[float, bool]: ...
    def run(self, n_steps: int) -> list[tuple[float, bool]]: ...
    def amplitude_history(self) -> _Array: ...
    @property
    def crash_count(self) -> int: ...

@final
class PyFokkerPlanckSolver:
    def __new__(cls, np_grid: int = 200, p_max: float = 100.0) -> Self: ...
    def step(self, dt: float, e_field: float, n_e: float, t_e_ev: float, z_eff: float) -> tuple[float, float]: ...
    def run(
        self, n_steps: int, dt: float, e_field: float, n_e: float, t_e_ev: float, z_eff: float
    ) -> list[tuple[float, float]]: ...
    def get_f(self) -> _Array: ...
    def set_f(self, values: _Floats) -> None: ...
    def get_p(self) -> _Array: ...
    def get_dp(self) -> _Array: ...
    @property
    def time(self) -> float: ...

def simulate_tearing_mode(
    steps: int, seed: int | None = None, beta_p: float = ..., w_crit: float = ...
) -> tuple[list[float], int, int]: ...
def rutherford_island_growth(w: float, delta_prime: float, beta_p: float, w_crit: float, dt: float) -> float: ...

@final
class PyParticle:
    x_m: float
    y_m: float
    z_m: float
    vx_m_s: float
    vy_m_s: float
    vz_m_s: float
    charge_c: float
    mass_kg: float
    weight: float
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    def kinetic_energy_mev(self) -> float: ...
    def cylindrical_radius_m(self) -> float: ...

@final
class PyPopulationSummary:
    def __new__(cls, _no_constructor: Never, /) -> Self: ...
    @property
    def count(self) -> int: ...
    @property
    def mean_energy_mev(self) -> float: ...
    @property
    def p95_energy_mev(self) -> float: ...
    @property
    def max_energy_mev(self) -> float: ...
    @property
    def runaway_fraction(self) -> float: ...

def py_seed_alpha_particles(
    n: int, r0: float, z0: float, energy_mev: float, pitch: float, weight: float
) -> list[PyParticle]: ...
def py_advance_boris(
    particles: Sequence[PyParticle], e_field: _Floats, b_field: _Floats, dt: float, steps: int
) -> list[PyParticle]: ...
def py_get_heating_profile(
    particles: Sequence[PyParticle],
    nr: int,
    nz: int,
    r_min: float,
    r_max: float,
    z_min: float,
    z_max: float,
    confinement_tau_s: float,
) -> _Array: ...
def py_particle_population_summary(particles: Sequence[PyParticle], threshold_mev: float) -> PyPopulationSummary: ...

# ------------------------------------------------------------------ gyrokinetics

@final
class PyNonlinearGKSolver:
    def __new__(cls) -> Self: ...
    def step(
        self, f_py: _ComplexArray, phi_py: _ComplexArray, time: float, dt: float
    ) -> tuple[_ComplexArray, _ComplexArray]: ...

# ------------------------------------------------------------------ FRC equilibria

@type_check_only
class FrcEquilibrium(TypedDict):
    rho: _Array
    psi: _Array
    psi_normalized: _Array
    B_z: _Array
    B_theta: _Array
    J_theta: _Array
    p: _Array
    density_m3: _Array
    beta: _Array
    R_null: float
    target_separatrix_radius_m: float
    separatrix_radius_error_m: float
    separatrix_index: int
    field_reversal_passed: bool
    s_parameter: float
    energy_J: float
    converged: bool
    residual: float
    delta: float
    psi_axis_Wb: float
    psi_separatrix_Wb: float
    psi_normalized_axis_error: float
    psi_normalized_separatrix: float
    psi_normalized_separatrix_error: float
    psi_normalized_residual_linf: float
    psi_normalized_monotonic_passed: bool
    psi_normalized_bounds_passed: bool
    pressure_balance_ratio: float
    pressure_balance_residual: _Array
    pressure_balance_residual_linf: float
    pressure_balance_residual_l2: float
    pressure_gradient_analytic_Pa_m: _Array
    pressure_gradient_residual: _Array
    pressure_gradient_residual_linf: float
    pressure_gradient_residual_l2: float
    peak_pressure_pa: float
    density_peak_m3: float
    input_density_m3: float
    central_density_residual_m3: float
    central_density_relative_error: float
    beta_peak: float
    beta_separatrix_average: float
    particle_line_density_m1: float
    separatrix_pressure_energy_J_m: float
    separatrix_magnetic_deficit_energy_J_m: float
    separatrix_energy_closure_relative_error: float
    input_thermal_pressure_pa: float
    thermal_pressure_ratio: float
    flux_derivative_residual: _Array
    flux_derivative_residual_linf: float
    flux_derivative_residual_l2: float
    ampere_residual: _Array
    ampere_residual_linf: float
    ampere_residual_l2: float
    peak_j_theta_A_m2: float
    separatrix_bz_gradient_T_m: float
    separatrix_expected_bz_gradient_T_m: float
    separatrix_gradient_relative_error: float
    separatrix_current_density_A_m2: float
    separatrix_expected_current_density_A_m2: float
    separatrix_current_density_relative_error: float
    sheet_current_integral_A_m: float
    expected_sheet_current_integral_A_m: float
    sheet_current_integral_relative_error: float
    force_balance_residual: _Array
    force_balance_residual_linf: float
    force_balance_residual_l2: float
    model: str
    theta_dot: float
    rotation_reference: str
    centrifugal_source_Pa_m: _Array
    rotation_force_balance_residual: _Array
    rotation_force_balance_residual_linf: float
    rotation_force_balance_residual_l2: float
    rotation_mach_number: float
    rotation_pressure_peak_radius_m: float
    pressure_clipped_fraction: float

@type_check_only
class FrcAcceptanceStatus(TypedDict):
    status: str
    accepted_contract: str
    rotating_bvp_implemented: bool
    rotating_closure_reference: str
    solver_action: str
    required_reference: str
    reduces_to_no_rotation_contract: bool
    steinhauer_figure3_parity_claimed: bool
    non_closing_references: list[str]
    claim_boundary: str

def py_solve_frc_equilibrium(
    rho: _Array,
    n0: float,
    t_i_ev: float,
    t_e_ev: float,
    theta_dot: float,
    r_s: float,
    b_ext: float,
    delta: float | None = None,
    tolerance: float = 1.0e-10,
) -> FrcEquilibrium: ...
def solve_rotating_frc_equilibrium_native(
    n0: float,
    t_i_ev: float,
    t_e_ev: float,
    theta_dot: float,
    r_s: float,
    b_ext: float,
    rho_grid: _Array,
    tolerance: float = 1e-10,
    delta: float | None = None,
) -> FrcEquilibrium: ...
def py_rotating_frc_bvp_acceptance_status() -> FrcAcceptanceStatus: ...

# ----------------------------------------------------------- reactor systems

@final
class PyPlantModel:
    def __new__(cls) -> Self: ...
    def tritium_breeding_ratio(
        self, n_li6: float, sigma_li6: float, neutron_flux: float, blanket_vol: float
    ) -> float: ...
    def wall_loading(self, p_neutron: float, r: float, a: float, kappa: float) -> float: ...
    def aries_cost_scaling(self, c0: float, r: float, b: float) -> float: ...
    def cost_of_electricity(self, capital_annuity: float, o_and_m: float, p_net: float, cf: float) -> float: ...
    def scan_radius(
        self, r_min: float, r_max: float, steps: int
    ) -> list[tuple[float, float, float, float, float, float]]: ...

@final
class PyBreedingBlanket:
    def __new__(cls, thickness_cm: float = 80.0, enrichment: float = 0.6) -> Self: ...
    def solve_transport(self, incident_flux: float) -> tuple[float, float, float, float]: ...

@type_check_only
class DesignPoint(TypedDict):
    R: float
    B: float
    Ip: float
    Model_Regime: str
    P_fus: float
    Q: float
    Wall_Load: float
    Div_Load_Baseline: float
    Shadow_Fraction: float
    Div_Load_Optimized: float
    Div_Load: float
    B_peak_HTS_T: float
    Zeff_Est: float
    Constraint_OK: bool
    beta_N_eff: float
    Cost: float

def py_evaluate_design(
    r: float,
    b: float,
    i_p: float,
    divertor_flux_cap_mw_m2: float = 45.0,
    zeff_cap: float = 0.4,
    hts_peak_cap_t: float = 21.0,
) -> DesignPoint: ...
def py_run_design_scan(n_samples: int) -> list[DesignPoint]: ...
