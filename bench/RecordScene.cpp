// bench_record_scene: the screens that the recording-cost bench records, drawn with plain Xlib
// (and the pointer moved with XTest) by a process of its own, so that its drawing is not counted
// as the recorder's:
//
//   still    the whole screen a flat background, only a clock in the top-right corner changes
//            (once a second)
//   typical  the same, plus a window of about 5 % of the screen whose "text" (rows of word-like
//            blocks) scrolls up by 2 pixels a frame, and the pointer moving along a figure of eight
//   full     the whole screen changes at every frame: tiles of many colours that pan diagonally
//   colours  the still screen with bands of known colours below the clock: pure red, green and
//            blue, a skin tone and a mid grey (kColourBands), for checking a movie's colours
//
//   bench_record_scene --scene still|typical|full|colours [--rate 60] [--seconds S]
//
// Draws until SIGINT/SIGTERM (or S seconds), frame n at t0 + n / rate (absolute deadlines,
// XSync after each frame). Prints "ready" on standard output once the first frame is shown.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns)
{
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
}

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

XRectangle rect(int x, int y, int width, int height)
{
    return XRectangle{short(x), short(y), static_cast<unsigned short>(std::max(0, width)),
                      static_cast<unsigned short>(std::max(0, height))};
}

// Fills with batched requests: one XFillRectangles per colour, no round trip until the frame ends.
class Painter {
public:
    Painter(Display* dpy, Window w) : dpy_(dpy), window_(w), gc_(XCreateGC(dpy, w, 0, nullptr)) {}
    ~Painter() { XFreeGC(dpy_, gc_); }
    void fill(int x, int y, int width, int height, uint32_t rgb)
    {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, window_, gc_, x, y, unsigned(width), unsigned(height));
    }
    void fillMany(std::vector<XRectangle>& rects, uint32_t rgb)
    {
        if (rects.empty())
            return;
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangles(dpy_, window_, gc_, rects.data(), int(rects.size()));
        rects.clear();
    }

private:
    Display* dpy_;
    Window window_;
    GC gc_;
};

// Seven-segment digits of the clock: segments a..g of each digit.
constexpr uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void drawClock(Painter& p, int x, int y, long seconds)
{
    const int w = 16, h = 28, t = 3;
    p.fill(x - 8, y - 6, 8 * 26 + 16, h + 12, 0x1c2430);
    std::vector<XRectangle> on;
    char text[16];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
    for (int i = 0; text[i]; ++i) {
        const int dx = x + i * 26;
        if (text[i] == ':') {
            on.push_back({short(dx + 6), short(y + 7), short(t), short(t)});
            on.push_back({short(dx + 6), short(y + 19), short(t), short(t)});
            continue;
        }
        const uint8_t s = kSegments[text[i] - '0'];
        const XRectangle seg[7] = {{short(dx), short(y), short(w), short(t)},
                                   {short(dx + w - t), short(y), short(t), short(h / 2)},
                                   {short(dx + w - t), short(y + h / 2), short(t), short(h / 2)},
                                   {short(dx), short(y + h - t), short(w), short(t)},
                                   {short(dx), short(y + h / 2), short(t), short(h / 2)},
                                   {short(dx), short(y), short(t), short(h / 2)},
                                   {short(dx), short(y + h / 2 - 1), short(w), short(t)}};
        for (int k = 0; k < 7; ++k)
            if (s & (1 << k))
                on.push_back(seg[k]);
    }
    p.fillMany(on, 0xe0e8f0);
}

// Word-like blocks on lines of 16 pixels: line n always reads the same.
void drawTextLines(Painter& p, int width, int height, int scroll)
{
    std::vector<XRectangle> words;
    const int lineHeight = 16;
    const int first = scroll / lineHeight;
    const int offset = scroll % lineHeight;
    for (int line = first; (line - first) * lineHeight - offset < height; ++line) {
        const int y = (line - first) * lineHeight - offset + 4;
        int x = 8;
        for (int k = 0; x < width - 16; ++k) {
            const int wordWidth = 12 + int(mix(uint32_t(line * 131 + k)) % 60);
            if (y + 9 > 0 && y < height)
                words.push_back(rect(x, std::max(0, y), std::min(wordWidth, width - 8 - x), std::min(9, height - std::max(0, y))));
            x += wordWidth + 7;
        }
    }
    p.fill(0, 0, width, height, 0xf8f8f4);
    p.fillMany(words, 0x303438);
}

