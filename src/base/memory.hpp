// How much memory the machine could ever give: buffers beyond it are refused
// before they are allocated. An overcommitted allocation succeeds and the
// process is killed only while the buffer is filled, so the size must be
// judged first.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dd {

// Bytes of RAM plus swap (the largest count when the machine cannot tell).
std::uint64_t memory_ceiling();

// std::bad_alloc unless `count` items of `item_size` bytes could fit in memory.
void require_fits_in_memory(std::uint64_t count, std::size_t item_size);

}  // namespace dd
