/** @file
 * Server control: a controller broadcasts run, pause and terminate to registered servers;
 * a pause thread pauses them when the host stops stepping for 2000 ms.
 *
 * A controller owns its server list's nodes, its step counter, its broadcast lock and at most
 * one pause thread; it never owns the ::QuvServer records it drives, nor their sockets. Call
 * every operation from one host thread, the one that steps. The controller sends on and reads
 * the control connection (ctl_sockfd) of every registered server: the host must not use those
 * sockets itself while the controller lives.
 *
 * A broadcast sends the command to every registered server, then reads one acknowledgement
 * from each in turn, waiting the frame wait (1 s and 50 us) for each to begin (and 5 s per
 * stall inside it): a server that does not acknowledge within about a second holds the
 * broadcast up that long and is not told apart
 * (the broadcast reports nothing), and an acknowledgement that comes later is read in place
 * of the next one. A driven side therefore answers every command with send_ack at once. */
#ifndef QUV_CONTROL_H
#define QUV_CONTROL_H

#include <stdint.h>

#include "quv/export.h"
#include "quv/list.h"
#include "quv/network.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Control commands, the payload of a control frame. Each is answered by an acknowledgement. */
enum {
  CONTROL_RUN = 1,      /**< start, or resume after a pause */
  CONTROL_PAUSE = 2,    /**< stop answering until the next run */
  CONTROL_TERMINATE = 3 /**< end: no command follows */
};

/** A controller and its registry of servers. Made by new_controller, released by
 * term_controller or free_controller. The fields are the controller's own. */
typedef struct QuvController {
  QuvNode *servers;       /**< registered QuvServer records, in registration order */
  int32_t servers_number; /**< successful register_server calls */
  void *pause_thread;     /**< the current pause thread, or null */
  int32_t *step_counter;  /**< step counter, 0 to 2000, in an allocation of its own */
  int32_t stop_flag;      /**< 1 once the controller is being released */
  void *broadcast_lock;   /**< keeps the pause and terminate broadcasts apart */
} QuvController;

/** Makes a controller with no servers and no pause thread.
 * @return the controller, owned by the caller (release it with term_controller or
 *         free_controller), or null when memory is exhausted. */
QUV_API QuvController *new_controller(void);
/** Has no effect.
 * @param controller ignored */
QUV_API void init_controller(QuvController *controller);
/** Adds a server, whose control connection has been accepted, to the servers driven.
 * @param controller the controller
 * @param server the endpoint; still the caller's, and it must outlive the controller
 * @return 1 when registered, 0 for a null argument or exhausted memory. */
QUV_API int register_server(QuvController *controller, QuvServer *server);
/** Broadcasts a command to every registered server and reads their acknowledgements. Blocks
 * up to about a second per server that does not acknowledge.
 * @param controller the controller, or null
 * @param command a CONTROL_... code (any int32 is sent) */
QUV_API void send_command_to_registred_servers(QuvController *controller, int command);
/** Broadcasts ::CONTROL_TERMINATE, reads the acknowledgements, then releases the controller as
 * free_controller does. The controller pointer is invalid afterwards. Blocks up to about a
 * second per server that does not acknowledge; a pause thread in its watch is woken and ends at
 * once, so the call returns right after the last acknowledgement.
 * @param controller the controller, or null */
QUV_API void term_controller(QuvController *controller);
/** Releases the controller without a broadcast: wakes, stops and joins its pause thread (at
 * once, unless a pause broadcast is under way: that one is finished first), releases its nodes
 * and counter; the servers stay the caller's. A null controller is ignored.
 * @param controller the controller */
QUV_API void free_controller(QuvController *controller);
/** Marks one simulation step. The first step, and the first after a pause, broadcast
 * ::CONTROL_RUN (blocking for the acknowledgements) and start the pause thread, which
 * broadcasts ::CONTROL_PAUSE once no step has come for 2000 ms and then ends. Other steps only
 * advance the counter and never block. When the pause thread cannot be started, a message box
 * says so and blocks until answered.
 * @param controller the controller, or null */
QUV_API void step_controller(QuvController *controller);
/** Body of the pause thread that step_controller starts; hosts do not call it. Reads the step
 * counter every 50 ms and broadcasts ::CONTROL_PAUSE after 2000 ms without a step.
 * @param controller the controller
 * @return 0. */
QUV_API int pause_thread_function(QuvController *controller);

#ifdef __cplusplus
}
#endif

#endif
