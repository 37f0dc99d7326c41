/*
 * Runs serverMain on the arguments after the program name.
 */
#include <string>
#include <vector>

#include "server/server.h"

int main(int argc, char** argv) {
  return yx::server::serverMain(std::vector<std::string>(argv + 1, argv + argc));
}
