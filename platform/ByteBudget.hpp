#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace velantrix {

// Bytes that several holders draw from together: what one server lets all of its peers' buffers
// hold at once (requests still arriving, answers not taken yet). Safe to use from any thread.
class ByteBudget {
  public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Takes the bytes when they fit in what is left, else takes nothing and returns false.
    bool take(std::size_t bytes);
    void giveBack(std::size_t bytes);

    std::size_t limit() const { return limit_; }
    std::size_t inUse() const { return inUse_.load(); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> inUse_{0};
};

// What one holder has drawn from a budget; all of it goes back when the share goes. The first
// `allowance` bytes a holder holds are its own and not drawn from the budget (what an ordinary
// request or answer needs), so that holders who fill the budget with large buffers do not stop
// everyone else's small ones. Without a budget every draw succeeds.
class BudgetShare {
  public:
    BudgetShare() = default;
    explicit BudgetShare(std::shared_ptr<ByteBudget> budget, std::size_t allowance = 0)
        : budget_(std::move(budget)), allowance_(allowance) {}
    ~BudgetShare() { release(); }
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Draws more; false (drawing nothing) when the budget has not that much left.
    bool grow(std::size_t bytes);
    // Gives back part of what was drawn (at most all of it).
    void shrink(std::size_t bytes);
    // Gives back everything.
    void release();
    std::size_t held() const { return held_; }

  private:
    // The part of `held` bytes that is drawn from the budget.
    std::size_t drawn(std::size_t held) const { return held > allowance_ ? held - allowance_ : 0; }

    std::shared_ptr<ByteBudget> budget_;
    std::size_t allowance_ = 0;
    std::size_t held_ = 0;
};

}  // namespace velantrix
