#pragma once

namespace server {

// Tells the service manager how the server is doing (READY=1 once it serves,
// STOPPING=1 once it stops). Does nothing when not started by one.
void notifyServiceManager(const char* state);

} // namespace server
