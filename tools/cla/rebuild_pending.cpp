/* Placeholder until key insertion is in the engine. */
#include "cla_tool.h"

int cla::run_rebuild(const std::vector<std::string> &) {
  throw Failure("cla rebuild: not available in this build");
}