void drawTiles(Painter& p, int width, int height, int step)
{
    const int tile = 48;
    const int shiftX = (step * 6) % tile, shiftY = (step * 3) % tile;
    const int originX = (step * 6) / tile, originY = (step * 3) / tile;
    constexpr int kColours = 16;
    std::vector<XRectangle> byColour[kColours];
    for (int ty = -1; ty * tile - shiftY < height; ++ty)
        for (int tx = -1; tx * tile - shiftX < width; ++tx) {
            const uint32_t c = mix(uint32_t((tx + originX) * 7919 + (ty + originY) * 104729)) % kColours;
            const int x = tx * tile - shiftX, y = ty * tile - shiftY;
            byColour[c].push_back(rect(std::max(0, x), std::max(0, y), tile + std::min(0, x), tile + std::min(0, y)));
        }
    for (int c = 0; c < kColours; ++c) {
        // A palette that changes slowly, so that the colours themselves move too.
        const uint32_t r = (mix(uint32_t(c * 3 + 1)) + uint32_t(step)) & 0xff;
        const uint32_t g = (mix(uint32_t(c * 3 + 2)) + uint32_t(step * 2)) & 0xff;
        const uint32_t b = mix(uint32_t(c * 3 + 3)) & 0xff;
        p.fillMany(byColour[c], (r << 16) | (g << 8) | b);
    }
}

// Left to right, each a fifth of the screen's width, from a sixth of its height down.
constexpr uint32_t kColourBands[5] = {0xff0000, 0x00ff00, 0x0000ff, 0xe0ac8c, 0x808080};

void drawColourBands(Painter& p, int width, int height)
{
    for (int i = 0; i < 5; ++i)
        p.fill(i * width / 5, height / 6, (i + 1) * width / 5 - i * width / 5, height - height / 6, kColourBands[i]);
}

} // namespace

int main(int argc, char** argv)
{
    std::string scene = "still";
    int rate = 60;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--scene" && i + 1 < argc)
            scene = argv[++i];
        else if (a == "--rate" && i + 1 < argc)
            rate = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_record_scene --scene still|typical|full|colours [--rate 60] [--seconds S]\n");
            return 2;
        }
    }
    if (scene != "still" && scene != "typical" && scene != "full" && scene != "colours") {
        std::fprintf(stderr, "bench_record_scene: no scene '%s'\n", scene.c_str());
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "bench_record_scene: no X server\n");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const int screen = DefaultScreen(dpy);
    const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x304050;
    const Window root = RootWindow(dpy, screen);
    const Window background = XCreateWindow(dpy, root, 0, 0, unsigned(sw), unsigned(sh), 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, background);
    // About 5 % of the screen: 432 x 240 on 1920 x 1080.
    const int tw = sw * 9 / 40, th = sh * 2 / 9;
    const int tx = sw / 4, ty = sh / 3;
    Window textWindow = 0;
    if (scene == "typical") {
        attrs.background_pixel = 0xf8f8f4;
        textWindow = XCreateWindow(dpy, root, tx, ty, unsigned(tw), unsigned(th), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy, textWindow);
    }
    XSync(dpy, False);
    Painter back(dpy, background);
    std::unique_ptr<Painter> text = textWindow ? std::make_unique<Painter>(dpy, textWindow) : nullptr;
    const bool xtest = scene == "typical" && [&] {
        int a, b, c, d;
        return XTestQueryExtension(dpy, &a, &b, &c, &d) != 0;
    }();

    const int64_t t0 = monotonicNs();
    long shownSecond = -1;
    for (int64_t n = 0; !g_stop; ++n) {
        const int64_t due = t0 + n * 1000000000 / rate;
        if (seconds > 0 && due - t0 > int64_t(seconds * 1e9))
            break;
        sleepUntil(due);
        if (scene == "full")
            drawTiles(back, sw, sh, int(n));
        else if (scene == "colours" && n == 0)
            drawColourBands(back, sw, sh);
        const long second = long(time(nullptr));
        if (scene != "full" && second != shownSecond) {
            drawClock(back, sw - 8 * 26 - 24, 24, second);
            shownSecond = second;
        }
        if (text) {
            drawTextLines(*text, tw, th, int(n) * 2);
            if (xtest) {
                // A figure of eight over the middle of the screen, one turn in 8 s.
                const double a = 2 * M_PI * double(n) / (8.0 * rate);
                XTestFakeMotionEvent(dpy, screen, int(sw / 2 + sw / 4 * std::sin(a)), int(sh / 2 + sh / 5 * std::sin(2 * a)),
                                     CurrentTime);
            }
        }
        XSync(dpy, False);
        if (n == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    XDestroyWindow(dpy, background);
    if (textWindow)
        XDestroyWindow(dpy, textWindow);
    XCloseDisplay(dpy);
    return 0;
}
