#include "console/logo_x11.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <type_traits>

#include "common/datetime.h"
#include "common/errors.h"

// Xlib's headers last: they define macros such as None, True and Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The Xlib entry points the window needs, looked up in libX11.so.6.
struct TxApi {
  decltype(&XOpenDisplay) openDisplay;
  decltype(&XCloseDisplay) closeDisplay;
  decltype(&XDisplayName) displayName;
  decltype(&XSetErrorHandler) setErrorHandler;
  decltype(&XSetIOErrorHandler) setIOErrorHandler;
  decltype(&XDefaultScreen) defaultScreen;
  decltype(&XRootWindow) rootWindow;
  decltype(&XDefaultVisual) defaultVisual;
  decltype(&XDefaultDepth) defaultDepth;
  decltype(&XDefaultGC) defaultGC;
  decltype(&XBlackPixel) blackPixel;
  decltype(&XCreateSimpleWindow) createSimpleWindow;
  decltype(&XDestroyWindow) destroyWindow;
  decltype(&XStoreName) storeName;
  decltype(&XInternAtom) internAtom;
  decltype(&XSetWMProtocols) setWMProtocols;
  decltype(&XSelectInput) selectInput;
  decltype(&XMapWindow) mapWindow;
  decltype(&XCreateImage) createImage;
  decltype(&XPutImage) putImage;
  decltype(&XSync) sync;
  decltype(&XPending) pending;
  decltype(&XNextEvent) nextEvent;
};

std::string gLoadError;

// Loads the library once; nullptr (and gLoadError) when it or an entry point is missing.
const TxApi* xApi() {
  static TxApi api;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      gLoadError = std::string("cannot load libX11.so.6: ") + (e ? e : "unknown error");
      return;
    }
    bool all = true;
    auto take = [&](auto& fn, const char* name) {
      void* p = dlsym(lib, name);
      if (!p) {
        if (all) gLoadError = std::string("libX11.so.6 lacks ") + name;
        all = false;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    take(api.openDisplay, "XOpenDisplay");
    take(api.closeDisplay, "XCloseDisplay");
    take(api.displayName, "XDisplayName");
    take(api.setErrorHandler, "XSetErrorHandler");
    take(api.setIOErrorHandler, "XSetIOErrorHandler");
    take(api.defaultScreen, "XDefaultScreen");
    take(api.rootWindow, "XRootWindow");
    take(api.defaultVisual, "XDefaultVisual");
    take(api.defaultDepth, "XDefaultDepth");
    take(api.defaultGC, "XDefaultGC");
    take(api.blackPixel, "XBlackPixel");
    take(api.createSimpleWindow, "XCreateSimpleWindow");
    take(api.destroyWindow, "XDestroyWindow");
    take(api.storeName, "XStoreName");
    take(api.internAtom, "XInternAtom");
    take(api.setWMProtocols, "XSetWMProtocols");
    take(api.selectInput, "XSelectInput");
    take(api.mapWindow, "XMapWindow");
    take(api.createImage, "XCreateImage");
    take(api.putImage, "XPutImage");
    take(api.sync, "XSync");
    take(api.pending, "XPending");
    take(api.nextEvent, "XNextEvent");
    ok = all;  // the library stays loaded for the program's life
  });
  return ok ? &api : nullptr;
}

// State of the one window session. It lives outside the session function
// because a lost connection leaves that function by longjmp (Xlib's I/O error
// handler must not return, or Xlib ends the process).
struct TxSession {
  Display* dpy = nullptr;
  Window win = 0;
  XImage* image = nullptr;
  int xError = 0;
  bool ioArmed = false;
  bool lost = false;  // the connection failed
  std::jmp_buf jump;
  XErrorHandler prevError = nullptr;
  XIOErrorHandler prevIo = nullptr;
};
TxSession gs;

int onXError(Display*, XErrorEvent* e) {
  if (gs.xError == 0) gs.xError = e->error_code ? e->error_code : -1;
  return 0;
}

int onIoError(Display*) {
  if (gs.ioArmed) std::longjmp(gs.jump, 1);
  return 0;
}

// A colour component (0..255) placed under a visual's channel mask.
unsigned long channel(unsigned v, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return ((v * max + 127) / 255) << shift;
}

void releaseImage() {
  if (gs.image) XDestroyImage(gs.image);  // client side only: frees the pixel buffer too
  gs.image = nullptr;
}

// Ends the session: window, image, connection and the error handlers.
void endSession(const TxApi& X) {
  if (gs.dpy) {
    if (gs.win) X.destroyWindow(gs.dpy, gs.win);
    X.closeDisplay(gs.dpy);
  }
  gs.ioArmed = false;
  gs.dpy = nullptr;
  gs.win = 0;
  releaseImage();
  X.setErrorHandler(gs.prevError);
  X.setIOErrorHandler(gs.prevIo);
}

void drawPicture(const TxApi& X, int w, int h) {
  X.putImage(gs.dpy, gs.win, X.defaultGC(gs.dpy, X.defaultScreen(gs.dpy)), gs.image, 0, 0, 0, 0,
             static_cast<unsigned>(w), static_cast<unsigned>(h));
}

