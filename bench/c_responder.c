/* The reference for the side-by-side benchmark: the least a responder over
 * the same pipes can do. Reads lines from standard input and writes one
 * fixed response of the helper's size per line, in one write(2) each, then
 * exits when the input ends. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

static const char kResponse[] =
    "{\"id\":1,\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}\n";

static int WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

int main(void) {
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += (size_t)n;
    size_t begin = 0;
    const char* lf;
    while ((lf = memchr(buf + begin, '\n', have - begin)) != NULL) {
      if (!WriteAll(kResponse, sizeof kResponse - 1)) return 1;
      begin = (size_t)(lf - buf) + 1;
    }
    if (begin == 0 && have == sizeof buf) return 0; /* line too long */
    memmove(buf, buf + begin, have - begin);
    have -= begin;
  }
}
