// A move-only nullary callable: async tasks own move-only state (responders,
// channels), which std::function cannot hold.
#pragma once

#include <memory>
#include <utility>

namespace sonaline::async {

class Task {
public:
    Task() = default;
    template <class F>
    Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace sonaline::async
