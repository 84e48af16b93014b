// How much memory the machine could ever give: buffers beyond it are refused
// before they are allocated. An overcommitted allocation succeeds and the
// process is killed only while the buffer is filled, so the size must be
// judged first.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dd {

// Bytes of RAM plus swap where the system tells both (Linux), else bytes of
// RAM; the largest count when the machine cannot tell.
std::uint64_t memory_ceiling();

// Bytes of RAM by the POSIX page counts (the largest count when unknown): the
// ceiling where there is no swap figure.
std::uint64_t physical_memory();

// std::bad_alloc unless `count` items of `item_size` bytes could fit in memory.
void require_fits_in_memory(std::uint64_t count, std::size_t item_size);

}  // namespace dd
