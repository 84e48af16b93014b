// FNO weight archive: scalar and array keys, shape checks.
#include <cstddef>
#include <string_view>

#include "base/conversions.hpp"
#include "base/numfmt.hpp"
#include "control/fno.hpp"
#include "io/npz_archive.hpp"

namespace dd {

namespace {

// Four layer entries, each with its local header, directory record and .npy
// header, take well over 256 bytes: no archive under the size limit holds
// more layers than this, so reserving beyond it would only waste memory.
constexpr std::uint64_t kFnoLayerReserveCap = npz::kSizeLimit / 256;

// First element of a one-dimensional int64, int32 or float64 entry, as a count.
Result<std::uint64_t> npz_read_scalar(const npz::Archive& archive, std::string_view key) {
  for (npz::Elem elem : {npz::Elem::I64, npz::Elem::I32, npz::Elem::F64}) {
    npz::ReadResult r = archive.read(key, elem, 1);
    if (!r || r.value().size() == 0) continue;
    const npz::Array& a = r.value();
    if (elem == npz::Elem::F64) return saturating_u64(a.f64[0]);
    const std::int64_t v = a.ints[0];
    return v >= 1 ? static_cast<std::uint64_t>(v) : std::uint64_t{0};
  }
  return FusionError::config(fmt("Failed to read scalar key '{}' from NPZ", std::string(key)));
}

Result<npz::Array> npz_read_array(const npz::Archive& archive, std::string_view key, std::size_t rank) {
  npz::ReadResult r = archive.read(key, npz::Elem::F64, rank);
  if (!r) return FusionError::config(fmt("Failed to read key '{}' from NPZ: {}", std::string(key), r.reason()));
  return std::move(r).value();
}

}  // namespace

Status validate_fno_model(const FnoModel& m) {
  if (m.lift_w.size() != m.width || m.lift_b.size() != m.width)
    return FusionError::config(
        fmt("Invalid lift shapes lift_w={}, lift_b={}, width={}", m.lift_w.size(), m.lift_b.size(), m.width));
  if (m.project_w.size() != m.width)
    return FusionError::config(fmt("Invalid project_w length {}, expected {}", m.project_w.size(), m.width));
  if (m.layers.size() != m.n_layers)
    return FusionError::config(fmt("Layer count mismatch: got {}, expected {}", m.layers.size(), m.n_layers));
  const std::vector<std::uint64_t> spectral{m.width, m.modes, m.modes};
  const std::vector<std::uint64_t> skip{m.width, m.width};
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    const FnoLayer& l = m.layers[i];
    if (l.wr_shape != spectral || l.wi_shape != spectral)
      return FusionError::config(fmt("Layer {} spectral shape mismatch: wr={}, wi={}, expected {}", i,
                                     npz::shape_text(l.wr_shape), npz::shape_text(l.wi_shape),
                                     npz::shape_text(spectral)));
    if (l.skip_w_shape != skip || l.skip_b.size() != m.width)
      return FusionError::config(fmt("Layer {} skip shape mismatch: skip_w={}, skip_b={}, expected ({}, {}) and {}",
                                     i, npz::shape_text(l.skip_w_shape), l.skip_b.size(), m.width, m.width,
                                     m.width));
  }
  return ok_status();
}

Result<FnoModel> load_fno_npz(const std::string& path) {
  Result<npz::Archive> opened = npz::Archive::open(path, [&path](std::string_view reason) {
    return fmt("Failed to open FNO weight archive '{}': {}", path, std::string(reason));
  });
  if (!opened) return std::move(opened).error();
  const npz::Archive& archive = opened.value();

  FnoModel m;
  for (auto [key, field] : {std::pair{"modes", &m.modes}, {"width", &m.width}, {"n_layers", &m.n_layers}}) {
    Result<std::uint64_t> v = npz_read_scalar(archive, key);
    if (!v) return std::move(v).error();
    *field = v.value();
  }

  Result<npz::Array> lift_w = npz_read_array(archive, "lift_w", 1);
  if (!lift_w) return std::move(lift_w).error();
  Result<npz::Array> lift_b = npz_read_array(archive, "lift_b", 1);
  if (!lift_b) return std::move(lift_b).error();
  Result<npz::Array> project_w = npz_read_array(archive, "project_w", 1);
  if (!project_w) return std::move(project_w).error();
  Result<npz::Array> project_b = npz_read_array(archive, "project_b", 1);
  if (!project_b) return std::move(project_b).error();
  if (project_b.value().size() == 0) return FusionError::config("project_b array is empty");
  m.lift_w = std::move(lift_w.value().f64);
  m.lift_b = std::move(lift_b.value().f64);
  m.project_w = std::move(project_w.value().f64);
  m.project_b = project_b.value().f64[0];

  if (m.n_layers > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(FnoLayer)) internal_failure("capacity overflow");
  m.layers.reserve(m.n_layers < kFnoLayerReserveCap ? m.n_layers : kFnoLayerReserveCap);

  for (std::uint64_t i = 0; i < m.n_layers; ++i) {
    const std::string prefix = "layer" + std::to_string(i);
    Result<npz::Array> wr = npz_read_array(archive, prefix + "_wr", 3);
    if (!wr) return std::move(wr).error();
    Result<npz::Array> wi = npz_read_array(archive, prefix + "_wi", 3);
    if (!wi) return std::move(wi).error();
    Result<npz::Array> skip_w = npz_read_array(archive, prefix + "_skip_w", 2);
    if (!skip_w) return std::move(skip_w).error();
    Result<npz::Array> skip_b = npz_read_array(archive, prefix + "_skip_b", 1);
    if (!skip_b) return std::move(skip_b).error();
    FnoLayer layer;
    layer.wr = wr.value().row_major();
    layer.wr_shape = wr.value().shape;
    layer.wi = wi.value().row_major();
    layer.wi_shape = wi.value().shape;
    layer.skip_w = skip_w.value().row_major();
    layer.skip_w_shape = skip_w.value().shape;
    layer.skip_b = std::move(skip_b.value().f64);
    m.layers.push_back(std::move(layer));
  }

  Status valid = validate_fno_model(m);
  if (!valid) return std::move(valid).error();
  return m;
}

}  // namespace dd
