/*
** messages.cpp: how the table code reports outside the cla command. The
** code it shares with cla (opening a table, code pages) reports through
** these few calls, which the command defines for itself with its own
** prefix; here a message names the file and the engine's error.
*/
#include "cla_tool.h"

#include <cstdio>

namespace cla {

std::string g_command;

std::string errname(int16_t err) {
  char buf[32];
  cla_errstring(err, buf, static_cast<int16_t>(sizeof buf));
  return buf;
}

void fail(const std::string &file, const std::string &what, int16_t err) {
  throw Failure("cla: " + file + ": " + what + ": " + errname(err));
}

void warn(const std::string &text) { std::fprintf(stderr, "cla: warning: %s\n", text.c_str()); }

} // namespace cla
