/* A small X11 window for the demo: pointer drags with the main button draw
 * strokes, a double click leaves a red ring, typed characters appear at the
 * bottom. It reports what it saw on standard output, one line each, so the
 * demo driver can check that the input arrived:
 *
 *   ready <x> <y> <width> <height>   the window is mapped at that place
 *   press <x> <y> <button>           a button went down (window coordinates)
 *   double <x> <y>                   a second main-button press, soon and close
 *   text <utf-8>                     the typed text so far
 *
 * Single-threaded; ends on SIGTERM or when its window is closed. */

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

/* Each pass of the loop in main repaints the bar and the text strip in an off-screen pixmap,
   copies the pixmap to the window, then waits for one event and handles it. Handlers draw only
   into the pixmap or change the text and counters, so their effect shows at the next pass.
   Accepted keys become code points in one shared array, which is drawn as 16-bit glyphs and
   printed as UTF-8. The signal handler touches nothing but a flag that the loop polls. */
enum {
  kWinX = 60,
  kWinY = 50,
  kWinW = 1160,
  kWinH = 700,
  kBarH = 36,
  kTextH = 90,
  kMaxText = 512,
  kDoubleClickMs = 400,
  kDoubleClickSlop = 6
};

static volatile sig_atomic_t stop_requested;

static void OnSignal(int sig) {
  (void)sig;
  /* Xlib and stdio calls may not be made from a signal handler, so this sets a flag and main does
     the cleanup. */
  stop_requested = 1;
}

/* Typed text, as code points, so Backspace removes one character. */
static unsigned int text[kMaxText];
static int text_len;

/* Keysyms to code points: Latin-1 keysyms are their own code point,
 * Unicode keysyms carry it with 0x01000000 added. */
static unsigned int KeysymToCodePoint(KeySym sym) {
  /* Keysyms outside both ranges, such as Return or the arrows, end up as 0, which the caller takes
     as "no character". */
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return (unsigned int)sym;
  /* For example, keysym 0x010020ac gives 0x20ac, the euro sign. */
  if (sym >= 0x01000100 && sym <= 0x0110ffff) return (unsigned int)(sym - 0x01000000);
  return 0;
}

/* Returns the number of bytes written and adds no terminator; out needs room for four. U+20AC
   takes the three-byte branch and becomes e2 82 ac. */
