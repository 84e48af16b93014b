#include "math/ziggurat.hpp"

namespace dd {

namespace {

double density(double x) { return std::exp(-x * x / 2.0); }
double inverse_density(double y) { return std::sqrt(-2.0 * std::log(y)); }

ZigguratTables build_tables() {
  ZigguratTables t{};
  const double r = ZigguratTables::kTailStart;
  const double v = ZigguratTables::kLayerArea;
  t.x[0] = v / density(r);
  t.x[1] = r;
  // Each layer has area V: x[i] is where the top of layer i-1 meets the curve.
  for (std::size_t i = 2; i < ZigguratTables::kLayers; ++i) {
    const double last = t.x[i - 1];
    t.x[i] = inverse_density(v / last + density(last));
  }
  t.x[ZigguratTables::kLayers] = 0.0;
  for (std::size_t i = 0; i <= ZigguratTables::kLayers; ++i) t.f[i] = density(t.x[i]);
  return t;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

}  // namespace dd
