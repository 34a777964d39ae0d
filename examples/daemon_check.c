/* daemon_check: whether a registration daemon answers on HOST:6723 (default 127.0.0.1). It
 * registers a short description through the library, as the components do, and exits 0 when
 * the daemon acknowledged it, 1 when not (nothing listens, or what listens is no daemon), 2
 * for a bad command line. scripts/run-example uses it to tell another quv-registryd from a
 * stranger on the port.
 *   daemon_check [HOST] */
#include <stdio.h>

#include "quv/network.h"

int main(int argc, char **argv) {
  const char *host = argc > 1 ? argv[1] : "127.0.0.1";
  int acknowledged;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "Usage: daemon_check [HOST]\n");
    return 2;
  }
  if (init_network() != 0) return 1;
  acknowledged = send_description_to_daemon(0, host, "daemon_check: is a daemon listening?");
  clean_network();
  return acknowledged ? 0 : 1;
}
