// The one wait of the component loop: for a command on the control connection or a record
// on the input connection, whichever comes first. Kept to this one function so that it can
// become the library's combined wait for a record or a command. Main's thread only.
#pragma once

#include "quv/data.h"

namespace quv::fmu {

enum WaitResult { kNothing = 0, kRecord = 1, kCommand = 2, kStray = 3 };

// Waits at most timeout_ms. kCommand when a frame waits on control (read it with
// receive_control); kRecord when a record was received into record (input -1: records are
// not looked at, as while paused); kStray for a frame that was no record of this shape;
// kNothing on a time-out or a lost connection (get_last_error() then tells which).
WaitResult wait_for_record_or_command(int control, int input, QuvData *record, int timeout_ms);

}  // namespace quv::fmu
