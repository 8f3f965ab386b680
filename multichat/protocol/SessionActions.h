// What a session state machine asks of the layer that owns its connection.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Events.h"

namespace msnp {

// Bytes for this session's own connection.
struct SendToServer {
  std::string bytes;
};
// Close this session's connection once what was sent has been written.
struct Disconnect {};

}  // namespace msnp
