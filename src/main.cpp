/*
 * Passes the command line to the application and returns its status.
 */
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  return nimbrel::run(argc, argv);
}
