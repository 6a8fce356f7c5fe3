/*
** commands.cpp: the cla command: picks the subcommand, turns the two early
** endings into their messages and exit statuses (1 for failed work, 2 for
** bad usage), and prints the overall help and version. A function rather
** than main(), so the fuzz target runs the very same commands in-process.
*/
#include "cla_tool.h"
#include "clalib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// Runs one cla command line inside the calling process and returns its exit status. run_cla looks
// the first argument up in a table of names and functions, sets g_command for the messages,
// applies the key memory setting and hands over the remaining arguments. Standard output is
// flushed and checked once the command returns, so a lost write turns success into a failure
// status. The exceptions that commands use to stop early are caught here and become a status, most
// of them with a message.
const char kHelp[] =
    "Usage: cla COMMAND TABLE [options]\n"
    "       cla ls DIR\n"
    "\n"
    "Look into, export, check, repair and query CLA tables.\n"
    "\n"
    "Commands:\n"
    "  info      describe the table: records, fields, keys and key files\n"
    "  export    write the records to CSV, JSON lines, an SQLite database or SQL\n"
    "  schema    print the table's CREATE statements for SQLite, PostgreSQL, MySQL\n"
    "  check     check every key file and the free chain against the records\n"
    "  rebuild   rebuild key files from the records, safely\n"
    "  repair-header  give a damaged header the layout of a sound copy\n"
    "  sql       run SQL over live tables: query and change them in place\n"
    "  sync      keep a live copy of tables in SQLite or PostgreSQL\n"
    "  ls        list the tables of a folder, with what a quick look finds wrong\n"
    "  verify    compare a table with the database it was exported to, row by row\n"
    "  guess-encoding  rank the code pages by how the table's text reads in each\n"
    "  create    make a new empty table from a schema (JSON or CREATE TABLE)\n"
    "  import    add the rows of a CSV or JSON lines file to a table\n"
    "  recover   show a journal our programs refuse, and set it aside\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help; 'cla COMMAND --help' for a command\n"
    "      --version  show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the work failed or a check found\n"
    "damage, 2 on bad usage. When the reader of the output goes away (a pipe\n"
    "into 'head' closed early) cla stops quietly and ends by SIGPIPE, as the\n"
    "Unix tools do: the shell reports 141.\n";

// The name must match the first argument exactly, and run receives only the arguments after it.
// kHelp is separate text, so a command added here needs its own line there.
const struct {
  const char *name;
  int (*run)(const std::vector<std::string> &);
} kCommands[] = {{"info", cla::run_info},
                 {"export", cla::run_export},
                 {"schema", cla::run_schema},
                 {"check", cla::run_check},
                 {"rebuild", cla::run_rebuild},
                 {"repair-header", cla::run_repair_header},
                 {"sql", cla::run_sql},
                 {"sync", cla::run_sync},
                 {"ls", cla::run_ls},
                 {"verify", cla::run_verify},
                 {"guess-encoding", cla::run_guess_encoding},
                 {"create", cla::run_create},
                 {"import", cla::run_import},
                 {"recover", cla::run_recover}};

/* CLA_KEY_MEMORY: how much memory a key build may hold its key file in,
** bytes with an optional K, M or G (binary); unset or 0 leaves the
** machine's default. A value that does not read is warned of and left. */
void apply_key_memory() {
  const char *v = std::getenv("CLA_KEY_MEMORY");
  // An empty value is treated like an unset one, without a warning.
  if (!v || !*v) return;
  char *end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would make a good value look bad.
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  unsigned shift = 0;
  if (end && (*end == 'K' || *end == 'k')) shift = 10;
  else if (end && (*end == 'M' || *end == 'm')) shift = 20;
  else if (end && (*end == 'G' || *end == 'g')) shift = 30;
  // Steps over the suffix, so that the end of the string must follow: "64M" passes with shift 20,
  // while "64MB" leaves the B and is refused.
  if (shift) ++end;
  // strtoull takes a minus sign and wraps the number round, hence the test of the first character.
  // The last test keeps the shift from losing high bits: with G and a 64-bit type, n may be at
  // most 2^34 - 1.
  if (errno || end == v || *end || v[0] == '-' || (shift && n > (~0ull >> shift))) {
    cla::warn(std::string("CLA_KEY_MEMORY '") + v + "' is not a size (bytes, or a number with K, M or G); "
              "the default is used");
    return;
  }
  cla_set_key_memory(n << shift);
}

} // namespace

