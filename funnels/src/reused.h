// The working state a funnel keeps from one request to the next, only so
// that its buffers serve the next request. A funnel holds it as a member, and
// the funnel lives in its mode's workspace, which the frame owns: dropping
// the workspace gives all of it back at once.
#pragma once

#include <memory>

namespace funnels {

// Owns one T, made on first use. T need only be complete where get() is
// called: the funnel's own file, which alone defines its state.
template <class T>
class ReusedState {
  public:
    T& get() {
        if (!state_) state_ = Owner(new T(), [](T* t) { delete t; });
        return *state_;
    }

  private:
    using Owner = std::unique_ptr<T, void (*)(T*)>;
    Owner state_{nullptr, nullptr};
};

}  // namespace funnels
