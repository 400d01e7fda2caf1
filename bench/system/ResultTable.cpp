/*
 * Builds the aligned text table of every added row and decides whether all rows with a target met
 * it; the two helpers format numbers for its cells.
 */
#include "bench/system/ResultTable.hpp"

#include <algorithm>
#include <cstdio>
#include <iomanip>

namespace velantrix::bench {

bool ResultTable::allMet() const {
    // A row whose met is absent counts as met, so an empty table, or one holding only information
    // rows, yields true.
    return std::all_of(rows_.begin(), rows_.end(),
                       [](const ResultRow& row) { return row.met.value_or(true); });
}

void ResultTable::print(std::ostream& out) const {
    const std::vector<std::string> header{"figure", "target", "floor", "measured", "met"};
    const auto cells = [](const ResultRow& row) {
        const std::string met = row.met ? (*row.met ? "yes" : "NO") : "-";
        return std::vector<std::string>{row.figure, row.target, row.floor, row.measured, met};
    };
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i)
        widths[i] = header[i].size();
    // Each column is as wide as its widest cell, the header included.
    for (const auto& row : rows_) {
        const auto line = cells(row);
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    }
    const auto printLine = [&](const std::vector<std::string>& line) {
        for (std::size_t i = 0; i < line.size(); ++i)
            out << std::left << std::setw(static_cast<int>(widths[i] + 2)) << line[i];
        out << '\n';
    };
    printLine(header);
    for (const auto& row : rows_)
        printLine(cells(row));
}

std::string fixed(double value, int decimals) {
    char text[64];
    // Values longer than 63 characters are cut short by snprintf.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string milliseconds(double value) {
    return fixed(value, 2) + " ms";
}

}  // namespace velantrix::bench
