/* x11_clipboard: prints the text of the X11 CLIPBOARD selection (as UTF-8), as a paste would
   get it from the program that owns it. Exits 1 when there is none within 5 seconds. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <limits.h>
#include <stdio.h>
#include <sys/select.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x11_clipboard: cannot open the display\n");
    return 1;
  }
  /* Never mapped: it exists only to be the requestor, the window on which the selection's owner
     stores the converted text. */
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "X11_CLIPBOARD_TEXT", False);
  /* Only sends the request; the answer comes later as a SelectionNotify event, so the loop below
     has to wait for it. */
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  /* Counts only the waits that time out: 50 of a tenth of a second make the 5 seconds. */
  for (int waited = 0; waited < 50;) {
    /* Asked before select, which sees only the socket and would miss events Xlib has already read
       into its queue. */
    if (XPending(display) == 0) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(ConnectionNumber(display), &readable);
      /* Set anew on each pass, since select may change both the set and the timeout. */
      struct timeval tenth = {0, 100000};
      if (select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &tenth) == 0) ++waited;
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    /* None means that the selection has no owner or that the conversion to UTF-8 was refused. */
    if (event.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    /* The length is in 32-bit units, hence the division by 4. */
    XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    if (data != NULL) {
      fwrite(data, 1, count, stdout);
      XFree(data);
    }
    XCloseDisplay(display);
    return 0;
  }
  fprintf(stderr, "x11_clipboard: no text in the clipboard\n");
  XCloseDisplay(display);
  return 1;
}
