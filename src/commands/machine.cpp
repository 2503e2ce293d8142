/*
 * Binds the service slots to the real implementations; each microphone listing builds its own
 * PulseMicHost and drops it on return.
 */
#include "commands/machine.hpp"

#include "recording/pulse_mic.hpp"

namespace nimbrel::commands {

MachineServices machine_services() {
  return {
      .list_mic_devices =
          [] {
            recording::PulseMicHost host;
            return recording::list_mic_devices(host);
          },
      .download_model = recording::model_catalog::download,
  };
}

}  // namespace nimbrel::commands