// Runs the session; nullptr when done, else the reason it failed ("@" for
// the display's name). Holds no
// object with a destructor, since a lost connection returns here by longjmp.
const char* runSession(const TxApi& X, const TtgaImage& pic, const char* title, int64_t ms) {
  gs.dpy = nullptr;
  gs.win = 0;
  gs.image = nullptr;
  gs.xError = 0;
  gs.prevError = X.setErrorHandler(onXError);
  gs.prevIo = X.setIOErrorHandler(onIoError);
  gs.lost = false;
  if (setjmp(gs.jump) != 0) {
    // The connection is gone. Xlib has marked it dead, so closing it sends
    // nothing and only frees it; should that fail too, it is dropped.
    gs.win = 0;
    if (gs.lost) gs.dpy = nullptr;
    gs.lost = true;
    endSession(X);
    return "the connection to the X display @ was lost";
  }
  gs.ioArmed = true;
  gs.dpy = X.openDisplay(nullptr);
  if (!gs.dpy) {
    endSession(X);
    return "cannot open the X display @";
  }
  const int screen = X.defaultScreen(gs.dpy);
  Visual* visual = X.defaultVisual(gs.dpy, screen);
  const int depth = X.defaultDepth(gs.dpy, screen);
  if (!visual || visual->c_class != TrueColor || depth < 15) {
    endSession(X);
    return "the X display @ has no true-colour visual";
  }

  gs.image = X.createImage(gs.dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                           static_cast<unsigned>(pic.width), static_cast<unsigned>(pic.height), 32, 0);
  if (!gs.image) {
    endSession(X);
    return "the X display @ cannot hold the picture";
  }
  gs.image->data = static_cast<char*>(std::malloc(static_cast<size_t>(gs.image->bytes_per_line) * pic.height));
  if (!gs.image->data) {
    endSession(X);
    return "no memory for the picture";
  }
  const uint8_t* p = pic.bgr.data();
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x, p += 3)
      XPutPixel(gs.image, x, y,
                channel(p[2], visual->red_mask) | channel(p[1], visual->green_mask) |
                    channel(p[0], visual->blue_mask));

  const unsigned long black = X.blackPixel(gs.dpy, screen);
  gs.win = X.createSimpleWindow(gs.dpy, X.rootWindow(gs.dpy, screen), 0, 0, static_cast<unsigned>(pic.width),
                                static_cast<unsigned>(pic.height), 0, black, black);
  X.storeName(gs.dpy, gs.win, title);
  Atom wmDelete = X.internAtom(gs.dpy, "WM_DELETE_WINDOW", False);
  X.setWMProtocols(gs.dpy, gs.win, &wmDelete, 1);
  X.selectInput(gs.dpy, gs.win, ExposureMask | StructureNotifyMask);
  X.mapWindow(gs.dpy, gs.win);
  X.sync(gs.dpy, False);
  if (gs.xError != 0) {
    endSession(X);
    return "the X display @ refused the window";
  }

  // Draw at the first exposure (or after 2 s without one), then keep the
  // picture up for the whole time, redrawing what gets uncovered.
  XEvent ev;
  bool drawn = false;
  bool closed = false;
  const int64_t exposeBy = clk_monoMs() + 2000;
  while (!drawn && clk_monoMs() < exposeBy) {
    while (!drawn && X.pending(gs.dpy) > 0) {
      X.nextEvent(gs.dpy, &ev);
      if (ev.type == Expose) drawn = true;
    }
    if (!drawn) clk_sleepMs(5);
  }
  drawPicture(X, pic.width, pic.height);
  X.sync(gs.dpy, False);
  const int64_t end = clk_monoMs() + ms;
  while (!closed) {
    while (X.pending(gs.dpy) > 0) {
      X.nextEvent(gs.dpy, &ev);
      if (ev.type == Expose && ev.xexpose.count == 0) drawPicture(X, pic.width, pic.height);
      if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete) closed = true;
    }
    X.sync(gs.dpy, False);
    const int64_t left = end - clk_monoMs();
    if (left <= 0) break;
    clk_sleepMs(left < 10 ? left : 10);
  }
  endSession(X);
  return nullptr;
}

std::mutex gSessionMutex;

// Writing to a server that went away raises SIGPIPE, which would end the
// program: it is held back on this thread for the session and any that
// arrived is taken away before the old mask returns.
class TsigpipeGuard {
 public:
  TsigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~TsigpipeGuard() {
    if (wasBlocked_) return;
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero {};
      while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TsigpipeGuard(const TsigpipeGuard&) = delete;
  TsigpipeGuard& operator=(const TsigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasBlocked_ = false;
};

}  // namespace

void logo_showOnDisplay(const TtgaImage& picture, const std::string& title, int64_t ms) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.bgr.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3)
    throw ZError("console", "EDisplayError", "the picture has no pixels");
  const TxApi* X = xApi();
  if (!X) throw ZError("console", "EDisplayError", gLoadError);
  std::lock_guard<std::mutex> lock(gSessionMutex);  // one session at a time (Xlib state is global)
  TsigpipeGuard pipeGuard;
  const char* failure = runSession(*X, picture, title.c_str(), ms < 0 ? 0 : ms);
  if (failure) {
    // "@" in a reason stands for the display's name.
    const char* name = X->displayName(nullptr);
    std::string message = failure;
    size_t at = message.find('@');
    if (at != std::string::npos)
      message.replace(at, 1, name && *name ? "\"" + std::string(name) + "\"" : std::string("(DISPLAY is not set)"));
    throw ZError("console", "EDisplayError", message);
  }
}
