/*
** cli.h: the option parser shared by the subcommands. Long options take
** "--name value" or "--name=value", short ones "-x value"; "--" ends the
** options. Anything unknown is a UsageError naming the subcommand.
*/
#ifndef CLA_CLI_H
#define CLA_CLI_H

#include "cla_errors.h"

#include <map>
#include <string>
#include <vector>

namespace cla {

struct OptRule {
  const char *name;  /* long name without the dashes */
  char short_name;   /* 0 when there is none */
  bool takes_value;
};

struct ParsedArgs {
  std::map<std::string, std::string> opts; /* long name -> value ("" for flags) */
  std::vector<std::string> positional;
  bool help = false;

  bool has(const std::string &name) const { return opts.count(name) != 0; }
  std::string get(const std::string &name, const std::string &dflt = "") const {
    auto it = opts.find(name);
    return it == opts.end() ? dflt : it->second;
  }
};

/* --help and -h are always accepted and set `help`. */
ParsedArgs parse_args(const std::vector<std::string> &args, const std::vector<OptRule> &rules);

/* --names plain (true) or stored (false, the default); a UsageError else. */
bool names_option(const ParsedArgs &p);

/* The one TABLE argument of a subcommand, or a UsageError. */
std::string one_table(const ParsedArgs &p);

/* The whole number an option gives (`dflt` without it), of at most
** `digits` digits, or a UsageError naming it. */
uint64_t number_option(const ParsedArgs &p, const std::string &name, uint64_t dflt, size_t digits = 9);

/* The seconds of --wait SECONDS (default 10), or a UsageError. */
unsigned wait_option(const ParsedArgs &p);
/* Makes the family lock wait up to `seconds` for another holder (0: a
** single attempt). */
void set_lock_wait(unsigned seconds);

} // namespace cla

#endif /* CLA_CLI_H */
