/* The limit for the X11 part of the side-by-side benchmark: the least an
 * injector of pointer moves can do. Single-threaded: reads a line, takes
 * the normalised "x" and "y" of a move from it, posts one XTEST motion to
 * that pixel of the screen, flushes, and writes one fixed response of the
 * helper's size. No validation, no display check, no watchdog; any other
 * line is answered the same way without posting. Exits when the input
 * ends. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kResponse[] = "{\"id\":1,\"ok\":true,\"version\":2,\"permission\":true}\n";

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

/* The number after `key` in the line [p, end), or -1 when it is absent. */
static double Field(const char* p, const char* end, const char* key) {
  size_t k = strlen(key);
  for (; p + k < end; ++p) {
    if (memcmp(p, key, k) == 0) return strtod(p + k, NULL);
  }
  return -1;
}

int main(void) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  int screen = DefaultScreen(dpy);
  double w = DisplayWidth(dpy, screen) - 1, h = DisplayHeight(dpy, screen) - 1;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += (size_t)n;
    size_t begin = 0;
    const char* lf;
    while ((lf = memchr(buf + begin, '\n', have - begin)) != NULL) {
      double x = Field(buf + begin, lf, "\"x\":"), y = Field(buf + begin, lf, "\"y\":");
      if (x >= 0 && y >= 0) {
        XTestFakeMotionEvent(dpy, screen, (int)lround(x * w), (int)lround(y * h), CurrentTime);
        XFlush(dpy);
      }
      if (!WriteAll(kResponse, sizeof kResponse - 1)) return 1;
      begin = (size_t)(lf - buf) + 1;
    }
    if (begin == 0 && have == sizeof buf) break; /* line too long */
    memmove(buf, buf + begin, have - begin);
    have -= begin;
  }
  XCloseDisplay(dpy);
  return 0;
}
