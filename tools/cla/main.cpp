/*
** main.cpp: the cla program; everything it does is run_cla. On Windows the
** arguments come in as UTF-8 and the console shows UTF-8.
*/
#include "cla_host.h"
#include "cla_tool.h"

#include <csignal>

int main(int argc, char **argv) {
  cla_program_start(&argc, &argv, true);
#ifdef SIGPIPE
  /* A reader that goes away (a closed pipe) is a failed write, reported
  ** with status 1, not a silent death by signal. */
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return cla::run_cla(std::vector<std::string>(argv + 1, argv + argc));
}