static int EncodeUtf8(unsigned int c, char* out) {
  if (c < 0x80) {
    out[0] = (char)c;
    return 1;
  }
  if (c < 0x800) {
    out[0] = (char)(0xc0 | (c >> 6));
    out[1] = (char)(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = (char)(0xe0 | (c >> 12));
    out[1] = (char)(0x80 | ((c >> 6) & 0x3f));
    out[2] = (char)(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = (char)(0xf0 | (c >> 18));
  out[1] = (char)(0x80 | ((c >> 12) & 0x3f));
  out[2] = (char)(0x80 | ((c >> 6) & 0x3f));
  out[3] = (char)(0x80 | (c & 0x3f));
  return 4;
}

static void ReportText(void) {
  /* Four bytes is the longest encoding of a code point, so even a full text of 512 fits with its
     terminator. */
  char buf[kMaxText * 4 + 1];
  int n = 0;
  for (int i = 0; i < text_len; i++) n += EncodeUtf8(text[i], buf + n);
  buf[n] = '\0';
  printf("text %s\n", buf);
  /* Standard output is normally block-buffered when it is a pipe, so without the flush a waiting
     reader would not see the line yet. */
  fflush(stdout);
}

/* Tries the patterns in order and returns the first font that loads. The list must end in NULL,
   and the caller frees the font. */
static XFontStruct* LoadFont(Display* dpy, const char* const* names) {
  for (; *names; names++) {
    XFontStruct* f = XLoadQueryFont(dpy, *names);
    if (f) return f;
  }
  return NULL;
}

/* Core fonts in ISO 10646 encoding take 16-bit glyph indices: the code point
 * for the Basic Multilingual Plane. */
static void DrawCodePoints(Display* dpy, Drawable d, GC gc, int x, int y, const unsigned int* cps,
                           int n) {
  XChar2b glyphs[kMaxText];
  int count = 0;
  for (int i = 0; i < n && count < kMaxText; i++) {
    /* Code points above 0xffff do not fit in two bytes and are drawn as U+FFFD. The caller's array
       is left alone, so the printed text keeps the real character. */
    unsigned int c = cps[i] <= 0xffff ? cps[i] : 0xfffd;
    glyphs[count].byte1 = (unsigned char)(c >> 8);
    glyphs[count].byte2 = (unsigned char)(c & 0xff);
    count++;
  }
  XDrawString16(dpy, d, gc, x, y, glyphs, count);
}

static void DrawLatin(Display* dpy, Drawable d, GC gc, int x, int y, const char* s) {
  unsigned int cps[kMaxText];
  int n = 0;
  /* The cast keeps bytes from 0x80 up from turning into huge values where char is signed. Each
     byte counts as one Latin-1 character, so UTF-8 input would come out wrong. */
  for (; *s && n < kMaxText; s++) cps[n++] = (unsigned char)*s;
  DrawCodePoints(dpy, d, gc, x, y, cps, n);
}

int main(void) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "sketchpad: cannot open display\n");
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  Colormap cmap = DefaultColormap(dpy, screen);
  unsigned long white = WhitePixel(dpy, screen);
  unsigned long black = BlackPixel(dpy, screen);
  XColor ink, red, bar, paper_edge, exact;
  XAllocNamedColor(dpy, cmap, "#1f4fbf", &ink, &exact);
  XAllocNamedColor(dpy, cmap, "#d02020", &red, &exact);
  XAllocNamedColor(dpy, cmap, "#e8ecf4", &bar, &exact);
  XAllocNamedColor(dpy, cmap, "#9aa4b8", &paper_edge, &exact);

  Window win = XCreateSimpleWindow(dpy, root, kWinX, kWinY, kWinW, kWinH, 2, black, white);
  XStoreName(dpy, win, "desktop-input sketchpad");
  XSizeHints hints = {0};
  /* USPosition marks the position as chosen by the user, which window managers tend to honour more
     than a program's own wish. */
  hints.flags = PPosition | PSize | USPosition;
  hints.x = kWinX;
  hints.y = kWinY;
  hints.width = kWinW;
  hints.height = kWinH;
  XSetWMNormalHints(dpy, win, &hints);
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  /* With this protocol set, the window manager's close button sends a ClientMessage instead of
     cutting the connection. */
  XSetWMProtocols(dpy, win, &wm_delete, 1);
  XSelectInput(dpy, win,
               ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | StructureNotifyMask);

  /* The canvas lives in a pixmap so that Expose only copies it back. */
  int depth = DefaultDepth(dpy, screen);
  /* XCopyArea needs equal depths; the window inherits the root's depth, which is the default depth
     used here. */
  Pixmap canvas = XCreatePixmap(dpy, win, kWinW, kWinH, (unsigned int)depth);
  GC gc = XCreateGC(dpy, win, 0, NULL);
  XSetForeground(dpy, gc, white);
  /* A new pixmap has undefined contents, so it is cleared before the first copy. */
  XFillRectangle(dpy, canvas, gc, 0, 0, kWinW, kWinH);
  /* Mapping comes after XSelectInput, or the MapNotify that triggers the ready line could be
     missed. */
  XMapWindow(dpy, win);

  static const char* const kBigFonts[] = {"-misc-fixed-medium-r-normal--24-*-*-*-*-*-iso10646-1",
                                          "-misc-fixed-medium-r-normal--20-*-*-*-*-*-iso10646-1",
                                          "-misc-fixed-medium-r-normal--18-*-*-*-*-*-iso10646-1",
                                          "-misc-fixed-*-*-*--*-*-*-*-*-*-iso10646-1",
                                          "fixed",
                                          NULL};
  static const char* const kSmallFonts[] = {"-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1",
                                            "-misc-fixed-*-*-*--*-*-*-*-*-*-iso10646-1", "fixed",
                                            NULL};
  XFontStruct* big = LoadFont(dpy, kBigFonts);
  XFontStruct* small = LoadFont(dpy, kSmallFonts);
  if (!big || !small) {
    fprintf(stderr, "sketchpad: no usable core font\n");
    return 1;
  }

  int last_x = 0, last_y = 0, drawing = 0;
  Time last_press = 0;
  /* Far outside the window, so the first press cannot pass as the second of a pair. */
  int press_x = -1000, press_y = -1000;
  int doubles = 0, presses = 0;
  int ready_reported = 0;

  for (;;) {
    /* Redraw the chrome over the canvas: title bar and text strip. */
    XSetForeground(dpy, gc, bar.pixel);
    /* Filling the strips on every pass erases the old status and text, and covers strokes that ran
       into them. */
    XFillRectangle(dpy, canvas, gc, 0, 0, kWinW, kBarH);
    XFillRectangle(dpy, canvas, gc, 0, kWinH - kTextH, kWinW, kTextH);
    XSetForeground(dpy, gc, paper_edge.pixel);
    /* The event handlers leave widths of 4 or 6 in the same GC, so the thin line is set again. */
    XSetLineAttributes(dpy, gc, 1, LineSolid, CapButt, JoinMiter);
    XDrawLine(dpy, canvas, gc, 0, kBarH, kWinW, kBarH);
    XDrawLine(dpy, canvas, gc, 0, kWinH - kTextH, kWinW, kWinH - kTextH);
    XSetForeground(dpy, gc, black);
    XSetFont(dpy, gc, small->fid);
    char status[160];
    snprintf(status, sizeof status,
             "desktop-input sketchpad   drag: draw   double click: mark   keys: type      presses "
             "%d   double clicks %d",
             presses, doubles);
    DrawLatin(dpy, canvas, gc, 12, 23, status);
    DrawLatin(dpy, canvas, gc, 12, kWinH - kTextH + 24, "typed:");
    XSetFont(dpy, gc, big->fid);
    DrawCodePoints(dpy, canvas, gc, 24, kWinH - kTextH + 60, text, text_len);
    XCopyArea(dpy, canvas, win, gc, 0, 0, kWinW, kWinH, 0, 0);
    XFlush(dpy);

    /* Wait for an event or a stop request without spinning. */
    while (!XPending(dpy)) {
      if (stop_requested) goto done;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(dpy), &fds);
      struct timeval tv = {0, 100000};
      /* XPending is asked first because Xlib may already hold events that select cannot see on the
         socket. The 100 ms timeout bounds the delay when a signal lands just before the call. */
      select(ConnectionNumber(dpy) + 1, &fds, NULL, NULL, &tv);
    }
    /* The wait loop is skipped while events are pending, so the flag is tested here as well. */
    if (stop_requested) break;

    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
        /* A window can be mapped more than once, but the ready line is printed only the first
           time. */
        if (!ready_reported) {
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          XWindowAttributes wa;
          XGetWindowAttributes(dpy, win, &wa);
          int rx = 0, ry = 0;
          Window child;
          /* A window manager may move the window or wrap it in a frame, so its origin is
             translated to root coordinates. */
          XTranslateCoordinates(dpy, win, root, 0, 0, &rx, &ry, &child);
          printf("ready %d %d %d %d\n", rx, ry, wa.width, wa.height);
          fflush(stdout);
          ready_reported = 1;
        }
        break;
      case MappingNotify:
        /* Typed characters may arrive on keys whose mapping just changed. */
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case ButtonPress: {
        XButtonEvent* b = &ev.xbutton;
        presses++;
        printf("press %d %d %u\n", b->x, b->y, b->button);
        if (b->button == Button1) {
          int close =
              abs(b->x - press_x) <= kDoubleClickSlop && abs(b->y - press_y) <= kDoubleClickSlop;
          /* Presses at (100,100) and (104,97), 300 ms apart, make a double: 4 and 3 are within 6,
             and 300 is within 400. */
          if (close && b->time - last_press <= kDoubleClickMs) {
            doubles++;
            printf("double %d %d\n", b->x, b->y);
            XSetForeground(dpy, gc, red.pixel);
            XSetLineAttributes(dpy, gc, 4, LineSolid, CapRound, JoinRound);
            XDrawArc(dpy, canvas, gc, b->x - 22, b->y - 22, 44, 44, 0, 360 * 64);
            XSetFont(dpy, gc, small->fid);
            DrawLatin(dpy, canvas, gc, b->x + 28, b->y + 5, "double click");
            /* Forgetting the time makes a quick third press start a new pair instead of counting
               as another double. */
            last_press = 0;
          } else {
            last_press = b->time;
          }
          press_x = b->x;
          press_y = b->y;
          drawing = 1;
          last_x = b->x;
          last_y = b->y;
          XSetForeground(dpy, gc, ink.pixel);
          /* The dot makes a click without any motion visible. */
          XFillArc(dpy, canvas, gc, b->x - 3, b->y - 3, 7, 7, 0, 360 * 64);
        }
        fflush(stdout);
        break;
      }
      case ButtonRelease:
        if (ev.xbutton.button == Button1) drawing = 0;
        break;
      case MotionNotify:
        /* The state mask guards against a missed release, and the flag against a drag that began
           elsewhere. */
        if (drawing && (ev.xmotion.state & Button1Mask)) {
          XSetForeground(dpy, gc, ink.pixel);
          XSetLineAttributes(dpy, gc, 6, LineSolid, CapRound, JoinRound);
          XDrawLine(dpy, canvas, gc, last_x, last_y, ev.xmotion.x, ev.xmotion.y);
          last_x = ev.xmotion.x;
          last_y = ev.xmotion.y;
        }
        break;
      case KeyPress: {
        char buf[32];
        KeySym sym = NoSymbol;
        int n = XLookupString(&ev.xkey, buf, (int)sizeof buf, &sym, NULL);
        if (sym == XK_BackSpace) {
          if (text_len > 0) text_len--;
        } else {
          unsigned int cp = KeysymToCodePoint(sym);
          /* Keypad digits have keysyms outside both ranges, yet XLookupString still gives their
             character: keypad 5 yields 0x35. Return yields 0x0d and is dropped. */
          if (cp == 0 && n == 1 && (unsigned char)buf[0] >= 0x20) cp = (unsigned char)buf[0];
          /* This leaves the switch, so ignored keys and keys typed into a full text print no line. */
          if (cp == 0 || text_len >= kMaxText) break;
          text[text_len++] = cp;
        }
        ReportText();
        break;
      }
      case ClientMessage:
        /* A plain break would leave only the switch, hence the goto. */
        if ((Atom)ev.xclient.data.l[0] == wm_delete) goto done;
        break;
      default:
        break;
    }
  }
done:
  XFreeFont(dpy, big);
  XFreeFont(dpy, small);
  XFreePixmap(dpy, canvas);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
