/*
 * Hands Run the arguments without argv[0] and returns its status.
 */
#include <string>
#include <vector>

#include "modbus_cli/cli.h"

int main(int argc, char** argv) { return inverter::modbus_cli::Run(std::vector<std::string>(argv + 1, argv + argc)); }
