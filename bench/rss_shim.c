/* Starts a program and reports its peak resident set size, in KiB, on
 * descriptor 3 once it has ended: rss_shim PROGRAM [ARG...].
 *
 * Why a shim: a child started by vfork (posix_spawn) or fork has its peak
 * RSS counted from the parent's memory until it execs, so wait4 in the
 * benchmark, a large process, would report the benchmark's size. Forked
 * from this small static program, the floor is this program's size. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    close(3);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  /* The program alone holds the pipes, so its end is their end. */
  close(0);
  close(1);
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  dprintf(3, "%ld\n", ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
