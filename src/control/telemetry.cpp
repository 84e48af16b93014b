/*
 * Keeps the last `capacity` values of one channel in a buffer allocated once. A push writes at
 * `head`, moves `head` on modulo the capacity and stops growing `count` at the capacity. Reading
 * unrolls the buffer from the oldest value. For example, with capacity 3, pushing a, b, c and d
 * leaves buffer [d, b, c] with head 1, and the read gives [b, c, d].
 */
#include "control/telemetry.hpp"

#include "base/error.hpp"

namespace dd {

TelemetryRing make_telemetry_ring(std::size_t capacity) {
  // A capacity of 0 would make the modulo in telemetry_ring_push divide by zero, so it is rejected
  // here.
  check(capacity >= 1, "telemetry ring capacity must be at least 1");
  TelemetryRing ring;
  ring.buffer.assign(capacity, 0.0);
  ring.capacity = capacity;
  return ring;
}

void telemetry_ring_push(TelemetryRing& ring, double value) {
  ring.buffer[ring.head] = value;
  ring.head = (ring.head + 1) % ring.capacity;
  if (ring.count < ring.capacity) ++ring.count;
}

std::vector<double> telemetry_ring_to_vec(const TelemetryRing& ring) {
  const auto first = ring.buffer.begin();
  // Until the ring first fills, `head` equals `count` and the values sit in order from index 0, so
  // the read is just that prefix.
  if (ring.count < ring.capacity) return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(ring.count));
  std::vector<double> out;
  out.reserve(ring.capacity);
  // Once full, the slot at `head` holds the oldest value, so the tail from `head` comes first and
  // the wrapped front follows it.
  out.insert(out.end(), first + static_cast<std::ptrdiff_t>(ring.head), ring.buffer.end());
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(ring.head));
  return out;
}

}  // namespace dd
