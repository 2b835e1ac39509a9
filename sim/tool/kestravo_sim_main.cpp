/*
 * Passes the arguments after the program name to RunSimCli, returning its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "sim/tool/sim_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sim::RunSimCli(args, std::cout, std::cerr);
}
