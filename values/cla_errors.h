/*
** cla_errors.h: how the code over tables ends early and speaks up, shared
** by every front end: bad usage (a UsageError, exit status 2 in a command),
** failed work (a Failure, exit status 1), the engine's error names, and the
** one-line warning. Messages start with "cla NAME:", NAME being the front
** end's current command (g_command).
*/
#ifndef CLA_ERRORS_H
#define CLA_ERRORS_H

#include "clalib.h"

#include <stdexcept>
#include <string>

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

/* "cla CMD: TEXT (see 'cla CMD --help')" as a UsageError. */
[[noreturn]] void usage_error(const std::string &text);

/* Thrown where a write finds that the reader of the output has gone away
** (EPIPE: a pipe closed early): the command stops at once and says
** nothing. Not an exception of the standard kinds, so that nothing on the
** way takes it for a failure. */
struct ReaderGone {
  ReaderGone(); /* notes it for reader_gone() */
};
/* Whether a ReaderGone was thrown, or output_written found the reader gone. */
bool reader_gone();
void note_reader_gone();

/* Writes "cla CMD: warning: TEXT" on standard error. */
void warn(const std::string &text);

/* The subcommand being run, for messages ("export"). */
extern std::string g_command;

} // namespace cla

#endif /* CLA_ERRORS_H */
