/* Server control: a controller broadcasts run, pause and terminate to registered servers;
 * a pause thread pauses them when the host stops stepping for 2000 ms. */
#ifndef QUV_CONTROL_H
#define QUV_CONTROL_H

#include <stdint.h>

#include "quv/export.h"
#include "quv/list.h"
#include "quv/network.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CONTROL_RUN = 1, CONTROL_PAUSE = 2, CONTROL_TERMINATE = 3 };

typedef struct QuvController {
  QuvNode *servers;       /* registered QuvServer records, in registration order */
  int32_t servers_number; /* successful register_server calls */
  void *pause_thread;     /* the current pause thread, or null */
  int32_t *step_counter;  /* step counter, 0 to 2000, in an allocation of its own */
  int32_t stop_flag;      /* 1 once the controller is being released */
  void *broadcast_lock;   /* keeps the pause and terminate broadcasts apart */
} QuvController;

QUV_API QuvController *new_controller(void);
/* Has no effect. */
QUV_API void init_controller(QuvController *controller);
QUV_API int register_server(QuvController *controller, QuvServer *server);
QUV_API void send_command_to_registred_servers(QuvController *controller, int command);
QUV_API void term_controller(QuvController *controller);
QUV_API void free_controller(QuvController *controller);
QUV_API void step_controller(QuvController *controller);
QUV_API int pause_thread_function(QuvController *controller);

#ifdef __cplusplus
}
#endif

#endif
