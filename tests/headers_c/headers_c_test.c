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

int main(void) {
  QuvData *data;
  char text[256];

  CHECK(sizeof(QuvSocketAddress) == 16);
  CHECK(offsetof(QuvFrame, length) == 0 && offsetof(QuvFrame, type) == 4);
  CHECK(offsetof(QuvNode, data) == 0);
  CHECK(offsetof(QuvData, count) == 0);
  CHECK(offsetof(QuvServer, port) == 0 && offsetof(QuvServer, sockfd) == sizeof(int32_t));
  CHECK(offsetof(QuvController, servers) == 0);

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
