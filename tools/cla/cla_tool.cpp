/*
** cla_tool.cpp: what every part of the cla command shares: the engine's
** error names, the one-line failure and warning, and the name of the
** subcommand being run (for messages).
*/
#include "cla_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace cla {

std::string g_command;

std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

void fail(const std::string &file, const std::string &what, int16_t err) {
  throw Failure("cla " + g_command + ": " + file + ": " + what + ": " + errname(err));
}

namespace {
bool g_reader_gone = false;
}

ReaderGone::ReaderGone() { g_reader_gone = true; }

bool reader_gone() { return g_reader_gone; }

bool output_written() {
  /* errno still tells why the write that failed failed, whether it failed
  ** here or earlier: nothing since has set it. */
  std::cout.flush();
  if (std::cout) return true;
  const int e = errno;
  std::cout.clear(); /* a later command in this process starts afresh */
  if (e == EPIPE || g_reader_gone) {
    g_reader_gone = true;
    return false;
  }
  std::cerr << "cla " << g_command << ": cannot write standard output" << (e ? ": " : "")
            << (e ? std::strerror(e) : "") << "\n";
  return false;
}

void warn(const std::string &text) {
  std::fflush(stdout);
  std::cout.flush();
  std::cerr << "cla " << g_command << ": warning: " << text << "\n";
}

} // namespace cla
