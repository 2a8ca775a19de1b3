// The report a benchmark prints: rows of a figure, its target and a
// verdict, the rows that every run over clients shows, and tables side by
// side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "window.h"

namespace bench {

struct Row {
    std::string what;
    std::string value;
    std::string target;
    int verdict;  // 1 pass, 0 fail, -1 no target / not measured
};

// The rows in aligned columns, each with PASS or FAIL where it has a verdict.
void print_rows(const std::vector<Row> &rows);

// A table whose first row is its head and first column its row names,
// in aligned columns.
void print_table(const std::vector<std::vector<std::string>> &table);

// Lines per client as "min / median / max".
std::string lines_row(const Window &w);

// The rows of a window: lines (malformed, missing, repeated), the lines'
// timing (intervals and spread), and CPU.
void add_line_rows(std::vector<Row> *rows, const Window &w);
void add_timing_rows(std::vector<Row> *rows, const Window &w);
void add_cpu_rows(std::vector<Row> *rows, const Window &w);

// The line above a window's rows: clients, length, cycles, load average.
void print_window_header(const Window &w, size_t clients);

}  // namespace bench
