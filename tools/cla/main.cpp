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
  /* A reader that goes away (a closed pipe) makes the write fail with
  ** EPIPE rather than end the program where it stands: the command stops
  ** in order (output files it made are taken back, tables closed) and then
  ** ends by the signal itself, as the Unix tools end, so that a pipeline's
  ** status (pipefail) tells an early reader from a failure. */
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const int status = cla::run_cla(std::vector<std::string>(argv + 1, argv + argc));
#ifdef SIGPIPE
  if (status == cla::kReaderGoneStatus && cla::reader_gone()) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
#endif
  return status;
}
