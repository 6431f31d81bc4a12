// A count of calls that coordinate functions may raise from the engine's
// threads; copies take the count along.
#pragma once

#include <atomic>

namespace kv::test {

class CallCount {
  public:
    CallCount() = default;
    CallCount(const CallCount& other) : n_(other.n_.load()) {}
    CallCount& operator=(const CallCount& other) {
        n_.store(other.n_.load());
        return *this;
    }
    void operator++() const { n_.fetch_add(1, std::memory_order_relaxed); }
    operator long() const { return n_.load(); }

  private:
    mutable std::atomic<long> n_{0};
};

}  // namespace kv::test
