// Starts a program and reports, as the X server sees it, when its window of a
// given size is mapped and when the first pixels land in it, then its resident
// memory once it has sat idle. Nothing inside the program is changed or asked:
// the same measurement applies to any X11 client.
//
// usage: window_watch [--size WxH] [--settle SECONDS] [--timeout SECONDS] -- PROGRAM ARGS...
// prints: map_ms=... paint_ms=... last_paint_ms=... idle_rss_kb=...

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: window_watch [--size WxH] [--settle S] [--timeout S] -- PROGRAM ARGS...\n");
    std::exit(2);
}

// The next X event, or false when none arrives within `wait_ms`.
bool next_event(Display* display, XEvent& event, int wait_ms)
{
    if (!XPending(display)) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, wait_ms);
        if (!XPending(display)) return false;
    }
    XNextEvent(display, &event);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int want_w = 980, want_h = 500;
    double settle_s = 2.0, timeout_s = 30.0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        if (arg == "--size") {
            if (std::sscanf(argv[++i], "%dx%d", &want_w, &want_h) != 2) usage();
        } else if (arg == "--settle") {
            settle_s = std::atof(argv[++i]);
        } else if (arg == "--timeout") {
            timeout_s = std::atof(argv[++i]);
        } else {
            usage();
        }
    }
    if (i >= argc) usage();

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "window_watch: cannot open display\n");
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "window_watch: the X server has no DAMAGE extension\n");
        return 1;
    }
    // The program creates and destroys windows of its own while we look at
    // them; a request about one that is already gone must not end the watch.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display);
    // Without a window manager a program's top-level windows are children of
    // the root, so their creation and mapping reach us as root events.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = now_ms();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        close(ConnectionNumber(display));
        execvp(argv[i], argv + i);
        std::perror("exec");
        _exit(127);
    }

    // Damage is tracked from creation on, so that no drawing between the map
    // and our noticing it can slip by.
    Window target = 0;
    double mapped = -1, painted = -1;
    const double deadline = start + timeout_s * 1e3;
    while (painted < 0 && now_ms() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "window_watch: %s ended before showing a window\n", argv[i]);
            return 1;
        }
        XEvent event;
        if (!next_event(display, event, 50)) continue;
        const double t = now_ms();
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportRawRectangles);
        } else if (event.type == MapNotify && event.xmap.event == root && target == 0) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, event.xmap.window, &attributes) && attributes.width == want_w &&
                attributes.height == want_h) {
                target = event.xmap.window;
                mapped = t - start;
            }
        } else if (event.type == damage_event + XDamageNotify) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (damage.drawable == target && target != 0) painted = t - start;
        }
    }
    if (painted < 0) {
        std::fprintf(stderr, "window_watch: no %dx%d window painted within %.0f s\n", want_w, want_h, timeout_s);
        stop(pid);
        return 1;
    }

    // A program may draw again once it has shown its first frame (a late
    // font, a second layout pass); the last drawing before it goes idle tells.
    double last_paint = painted;
    const double settled = now_ms() + settle_s * 1e3;
    while (now_ms() < settled) {
        XEvent event;
        if (!next_event(display, event, 20)) continue;
        if (event.type == damage_event + XDamageNotify &&
            reinterpret_cast<const XDamageNotifyEvent&>(event).drawable == target)
            last_paint = now_ms() - start;
    }
    const long rss = rss_kb(pid);
    stop(pid);
    XCloseDisplay(display);
    std::printf("map_ms=%.1f paint_ms=%.1f last_paint_ms=%.1f idle_rss_kb=%ld\n", mapped, painted, last_paint, rss);
    return 0;
}
