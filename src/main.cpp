// Entry point of the Velmora on-site server: the start-up sequence lives in server/startup.
#include "server/startup.h"

int main(int argc, char** argv) { return velmora::server::Main(argc, argv); }
