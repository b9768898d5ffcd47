#pragma once
#include <cstddef>

namespace cache_size {

// The size in bytes of the CPU's last-level cache, read once per process from
// the CPU's own description of its caches; 0 where it gives none. The C
// library's sysconf figure is not used: under some hypervisors it reports
// many times the real cache.
size_t last_level_bytes();

}  // namespace cache_size
