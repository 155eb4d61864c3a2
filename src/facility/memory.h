// The process's own memory.
#pragma once

namespace ostrin {

/// Gives the pages of heap memory the program freed back to the system, in every arena of the
/// allocator; what the program still holds stays as it is. Any thread; a few milliseconds for a
/// heap of tens of megabytes. Nothing to give back under a sanitizer, whose allocator is not
/// glibc's.
void release_free_heap();

}  // namespace ostrin
