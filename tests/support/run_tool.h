// Runs a program with arguments, feeds it standard input and collects its
// standard output and standard error in full, without deadlocking on large
// outputs. status is the exit code (0..255), or 1000 + the signal number
// when the program was killed by a signal.
#pragma once
#include <string>
#include <vector>

struct ToolResult {
  std::string out, err;
  int status;
};

// cwd empty: the caller's working directory. Throws std::runtime_error when
// the program cannot be started at all (status 127 when exec fails).
ToolResult run_tool(const std::string &exe, const std::vector<std::string> &args,
                    const std::string &input = "", const std::string &cwd = "");

// Whether this build runs under AddressSanitizer: its runtime cannot be
// loaded into a system program (sqlite3, python3, isql) that loads the
// extension built here.
bool sanitized();

// SQL statements without the layout comments ("/* cla {...} */") that CREATE
// statements carry for cla create: for tests about everything else in them.
std::string without_layout(std::string sql);
