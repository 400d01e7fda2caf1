#pragma once

#include <cstddef>
#include <vector>

namespace velantrix::bench {

// Milliseconds of repeated measurements of one thing.
class Samples {
  public:
    void add(double milliseconds) { values_.push_back(milliseconds); }
    void addAll(const Samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }
    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // The value below which the given fraction of the samples lie (0.5: the median); 0 when
    // there are none.
    double percentile(double fraction) const;
    double median() const { return percentile(0.5); }
    double p99() const { return percentile(0.99); }

  private:
    std::vector<double> values_;
};

// Milliseconds since start on the steady clock.
double millisecondsSince(double startMilliseconds);
double nowMilliseconds();

}  // namespace velantrix::bench
