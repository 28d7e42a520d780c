#pragma once

#include "server_options.h"

// Serves options.root until the server is stopped (SIGTERM, SIGINT) and logs as
// it goes. Returns the exit code: 0 stopped, 66 root missing or unreadable, 69
// cannot listen, 73 cannot open the log file.
int runFileServer(server_command::ServerOptions options);
