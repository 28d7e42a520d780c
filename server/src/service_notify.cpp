#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

namespace server {

void notifyServiceManager(const char* state) {
    // Without NOTIFY_SOCKET this returns at once; a failure changes nothing
    // for the clients, so it is not reported.
    ::sd_notify(0, state);
}

} // namespace server
