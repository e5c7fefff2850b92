// Holder<T>: an atomically replaceable reference, empty until filled. Used for things the entry
// creates while other tasks (the shutdown) may already look at them. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

namespace kx {

template <typename T>
class Holder {
 public:
  std::shared_ptr<T> Load() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }
  void Store(std::shared_ptr<T> v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace kx
