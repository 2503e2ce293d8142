#pragma once
// Start-up and wiring of the whole application.

namespace nimbrel {

// Runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace nimbrel
