/*
** main.cpp: the cla program; everything it does is run_cla.
*/
#include "cla_tool.h"

#include <csignal>

int main(int argc, char **argv) {
  /* A reader that goes away (a closed pipe) is a failed write, reported
  ** with status 1, not a silent death by signal. */
  std::signal(SIGPIPE, SIG_IGN);
  return cla::run_cla(std::vector<std::string>(argv + 1, argv + argc));
}
