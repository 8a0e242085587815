#include "storage/actor.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kestrune::storage {
namespace detail {
namespace {

// Below this a buffer is a few pages at most; calloc is enough. From here on a
// private anonymous mapping guarantees untouched zero pages, which calloc does
// not once the heap has recycled memory (it then clears the block itself).
constexpr std::size_t mapping_threshold = 64 * 1024;

}  // namespace

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < mapping_threshold) {
    void* memory = std::calloc(1, bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void free_zeroed(void* memory, std::size_t bytes) noexcept {
  if (bytes < mapping_threshold) {
    std::free(memory);
  } else {
    ::munmap(memory, bytes);
  }
}

}  // namespace detail

std::string_view direction_name(QueryDirection direction) noexcept {
  return direction == QueryDirection::Backward ? "Backward" : "Forward";
}

}  // namespace kestrune::storage
