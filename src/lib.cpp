#include "lib.hpp"

#include "log.hpp"

namespace nimbrel {

int run(int /*argc*/, char** /*argv*/) {
  log::init_from_env();
  log::get("nimbrel")->info("nimbrel starting");
  return 0;
}

}  // namespace nimbrel
