// FetchCharge: bytes taken from a FetchBudget, given back when the charge
// goes. Apart from the budget itself so that what only carries charges
// around (the multiplexer's core, its stream queues) needs no async code.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace fluvio::transport {

class FetchBudget;

// Move-only.
class FetchCharge {
 public:
  FetchCharge() = default;
  FetchCharge(std::shared_ptr<FetchBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  FetchCharge(FetchCharge&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  FetchCharge& operator=(FetchCharge&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~FetchCharge() { reset(); }

  // Gives the bytes back now.
  void reset();
  // Hands the bytes over to the caller, who gives them back to budget()
  // itself; nothing is released here.
  std::size_t take() { return std::exchange(bytes_, 0); }
  const std::shared_ptr<FetchBudget>& budget() const { return budget_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<FetchBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace fluvio::transport
