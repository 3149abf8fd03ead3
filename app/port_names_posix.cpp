// COM names held still on POSIX systems: one reading of the port map (serial/ports.h).
#include "port_names.h"
#include "serial/ports.h"

namespace port_names {

struct Hold::Impl {
  serial::PortMapReading reading;
};

Hold::Hold() : impl_(std::make_unique<Impl>()) {}
Hold::~Hold() = default;

std::optional<std::string> PathOf(const std::string& deviceName) {
  return serial::ResolvePortName(deviceName);
}

}  // namespace port_names
