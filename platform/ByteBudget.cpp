/*
 * Counts bytes in use against a shared limit with a compare-and-swap loop, and lets each
 * BudgetShare draw from it only what it holds beyond its own allowance.
 */
#include "platform/ByteBudget.hpp"

#include <algorithm>
#include <utility>

namespace velantrix {

bool ByteBudget::take(std::size_t bytes) {
    std::size_t used = inUse_.load();
    do {
        // Compared as limit_ - used rather than used + bytes, so a huge request cannot wrap around
        // and fit.
        if (bytes > limit_ - used)
            return false;
    } while (!inUse_.compare_exchange_weak(used, used + bytes));
    return true;
}

void ByteBudget::giveBack(std::size_t bytes) {
    inUse_.fetch_sub(bytes);
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::move(other.budget_)),
      allowance_(other.allowance_),
      held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        // Gives back this share's draw before taking over the other's, so no bytes stay counted
        // against the budget.
        release();
        budget_ = std::move(other.budget_);
        allowance_ = other.allowance_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool BudgetShare::grow(std::size_t bytes) {
    // With allowance 100, held 80 and grow 50: drawn(130) - drawn(80) = 30 - 0, so 30 bytes are
    // taken.
    const std::size_t more = drawn(held_ + bytes) - drawn(held_);
    if (budget_ && more > 0 && !budget_->take(more))
        return false;
    held_ += bytes;
    return true;
}

void BudgetShare::shrink(std::size_t bytes) {
    bytes = std::min(bytes, held_);
    const std::size_t less = drawn(held_) - drawn(held_ - bytes);
    held_ -= bytes;
    if (budget_ && less > 0)
        budget_->giveBack(less);
}

void BudgetShare::release() {
    shrink(held_);
}

}  // namespace velantrix
