// A Ctrl-C for a Windows child process started with a console of its own (CREATE_NEW_CONSOLE),
// as the tests ask a program to stop there (Wine cannot send a Ctrl-Break). Windows only.
#pragma once

namespace quv::test {

// Call before starting the child: the test program must survive the Ctrl-C it sends too.
void prepare_for_console_events();

// Sends a Ctrl-C to the console of process_id; false when it could not. Any thread (the
// console is joined under a lock for the moment it takes).
bool send_console_interrupt(unsigned long process_id);

}  // namespace quv::test
