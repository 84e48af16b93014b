// FNO weight archive: scalar and array keys, shape checks.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

using Shape = std::vector<std::uint64_t>;

// Scalars and project_b use only their first element.
std::uint64_t keep_first(const Shape&) { return 1; }

// First element of a one-dimensional int64, int32 or float64 entry, as a count.
Result<std::uint64_t> npz_read_scalar(const npz::Archive& archive, std::string_view key) {
  // Tries int64, then int32, then float64. The first read that succeeds with at least one element
  // decides the value. A failed or empty read moves on to the next type.
  for (npz::Elem elem : {npz::Elem::I64, npz::Elem::I32, npz::Elem::F64}) {
    npz::ReadResult r = archive.read(key, elem, 1, keep_first);
    if (!r || r.value().size() == 0) continue;
    const npz::Array& a = r.value();
    if (elem == npz::Elem::F64) return saturating_u64(a.f64[0]);
    const std::int64_t v = a.ints[0];
    // Integers below 1 become 0 instead of wrapping; for example -3 reads as 0. Float64 values go
    // through saturating_u64 instead.
    return v >= 1 ? static_cast<std::uint64_t>(v) : std::uint64_t{0};
  }
  // Reached only when all three element types failed or came back empty.
  return FusionError::config(fmt("Failed to read scalar key '{}' from NPZ", std::string(key)));
}

Result<npz::Array> npz_read_array(const npz::Archive& archive, std::string_view key, std::size_t rank,
                                  const npz::Keep& keep) {
  // Always reads as float64 of the given rank. The keep callback decides how many of the values
  // are held in memory.
  npz::ReadResult r = archive.read(key, npz::Elem::F64, rank, keep);
  if (!r) return FusionError::config(fmt("Failed to read key '{}' from NPZ: {}", std::string(key), r.reason()));
  return std::move(r).value();
}

// What validate_fno_model looks at: the loader knows these shapes also for
// entries whose values it did not keep.
struct FnoShapes {
  std::uint64_t modes = 0, width = 0, n_layers = 0;
  std::uint64_t lift_w = 0, lift_b = 0, project_w = 0;
  struct Layer {
    Shape wr, wi, skip_w;
    std::uint64_t skip_b = 0;
  };
  std::vector<Layer> layers;
};

// Checks run in a fixed order: lift, project, layer count, then each layer. The first mismatch is
// returned. For width 32 and modes 12, every wr and wi must be (32, 12, 12) and every skip_w must
// be (32, 32).
Status validate_fno_shapes(const FnoShapes& m) {
  if (m.lift_w != m.width || m.lift_b != m.width)
    return FusionError::config(fmt("Invalid lift shapes lift_w={}, lift_b={}, width={}", m.lift_w, m.lift_b, m.width));
  if (m.project_w != m.width)
    return FusionError::config(fmt("Invalid project_w length {}, expected {}", m.project_w, m.width));
  if (m.layers.size() != m.n_layers)
    return FusionError::config(fmt("Layer count mismatch: got {}, expected {}", m.layers.size(), m.n_layers));
  const Shape spectral{m.width, m.modes, m.modes};
  const Shape skip{m.width, m.width};
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    const FnoShapes::Layer& l = m.layers[i];
    if (l.wr != spectral || l.wi != spectral)
      return FusionError::config(fmt("Layer {} spectral shape mismatch: wr={}, wi={}, expected {}", i,
                                     npz::shape_text(l.wr), npz::shape_text(l.wi), npz::shape_text(spectral)));
    if (l.skip_w != skip || l.skip_b != m.width)
      return FusionError::config(fmt("Layer {} skip shape mismatch: skip_w={}, skip_b={}, expected ({}, {}) and {}",
                                     i, npz::shape_text(l.skip_w), l.skip_b, m.width, m.width, m.width));
  }
  return ok_status();
}

}  // namespace

Status validate_fno_model(const FnoModel& m) {
  // Builds the shapes from the stored layer shapes and the vector sizes. A lift, project or skip_b
  // vector of the wrong length fails the same checks the loader uses.
  FnoShapes s{m.modes, m.width, m.n_layers, m.lift_w.size(), m.lift_b.size(), m.project_w.size(), {}};
  for (const FnoLayer& l : m.layers) s.layers.push_back({l.wr_shape, l.wi_shape, l.skip_w_shape, l.skip_b.size()});
  return validate_fno_shapes(s);
}

