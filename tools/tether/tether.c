/* tether: runs a program that must not outlive the process that started it. The scripts that
 * start several programs (scripts/run-example, the end-to-end test drivers) start each one as
 *
 *   tether PARENT_PID PROGRAM [ARGUMENT...]
 *
 * tether asks the kernel to send it SIGKILL when its parent ends (PR_SET_PDEATHSIG), checks
 * that the parent is still PARENT_PID (a parent that ended between the fork and that request
 * would otherwise go unnoticed: the child is then already adopted), and becomes PROGRAM with
 * execvp, which keeps the request. So a script killed by SIGKILL, which runs no handler of its
 * own, still takes its programs with it. The signal goes to this process alone: a program
 * that starts programs of its own tethers them too, or keeps them in its process group.
 *
 * Single-threaded; exit status 127 when PROGRAM cannot be run, 137 when the parent is already
 * gone (as if killed at once). Linux only. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char *end = NULL;
  long parent;
  if (argc < 3) {
    fputs("usage: tether PARENT_PID PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  errno = 0;
  parent = strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || parent <= 1) {
    fprintf(stderr, "tether: '%s' is not the process id of a parent\n", argv[1]);
    return 2;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    fprintf(stderr, "tether: cannot ask for the parent's death signal: %s\n", strerror(errno));
    return 127;
  }
  if ((long)getppid() != parent) return 137;
  execvp(argv[2], argv + 2);
  fprintf(stderr, "tether: cannot run %s: %s\n", argv[2], strerror(errno));
  return 127;
}
