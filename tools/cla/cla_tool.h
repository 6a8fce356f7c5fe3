/*
** cla_tool.h: what the parts of the cla command share: the two ways a
** command ends early (bad usage, status 2; failed work, status 1), the
** engine's error names, and the entry points of the four subcommands.
*/
#ifndef CLA_TOOL_H
#define CLA_TOOL_H

#include "clalib.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace cla {

/* Bad usage: a one-line message, exit status 2. */
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* The work failed: a one-line message, exit status 1. */
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* The engine's name for an error code ("ERR_READ", ...). */
std::string errname(int16_t err);

/* "FILE: WHAT: ERR_NAME" as a Failure. */
[[noreturn]] void fail(const std::string &file, const std::string &what, int16_t err);

/* Flushes standard output; false, with the reason on standard error (once),
** when it could not be written (a full disk, a reader that went away). */
bool output_written();

/* Writes "cla CMD: warning: TEXT" on standard error. */
void warn(const std::string &text);

/* The subcommand being run, for messages ("export"). */
extern std::string g_command;

/* The whole command: the arguments after the program's name; the exit
** status. Messages go to standard output and standard error. */
int run_cla(std::vector<std::string> args);

int run_info(const std::vector<std::string> &args);
int run_export(const std::vector<std::string> &args);
int run_schema(const std::vector<std::string> &args);
int run_check(const std::vector<std::string> &args);
int run_rebuild(const std::vector<std::string> &args);
int run_sql(const std::vector<std::string> &args);
int run_sync(const std::vector<std::string> &args);

} // namespace cla

#endif /* CLA_TOOL_H */
