/* Linked into an FMU whose modelIdentifier is a path: its constructor says when the binary
 * was loaded, which quv-fmu must not do for such an FMU. */
#include <stdio.h>

__attribute__((constructor)) static void announce_loading(void) {
  fputs("announce: the binary was loaded\n", stderr);
}
