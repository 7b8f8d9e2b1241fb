// Start-up of the server process: logging, command line, configuration, the subsystems in
// their fixed order, and last the HTTP front on the configured port.
#pragma once

namespace velmora::server {

// Runs the server; returns only on a start-up failure (exit status).
int Main(int argc, char** argv);

}  // namespace velmora::server
