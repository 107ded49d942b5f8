// The Windows control pipe's security: the descriptor every pipe of the control endpoint is
// created with.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ipc {

// What the engine's control pipe is created with: owner built-in Administrators; protected DACL:
// generic-all for LocalSystem and Administrators; mandatory label High with no-write-up,
// no-read-up, no-execute-up.
inline constexpr const char* kControlPipeSDDL = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";

// The security descriptor (self-relative) every control pipe is created with from now on. Until
// SetControlPipeSecurity installs another it is the built-in one: owner LocalSystem; protected
// DACL granting generic-all to LocalSystem and built-in Administrators; mandatory label High with
// no-write-up, no-read-up and no-execute-up. Thread-safe.
std::shared_ptr<const std::vector<uint8_t>> ControlPipeSecurity();

// Parses the SDDL text and makes it the control pipe's descriptor (the engine's platform installs
// kControlPipeSDDL before it listens). On a parse error the descriptor in force stays.
base::Error SetControlPipeSecurity(std::string_view sddl);

// The self-relative descriptor an SDDL text (revision 1) describes.
base::Result<std::vector<uint8_t>> ParseSecurityDescriptor(std::string_view sddl);

}  // namespace ipc
