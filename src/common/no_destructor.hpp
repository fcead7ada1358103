// A function-local singleton that is built on first use and never
// destroyed: for state that background threads or other objects' static
// destructors may still touch while the process ends. The program leaves
// through _exit, so this only matters at the end of test binaries; state
// nothing touches that late is a plain function-local static instead.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace tovarin {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(ptr(), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // T's destructor never runs, on purpose

  T& operator*() { return *ptr(); }
  const T& operator*() const { return *ptr(); }
  T* operator->() { return ptr(); }
  const T* operator->() const { return ptr(); }
  T* get() { return ptr(); }

 private:
  T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* ptr() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tovarin
