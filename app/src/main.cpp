#include "platform/memory.hpp"
#include "startup.hpp"

int main() {
  // Before any thread exists: the arena limit binds only threads that have
  // not allocated yet.
  kovalin::platform::memory::limit_malloc_arenas();
  kovalin::platform::memory::keep_freed_memory();
  return kovalin::main();
}
