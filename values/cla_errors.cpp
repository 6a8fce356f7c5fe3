/*
** cla_errors.cpp: what every front end over tables shares: the engine's
** error names, the one-line failure, usage error and warning, and the name
** of the subcommand being run (for messages).
*/
#include "cla_errors.h"

#include <cstdio>
#include <iostream>

namespace cla {

std::string g_command;

namespace {
bool g_reader_gone = false;
}

ReaderGone::ReaderGone() { g_reader_gone = true; }
bool reader_gone() { return g_reader_gone; }
void note_reader_gone() { g_reader_gone = true; }

std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

void fail(const std::string &file, const std::string &what, int16_t err) {
  throw Failure("cla " + g_command + ": " + file + ": " + what + ": " + errname(err));
}

void usage_error(const std::string &text) {
  throw UsageError("cla " + g_command + ": " + text + " (see 'cla " + g_command + " --help')");
}

void warn(const std::string &text) {
  std::fflush(stdout);
  std::cout.flush();
  std::cerr << "cla " << g_command << ": warning: " << text << "\n";
}

} // namespace cla
