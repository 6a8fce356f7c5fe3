/*
** cla_tool.h: what the parts of the cla command share: the ways a command
** ends early (cla_errors.h), the check that its output was written, and the
** entry points of the subcommands.
*/
#ifndef CLA_TOOL_H
#define CLA_TOOL_H

#include "cla_errors.h"
#include "clalib.h"

#include <string>
#include <vector>

namespace cla {

/* Flushes standard output; false, with the reason on standard error (once),
** when it could not be written (a full disk). A reader that went away (a
** pipe closed early, as `cla export big.dat | head -1` closes it) is no
** failure to report: false without a word, and reader_gone() says so. */
bool output_written();

/* The status of a command whose reader went away: that of a program ended
** by SIGPIPE, as the shell reports it (128 + 13). main ends the program by
** that very signal, as the Unix tools end. */
constexpr int kReaderGoneStatus = 141;

/* The whole command: the arguments after the program's name; the exit
** status. Messages go to standard output and standard error. */
int run_cla(std::vector<std::string> args);

/* What the table's journal says, as "cla info" and "cla check" print it
** after "journal: "; "" when nothing is pending. *problem: whether the table
** is not whole meanwhile (a pending update, or a journal that cannot be
** applied). */
std::string journal_text(str_cla_filedescr *pd, bool *problem);

int run_info(const std::vector<std::string> &args);
int run_export(const std::vector<std::string> &args);
int run_schema(const std::vector<std::string> &args);
int run_check(const std::vector<std::string> &args);
int run_rebuild(const std::vector<std::string> &args);
int run_repair_header(const std::vector<std::string> &args);
int run_sql(const std::vector<std::string> &args);
int run_ls(const std::vector<std::string> &args);
int run_verify(const std::vector<std::string> &args);
int run_guess_encoding(const std::vector<std::string> &args);
int run_sync(const std::vector<std::string> &args);
int run_create(const std::vector<std::string> &args);
int run_import(const std::vector<std::string> &args);
int run_recover(const std::vector<std::string> &args);

} // namespace cla

#endif /* CLA_TOOL_H */
