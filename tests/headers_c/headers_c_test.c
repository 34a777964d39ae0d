/* A C99 host of the whole interface: the records have the layout the C side expects and the
 * operations link and run from C. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "quv/quv.h"

#define CHECK(condition)                           \
  do {                                             \
    if (!(condition)) {                            \
      fprintf(stderr, "failed: %s\n", #condition); \
      return 1;                                    \
    }                                              \
  } while (0)

/* The offset on 64-bit Linux or on 32-bit Windows, the two targets. */
#if defined(_WIN32) && !defined(_WIN64)
#define LAYOUT(linux64, windows32) (windows32)
#elif defined(__x86_64__) && !defined(_WIN32)
#define LAYOUT(linux64, windows32) (linux64)
#else
#error "no record layout is written down for this target"
#endif

int main(void) {
  QuvData *data;
  char text[256];

  /* The layouts differ where pointers (8 or 4 bytes) and doubles (aligned to 8 on both)
   * meet; records of plain 32-bit fields are the same on both targets. */
  CHECK(sizeof(QuvSocketAddress) == 16);
  CHECK(offsetof(QuvSocketAddress, address) == 4 && offsetof(QuvSocketAddress, zero) == 8);
  CHECK(offsetof(QuvClient, address) == 12 && sizeof(QuvClient) == 28);
  CHECK(offsetof(QuvServer, ctl_sockfd) == 16 && offsetof(QuvServer, in_address) == 36);
  CHECK(offsetof(QuvServer, ctl_address_len) == 92 && sizeof(QuvServer) == 96);
  CHECK(offsetof(QuvFrame, data) == 8 && sizeof(QuvFrame) == LAYOUT(16, 12));
  CHECK(offsetof(QuvNode, next_node) == LAYOUT(8, 4) && sizeof(QuvNode) == LAYOUT(16, 8));
  CHECK(offsetof(QuvData, types) == LAYOUT(8, 4) && offsetof(QuvData, values) == LAYOUT(16, 8));
  CHECK(offsetof(QuvData, time) == LAYOUT(24, 16) && offsetof(QuvData, validity) == LAYOUT(32, 24));
  CHECK(sizeof(QuvData) == LAYOUT(40, 32));
  CHECK(offsetof(QuvDataline, type_list) == 8 && offsetof(QuvDataline, list) == LAYOUT(16, 12));
  CHECK(offsetof(QuvDataline, added_time) == LAYOUT(24, 16));
  CHECK(offsetof(QuvDataline, asked_time) == LAYOUT(32, 24));
  CHECK(offsetof(QuvDataline, receiver_thread) == LAYOUT(40, 32));
  CHECK(offsetof(QuvDataline, arrival_signal) == LAYOUT(56, 40));
  CHECK(offsetof(QuvDataline, stop_flag) == LAYOUT(64, 44) &&
        sizeof(QuvDataline) == LAYOUT(72, 48));
  CHECK(offsetof(QuvController, servers_number) == LAYOUT(8, 4));
  CHECK(offsetof(QuvController, pause_thread) == LAYOUT(16, 8));
  CHECK(offsetof(QuvController, step_counter) == LAYOUT(24, 12));
  CHECK(offsetof(QuvController, stop_flag) == LAYOUT(32, 16));
  CHECK(offsetof(QuvController, broadcast_lock) == LAYOUT(40, 20));
  CHECK(sizeof(QuvController) == LAYOUT(48, 24));

  CHECK(get_last_error() == QUV_NO_ERROR);
  CHECK(strcmp(mc_error_msgs[QUV_DATA_CONNECTION_LOST], "Data connection lost") == 0);

  data = new_data(2, "integer,dreal", 1);
  CHECK(data != NULL);
  set_integer(data, 0, 42);
  set_dreal(data, 1, 3.5);
  CHECK(format_data(text, (int)sizeof(text) - 1, data) > 0);
  CHECK(strcmp(text, "[0.000000000000000, 0.000000000000000] (i)42 (d)3.500000000000000") == 0);
  free_data(data, 1);
  return 0;
}
