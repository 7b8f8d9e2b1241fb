// What a director room does with a frame one of its clients sent: broadcasts are relayed as
// received, control frames drive the stage machine, object updates are dropped (a director
// room keeps no shared objects). Runs on the room's thread, like the machine itself
// (director/fsm.h).
#pragma once

#include <string>

#include "director/fsm.h"
#include "director/wire.h"

namespace velmora::director {

// What became of an inbound frame.
enum class InboundResult {
  kBad,        // not a DirectorSyncProto: logged ("Bad incoming message: %s") and dropped
  kRelayed,    // a broadcast: the raw bytes went to every client, the sender included
  kControl,    // a control frame: acted on (see HandleControl)
  kDropped,    // object updates or an empty frame: nothing to do
};

// Reads frame (sent by the client named sender) with broadcast before control before
// object updates, and acts on it through machine and room.
InboundResult HandleInboundFrame(FSM& machine, RoomPort& room, const std::string& sender, const FramePtr& frame);

// One control action from the client named sender:
//   0  start the machine (Enter; nothing is loaded, no presenter named);
//   2  the presenter's next step: NextAction when started and the sender's ClientType is
//      "master" (any case); a started machine and another sender: action 9 "client is not
//      master"; not started: action 7 "FSM not start work.";
//   4  the presenter's finish: the machine stops; another sender: action 9; the presenter
//      and not started: action 7 "FSM not start work.";
//   8  the sender finished loading the scene;
//   any other code: action 7 with empty content.
// Actions 2, 4 and 8 from a sender that is no longer a client of the room are ignored.
void HandleControl(FSM& machine, RoomPort& room, const std::string& sender, const DirectorControlMsg& control);

}  // namespace velmora::director
