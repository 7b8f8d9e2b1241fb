#include "site/portal_services.h"

namespace velmora::site {

void PingPongService(Request&, Response& res) { res.Text(200, "pong"); }

}  // namespace velmora::site
