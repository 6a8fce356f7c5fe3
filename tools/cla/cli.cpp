/*
** cli.cpp: command-line parsing for the subcommands, with a hint for a
** mistyped option so the one-line error says what was probably meant.
*/
#include "cli.h"

#include "cla_io.h"
#include "cla_tool.h"

#include <algorithm>
#include <cctype>

namespace cla {

namespace {

/* Edit distance, small strings only. */
size_t distance(const std::string &a, const std::string &b) {
  // One row of the edit-distance table is enough: before pass i, row[j] is the cost of turning the
  // first i - 1 characters of a into the first j of b. "jsn" against "json" ends at 1, one
  // insertion.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // prev carries the diagonal cell, the previous row's value at j - 1, which row[j - 1] no
    // longer holds once overwritten.
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] != b[j - 1])});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string hint(const std::string &name, const std::vector<OptRule> &rules) {
  // The first rule within two edits wins, in the order of the rules, even if a later one is
  // nearer.
  for (const auto &s : rules)
    if (distance(name, s.name) <= 2) return std::string(" (did you mean '--") + s.name + "'?)";
  return "";
}

} // namespace

ParsedArgs parse_args(const std::vector<std::string> &args, const std::vector<OptRule> &rules) {
  ParsedArgs p;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A lone "-" counts as positional, and options may still follow positional arguments until
    // "--" is seen.
    if (options_done || a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Parsing goes on after this, so a bad option later in the line still raises its error.
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    const OptRule *found = nullptr;
    std::string value;
    bool inline_value = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      // "--wait=" gives an empty value but still counts as inline, so the next argument is not
      // consumed.
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inline_value = true;
      }
      for (const auto &s : rules)
        if (name == s.name) found = &s;
      if (!found) {
        throw UsageError("cla " + g_command + ": unknown option '--" + name + "'" + hint(name, rules));
      }
      if (inline_value && !found->takes_value)
        usage_error("option '--" + name + "' takes no value");
    } else {
      // Short options are neither bundled nor joined to their value: "-x5" is refused.
      if (a.size() != 2) usage_error("unknown option '" + a + "'");
      for (const auto &s : rules)
        if (s.short_name == a[1]) found = &s;
      // found is dereferenced below, so this relies on usage_error not returning.
      if (!found) usage_error("unknown option '" + a + "'");
    }
    if (found->takes_value && !inline_value) {
      if (i + 1 >= args.size()) usage_error(std::string("option '--") + found->name + "' needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash; advancing i
      // keeps it from being parsed again.
      value = args[++i];
    }
    // Stored under the long name for both spellings; a repeated option replaces the earlier value.
    p.opts[found->name] = value;
  }
  return p;
}

std::string one_table(const ParsedArgs &p) {
  if (p.positional.empty()) usage_error("missing TABLE");
  if (p.positional.size() > 1) usage_error("unexpected argument '" + p.positional[1] + "'");
  return p.positional[0];
}

uint64_t number_option(const ParsedArgs &p, const std::string &name, uint64_t dflt, size_t digits) {
  if (!p.has(name)) return dflt;
  const std::string v = p.get(name);
  // The length limit also keeps std::stoull in range, as long as digits is at most 19.
  bool ok = !v.empty() && v.size() <= digits;
  for (char c : v) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (!ok) usage_error("--" + name + " needs a number, not '" + v + "'");
  return std::stoull(v);
}

unsigned wait_option(const ParsedArgs &p) {
  if (!p.has("wait")) return 10;
  const std::string w = p.get("wait");
  // Four digits cap the wait at 9999 seconds, so the later conversion to 9,999,000 milliseconds
  // fits a 32-bit unsigned.
  bool ok = !w.empty() && w.size() <= 4;
  for (char c : w) ok = ok && std::isdigit(static_cast<unsigned char>(c));
  if (!ok) usage_error("--wait needs a number of seconds, not '" + w + "'");
  return static_cast<unsigned>(std::stoul(w));
}

void set_lock_wait(unsigned seconds) {
  /* Keeps trying for that many seconds, looking again soon after each
  ** refusal; with 0, a single attempt. */
  io_set_lock_patience(seconds * 1000u);
}

bool names_option(const ParsedArgs &p) {
  // The default applies only when the option is absent; "--names=" yields an empty string and is
  // refused.
  const std::string v = p.get("names", "stored");
  if (v != "plain" && v != "stored") usage_error("--names is plain or stored, not '" + v + "'");
  return v == "plain";
}

} // namespace cla
