#pragma once

#include <cstddef>

namespace platform {

// Fills data with size bytes from the kernel's random source, for secrets and
// identities nobody may guess. Throws EInOutError when none can be had.
void randomBytes(char* data, std::size_t size);

} // namespace platform
