#pragma once

namespace plat {

// Scope marker the engines open around each unit of work. Memory here is owned by
// RAII, so the pool has nothing to release; it exists so that the code above keeps
// the same shape on every platform.
class AutoreleasePool {
 public:
  // User-provided (not defaulted), so that `AutoreleasePool pool;` is not an unused variable.
  AutoreleasePool() noexcept {}
  ~AutoreleasePool() {}
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace plat
