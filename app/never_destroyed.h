// Storage for a process-wide object whose destructor must never run.
#pragma once

#include <new>
#include <utility>

namespace sampleApp {

// Constructs T in place at load time and never destroys it: a detached
// thread may still use the object while exit() runs the destructors of
// ordinary globals.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;  // T's destructor is deliberately not called

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace sampleApp
