#include "facility/memory.h"

#include <malloc.h>

namespace ostrin {

void release_free_heap() {
  // glibc keeps freed memory for later allocations; after a burst (the start, a page load) most
  // of it lies unused between chunks still in use, resident all the same.
  malloc_trim(0);
}

}  // namespace ostrin