// Describes the table's journal in one sentence, or gives an empty string when there is nothing to
// tell. *problem is set for a journal that is unreadable, pending or damaged; a torn one gets a
// sentence but does not count as a problem, so callers must look at both results.
std::string cla::journal_text(str_cla_filedescr *pd, bool *problem) {
  int16_t state = CLA_JOURNAL_NONE;
  *problem = false;
  if (cla_journal_state(pd, &state) != ERR_NONE) {
    *problem = true;
    return "the journal cannot be read";
  }
  switch (state) {
  case CLA_JOURNAL_PENDING:
    *problem = true;
    return "an update stopped part-way is pending; the next program to lock the table takes it back";
  case CLA_JOURNAL_DAMAGED:
    *problem = true;
    return std::string("the journal is damaged or not this table's and is not applied; our programs do not "
                       "update the table while it is there: 'cla recover ") +
           (pd->fname ? pd->fname : "TABLE") + " --discard' sets it aside, then check the table";
  case CLA_JOURNAL_TORN:
    return "a journal whose writing stopped before any table file changed; the next lock drops it";
  default:
    return "";
  }
}

// Flushes standard output and tells whether all of it was written. False covers two cases that the
// caller separates with reader_gone(): a closed pipe, which is noted without a message, and any
// other write error, which is reported on standard error.
bool cla::output_written() {
  /* errno still tells why the write that failed failed, whether it failed
  ** here or earlier: nothing since has set it. */
  std::cout.flush();
  if (std::cout) return true;
  // Saved before the calls below can change errno.
  const int e = errno;
  std::cout.clear(); /* a later command in this process starts afresh */
  if (e == EPIPE || cla::reader_gone()) {
    cla::note_reader_gone();
    return false;
  }
  std::cerr << "cla " << cla::g_command << ": cannot write standard output" << (e ? ": " : "")
            << (e ? std::strerror(e) : "") << "\n";
  return false;
}

int cla::run_cla(std::vector<std::string> args) {
  try {
    if (args.empty()) {
      std::cerr << "cla: missing command (see 'cla --help')\n";
      return 2;
    }
    const std::string &cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      if (cmd == "help" && args.size() > 1) {
        // "cla help sql" becomes "cla sql --help" and goes on to the lookup. cmd refers to an
        // element that this assignment replaces, so the code below reads args[0] again.
        args = {args[1], "--help"};
      } else {
        std::cout << kHelp;
        return 0;
      }
    }
    if (args[0] == "--version") {
      std::cout << "cla " CLA_VERSION "\n";
      return 0;
    }
    for (const auto &c : kCommands)
      if (args[0] == c.name) {
        cla::g_command = c.name;
        apply_key_memory();
        int status = c.run(std::vector<std::string>(args.begin() + 1, args.end()));
        // The command's own status counts only if its output got out. Otherwise a closed pipe
        // gives kReaderGoneStatus, which main() checks before it raises SIGPIPE, and any other
        // write error gives 1 even after a command that returned 0.
        if (output_written()) return status;
        return reader_gone() ? kReaderGoneStatus : 1;
      }
    // A lone "-" has size 1 and is reported as an unknown command, not as an option.
    if (args[0].size() > 1 && args[0][0] == '-')
      std::cerr << "cla: unknown option '" << args[0] << "' (see 'cla --help')\n";
    else
      std::cerr << "cla: unknown command '" << args[0] << "' (see 'cla --help')\n";
    return 2;
  } catch (const cla::ReaderGone &) {
    // The result is ignored because the status is already settled; the call matters for clearing a
    // failed stream, so that a later command in the process can write again.
    output_written();
    return cla::kReaderGoneStatus;
  } catch (const cla::UsageError &e) {
    // Flushed first, so that what the command already printed comes out before the error text.
    output_written();
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const cla::Failure &e) {
    output_written();
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc &) {
    std::cerr << "cla: out of memory\n";
    return 1;
  }
}