Result<FnoModel> load_fno_npz(const std::string& path) {
  Result<npz::Archive> opened = npz::Archive::open(path, [&path](std::string_view reason) {
    return fmt("Failed to open FNO weight archive '{}': {}", path, std::string(reason));
  });
  if (!opened) return std::move(opened).error();
  const npz::Archive& archive = opened.value();

  FnoModel m;
  // The scalars are read first because every expected array shape is built from them. A missing
  // scalar ends the load before any array is touched.
  for (auto [key, field] : {std::pair{"modes", &m.modes}, {"width", &m.width}, {"n_layers", &m.n_layers}}) {
    Result<std::uint64_t> v = npz_read_scalar(archive, key);
    if (!v) return std::move(v).error();
    *field = v.value();
  }

  // The scalars fix every shape. Every key is still read before any shape is
  // checked, so a wrong shape cannot end the load early; once one is seen the
  // load will fail, and no more values are kept.
  bool doomed = false;
  auto read = [&](std::string_view key, const Shape& want) -> Result<npz::Array> {
    const npz::Keep keep = [&](const Shape& shape) -> std::uint64_t {
      // Keeps every value only while no earlier shape was wrong and this shape matches. Otherwise
      // it keeps none, but the archive still reports the shape.
      return !doomed && shape == want ? UINT64_MAX : 0;
    };
    Result<npz::Array> r = npz_read_array(archive, key, want.size(), keep);
    // Only a successful read with an unexpected shape marks the load doomed. A failed read is
    // returned by the caller right away.
    if (r && r.value().shape != want) doomed = true;
    return r;
  };
  // An array whose values were not kept becomes an empty vector. A doomed load never returns that
  // vector, because validation fails later.
  auto values = [](npz::Array& a) { return a.complete() ? std::move(a).row_major() : std::vector<double>{}; };
  const Shape vec{m.width}, spectral{m.width, m.modes, m.modes}, skip{m.width, m.width};

  FnoShapes shapes{m.modes, m.width, m.n_layers, 0, 0, 0, {}};
  Result<npz::Array> lift_w = read("lift_w", vec);
  if (!lift_w) return std::move(lift_w).error();
  Result<npz::Array> lift_b = read("lift_b", vec);
  if (!lift_b) return std::move(lift_b).error();
  Result<npz::Array> project_w = read("project_w", vec);
  if (!project_w) return std::move(project_w).error();
  // Any length of project_b is accepted, since only its first element is kept. A zero-length entry
  // is rejected on the next line.
  Result<npz::Array> project_b = npz_read_array(archive, "project_b", 1, keep_first);
  if (!project_b) return std::move(project_b).error();
  if (project_b.value().count() == 0) return FusionError::config("project_b array is empty");
  shapes.lift_w = lift_w.value().dim(0);
  shapes.lift_b = lift_b.value().dim(0);
  shapes.project_w = project_w.value().dim(0);
  m.lift_w = values(lift_w.value());
  m.lift_b = values(lift_b.value());
  m.project_w = values(project_w.value());
  m.project_b = project_b.value().f64[0];

  // Layer counts too large for a vector of FnoLayer end in an internal failure before any
  // reservation is made.
  if (m.n_layers > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(FnoLayer)) internal_failure("capacity overflow");
  // The reservation is capped, so a huge n_layers read from the file cannot preallocate much. For
  // n_layers = 10^12, the loop stops with an error at the first missing layer key.
  m.layers.reserve(m.n_layers < kFnoLayerReserveCap ? m.n_layers : kFnoLayerReserveCap);

  for (std::uint64_t i = 0; i < m.n_layers; ++i) {
    // Keys are layer0_wr, layer0_wi, layer0_skip_w, layer0_skip_b, then layer1_..., and so on.
    const std::string prefix = "layer" + std::to_string(i);
    Result<npz::Array> wr = read(prefix + "_wr", spectral);
    if (!wr) return std::move(wr).error();
    Result<npz::Array> wi = read(prefix + "_wi", spectral);
    if (!wi) return std::move(wi).error();
    Result<npz::Array> skip_w = read(prefix + "_skip_w", skip);
    if (!skip_w) return std::move(skip_w).error();
    Result<npz::Array> skip_b = read(prefix + "_skip_b", vec);
    if (!skip_b) return std::move(skip_b).error();
    // Shapes are recorded even when the values were dropped, so validation can name the exact
    // mismatch.
    shapes.layers.push_back({wr.value().shape, wi.value().shape, skip_w.value().shape, skip_b.value().dim(0)});
    FnoLayer layer;
    layer.wr_shape = wr.value().shape;
    layer.wr = values(wr.value());
    layer.wi_shape = wi.value().shape;
    layer.wi = values(wi.value());
    layer.skip_w_shape = skip_w.value().shape;
    layer.skip_w = values(skip_w.value());
    layer.skip_b = values(skip_b.value());
    m.layers.push_back(std::move(layer));
  }

  // A doomed load fails here, with the first mismatch in check order, not in read order.
  Status valid = validate_fno_shapes(shapes);
  if (!valid) return std::move(valid).error();
  // Passing validation means each kept vector matches its shape, since values were kept only for
  // matching shapes.
  return m;
}

}  // namespace dd
