// Fixed-capacity history of one float64 channel. A general container, kept
// here because the shot simulator is the only code that records telemetry.
#pragma once
#include <cstddef>
#include <vector>

namespace dd {

struct TelemetryRing {
  std::vector<double> buffer;  // `capacity` values, allocated once
  std::size_t capacity = 0;
  std::size_t head = 0;   // where the next value goes
  std::size_t count = 0;  // valid values, at most capacity
};

// Zero-filled ring of `capacity` (>= 1) values.
TelemetryRing make_telemetry_ring(std::size_t capacity);

// Forget the values; the buffer keeps its contents and size.
inline void telemetry_ring_clear(TelemetryRing& ring) {
  ring.head = 0;
  ring.count = 0;
}

void telemetry_ring_push(TelemetryRing& ring, double value);

// The values since the last clear (at most `capacity`), oldest first.
std::vector<double> telemetry_ring_to_vec(const TelemetryRing& ring);

}  // namespace dd
