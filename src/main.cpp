#include "app/startup.hpp"
#include "mcp/mcp.hpp"

int main(int argc, char** argv) {
  nimbrel::mcp::keep_freed_memory();
  return nimbrel::run(argc, argv);
}
