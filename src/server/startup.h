// Start-up of the server process as an ordered list of steps: logging, command line,
// configuration, the subsystems in their fixed order, and last the HTTP front on the
// configured port. Each step builds its service once and hands it on (server/routes.h);
// the steps that leave something running register its stop (server/lifecycle.h).
#pragma once

namespace velmora::server {

// Runs the server until SIGINT or SIGTERM, then stops it in reverse start order and
// answers exit status 0. The usage text answers 0, a command line or configuration error 2
// (the message on standard error); a later start-up failure ends the process at once with
// status 2 and "panic: <message>" and the stack on standard error.
int Main(int argc, char** argv);

}  // namespace velmora::server
