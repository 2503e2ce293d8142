#include "lib.hpp"
#include "mcp.hpp"

int main(int argc, char** argv) {
  nimbrel::mcp::keep_freed_memory();
  return nimbrel::run(argc, argv);
}
