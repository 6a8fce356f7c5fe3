/*
** main.cpp: the cla program; everything it does is run_cla.
*/
#include "cla_tool.h"

int main(int argc, char **argv) { return cla::run_cla(std::vector<std::string>(argv + 1, argv + argc)); }
