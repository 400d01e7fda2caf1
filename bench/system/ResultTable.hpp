#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velantrix::bench {

// One line of the closing table: a figure, its target, the machine's floor measured in the
// same run, the measured value, and whether the target was met (absent: a figure without one).
struct ResultRow {
    std::string figure;
    std::string target;
    std::string floor;
    std::string measured;
    std::optional<bool> met;
};

class ResultTable {
  public:
    void add(ResultRow row) { rows_.push_back(std::move(row)); }
    const std::vector<ResultRow>& rows() const { return rows_; }
    // Every target met (figures without a target do not count).
    bool allMet() const;
    // Aligned columns, one line per figure.
    void print(std::ostream& out) const;

  private:
    std::vector<ResultRow> rows_;
};

// "1.23 ms", "2,345 /s", "7.1 MiB": numbers as the table shows them.
std::string milliseconds(double value);
std::string fixed(double value, int decimals);

}  // namespace velantrix::bench
