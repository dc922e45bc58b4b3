// bench_fidelity_scene: a window for judging a screen recording. Every frame shows its number as a
// row of black and white squares (FidelityCode.h) over a body whose grey level and black bar change
// with every frame; every 2 s the body turns white for 0.2 s while a 0.1 s 1 kHz beep plays to the
// default sound output, placed by the output stream's latency so that it is heard when the flash is
// drawn. It logs each frame drawn and each beep placed, on CLOCK_MONOTONIC, for bench_fidelity_check.
// A test tool: it talks to X11 and PulseAudio directly.

#include "FidelityArgs.h"
#include "FidelityCode.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
double seconds(int64_t ns) { return double(ns) / 1e9; }

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

struct Options {
    int rate = 15;
    int x = 200, y = 200, width = 640, height = 360;
    double runSeconds = 0; // 0: until SIGINT/SIGTERM
    std::string logPath;
    std::string toneSink;
    bool beeps = true;
    bool direct = false;
    bool logWrites = false;
};

std::mutex g_logMutex;
FILE* g_log = nullptr;
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...)
{
    if (!g_log)
        return;
    std::lock_guard lock(g_logMutex);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_log, fmt, ap);
    va_end(ap);
    fputc('\n', g_log);
    fflush(g_log);
}

constexpr uint32_t kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr double kBeepLength = 0.1;
constexpr double kBeepHz = 1000;
constexpr double kToneHz = 440;

struct Schedule {
    int64_t t0 = 0;
    int rate = 15;
    int64_t due(int64_t n) const { return t0 + n * 1000000000 / rate; }
    bool flashes(int64_t n) const { return fidelitycode::flashes(n, rate); }
    int64_t onsetFrame(int64_t k) const { return fidelitycode::flashOnsetFrame(k, rate); }
};

// One playback stream that writes silence in small chunks, with the beeps placed where the stream's
// latency says their first sample will be heard at the flash frame's due time.
struct Player {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* beeps = nullptr;
    pa_stream* tone = nullptr;
    Schedule schedule;
    bool withBeeps = true;
    // Beep state, touched on the mainloop thread only.
    int64_t nextBeep = 0;
    int64_t beepStartSample = -1; // stream sample index of the current beep's first sample
    int64_t beepIndex = -1;
    int64_t written = 0; // samples written to the beep stream
    int64_t toneWritten = 0;
    int64_t timingAskedAt = 0; // CLOCK_MONOTONIC ns of the last timing report asked for
    std::atomic<int> beepWrites{0};
    bool logWrites = false;
    std::vector<float> buffer;
};

void contextState(pa_context* c, void* userdata)
{
    auto* p = static_cast<Player*>(userdata);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        pa_threaded_mainloop_signal(p->loop, 0);
        break;
    default:
        break;
    }
}

void streamState(pa_stream*, void* userdata) { pa_threaded_mainloop_signal(static_cast<Player*>(userdata)->loop, 0); }

// The frames the server asks for, in a zeroed buffer of the player's.
int64_t requested(Player* p, size_t nbytes)
{
    const int64_t count = int64_t(nbytes / (sizeof(float) * kChannels));
    p->buffer.assign(size_t(std::max<int64_t>(count, 0)) * kChannels, 0.0f);
    return count;
}

// The stream's latency from the server's last report, aged to now: what it has played by then
// (the report's read index plus the time since it was made) against what was written. Not the
// client library's interpolated figure, which follows a stream that a recorder moved to another
// sink only over several seconds (after a move at a recording's start it said 460 ms where the
// reports give 45 ms, so the first beeps played up to a third of a second before their flashes).
// A fresh report is asked for whenever the last one is more than a tenth of a second old.
bool measuredLatency(Player* p, pa_stream* s, int64_t now, pa_usec_t* latency, int* negative)
{
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (!t || t->read_index_corrupt)
        return pa_stream_get_latency(s, latency, negative) == 0;
    const pa_usec_t age = pa_timeval_age(&t->timestamp);
    if (age > 100 * PA_USEC_PER_MSEC && now - p->timingAskedAt > 50000000) {
        p->timingAskedAt = now;
        if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr))
            pa_operation_unref(op);
    }
    const double frameBytes = double(sizeof(float) * kChannels);
    const double played = double(t->read_index) / frameBytes / kSampleRate + double(age + t->transport_usec) / 1e6;
    const double ahead = double(p->written) / kSampleRate - played + double(t->sink_usec) / 1e6;
    *negative = ahead < 0;
    *latency = pa_usec_t(std::fabs(ahead) * 1e6);
    return true;
}

void writeBeeps(pa_stream* s, size_t nbytes, void* userdata)
{
    auto* p = static_cast<Player*>(userdata);
    const int64_t count = requested(p, nbytes);
    if (count <= 0)
        return;
    // The first sample written now is heard after the stream's whole latency (buffer + sink).
    pa_usec_t latency = 0;
    int negative = 0;
    const int64_t now = monotonicNs();
    int64_t playAt = now + 80000000; // before the first timing update: about the asked buffer
    if (measuredLatency(p, s, now, &latency, &negative))
        playAt = negative ? now - int64_t(latency) * 1000 : now + int64_t(latency) * 1000;
    const int64_t beepSamples = int64_t(kBeepLength * kSampleRate);
    if (p->logWrites)
        logLine("write %.6f %lld %.3f %lld", seconds(now), (long long)count, double(latency) / 1000.0, (long long)p->written);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t sample = p->written + i;
        if (p->withBeeps && p->beepStartSample < 0) {
            const int64_t due = p->schedule.due(p->schedule.onsetFrame(p->nextBeep));
            const int64_t sampleTime = playAt + i * 1000000000 / kSampleRate;
            if (sampleTime > due + 2000000) {
                // Too late to be heard with its flash (the stream stalled): left out, not moved.
                logLine("miss %lld %lld %.6f %.6f", (long long)p->nextBeep, (long long)p->schedule.onsetFrame(p->nextBeep),
                        seconds(due), seconds(sampleTime));
                ++p->nextBeep;
            } else if (sampleTime >= due) {
                p->beepStartSample = sample;
                p->beepIndex = p->nextBeep++;
                logLine("beep %lld %lld %.6f %.6f %.3f", (long long)p->beepIndex,
                        (long long)p->schedule.onsetFrame(p->beepIndex), seconds(due), seconds(sampleTime),
                        double(latency) / 1000.0 * (negative ? -1 : 1));
            }
        }
        if (p->beepStartSample >= 0) {
            const int64_t k = sample - p->beepStartSample;
            if (k < beepSamples) {
                const float v = float(0.5 * std::sin(2 * M_PI * kBeepHz * double(k) / kSampleRate));
                for (int c = 0; c < kChannels; ++c)
                    p->buffer[size_t(i) * kChannels + c] = v;
            } else {
                p->beepStartSample = -1;
            }
        }
    }
    p->written += count;
    ++p->beepWrites;
    pa_stream_write(s, p->buffer.data(), p->buffer.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void writeTone(pa_stream* s, size_t nbytes, void* userdata)
{
    auto* p = static_cast<Player*>(userdata);
    const int64_t count = requested(p, nbytes);
    for (int64_t i = 0; i < count; ++i) {
        const float v = float(0.3 * std::sin(2 * M_PI * kToneHz * double((p->toneWritten + i) % kSampleRate) / kSampleRate));
        for (int c = 0; c < kChannels; ++c)
            p->buffer[size_t(i) * kChannels + c] = v;
    }
    p->toneWritten += std::max<int64_t>(count, 0);
    if (count > 0)
        pa_stream_write(s, p->buffer.data(), p->buffer.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

pa_stream* openStream(Player& p, const char* name, const char* device, double latencySeconds, pa_stream_request_cb_t cb)
{
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    pa_stream* s = pa_stream_new(p.context, name, &spec, nullptr);
    if (!s)
        return nullptr;
    pa_stream_set_state_callback(s, streamState, &p);
    pa_stream_set_write_callback(s, cb, &p);
    const uint32_t frameBytes = sizeof(float) * kChannels;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(latencySeconds * kSampleRate) * frameBytes;
    attr.prebuf = 0; // plays at once: with the default it would wait for a full buffer that the server never asks for
    attr.minreq = uint32_t(0.005 * kSampleRate) * frameBytes;
    attr.fragsize = uint32_t(-1);
    // No fixed device for the beeps: the stream follows the default sink when a recorder moves it.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(s, device, &attr, flags, nullptr, nullptr) < 0)
        return nullptr;
    for (;;) {
        const auto st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY)
            return s;
        if (!PA_STREAM_IS_GOOD(st))
            return nullptr;
        pa_threaded_mainloop_wait(p.loop);
    }
}

bool startSound(Player& p, const Options& o)
{
    p.loop = pa_threaded_mainloop_new();
    p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "bench_fidelity_scene");
    pa_context_set_state_callback(p.context, contextState, &p);
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return false;
    pa_threaded_mainloop_lock(p.loop);
    pa_threaded_mainloop_start(p.loop);
    bool ok = true;
    for (;;) {
        const auto st = pa_context_get_state(p.context);
        if (st == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            ok = false;
            break;
        }
        pa_threaded_mainloop_wait(p.loop);
    }
    if (ok && o.beeps)
        // 80 ms ahead, refilled every 5 ms: a busy machine may hold the refills back that long without
        // a gap in the sound (the placing follows the latency, whatever it is).
        ok = (p.beeps = openStream(p, "bench fidelity beeps", nullptr, 0.08, writeBeeps)) != nullptr;
    if (ok && !o.toneSink.empty())
        ok = (p.tone = openStream(p, "bench fidelity tone", o.toneSink.c_str(), 0.1, writeTone)) != nullptr;
    pa_threaded_mainloop_unlock(p.loop);
    return ok;
}

void stopSound(Player& p)
{
    if (!p.loop)
        return;
    pa_threaded_mainloop_stop(p.loop);
    for (pa_stream* s : {p.beeps, p.tone})
        if (s) {
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
    pa_context_disconnect(p.context);
    pa_context_unref(p.context);
    pa_threaded_mainloop_free(p.loop);
}

unsigned long grey(int g) { return (unsigned long)(g << 16 | g << 8 | g); }

void drawFrame(Display* d, Drawable target, GC gc, const Options& o, unsigned n, bool flash)
{
    using namespace fidelitycode;
    XSetForeground(d, gc, flash ? grey(255) : grey(bodyGrey(n)));
    XFillRectangle(d, target, gc, 0, 0, unsigned(o.width), unsigned(o.height));
    if (!flash) {
        XSetForeground(d, gc, grey(0));
        XFillRectangle(d, target, gc, barX(n, o.width), kStripY + kStripHeight, kBarWidth,
                       unsigned(o.height - kStripY - kStripHeight));
    }
    XSetForeground(d, gc, grey(kStripGrey));
    XFillRectangle(d, target, gc, 0, kStripY, unsigned(o.width), kStripHeight);
    bool bits[kCells];
    cells(n, bits);
    for (int i = 0; i < kCells; ++i) {
        XSetForeground(d, gc, bits[i] ? grey(255) : grey(0));
        XFillRectangle(d, target, gc, kRowX + i * kSquare, kRowY, kSquare, kSquare);
    }
}

void usage()
{
    fprintf(stderr,
            "usage: bench_fidelity_scene [--rate 15|30|60] [--x X --y Y] [--width W --height H] [--seconds S]\n"
            "                            [--log FILE] [--tone SINK] [--no-beeps] [--direct] [--log-writes]\n"
            "       bench_fidelity_scene --clock   (prints CLOCK_MONOTONIC in seconds)\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    fidelityargs::Args args(argc, argv, usage);
    for (std::string a; args.next(a);) {
        if (a == "--clock") {
            printf("%.6f\n", seconds(monotonicNs()));
            return 0;
        } else if (args.sceneOption(a, o.x, o.y, o.width, o.height, o.rate))
            continue;
        else if (a == "--seconds")
            o.runSeconds = atof(args.value());
        else if (a == "--log")
            o.logPath = args.value();
        else if (a == "--tone")
            o.toneSink = args.value();
        else if (a == "--no-beeps")
            o.beeps = false;
        else if (a == "--direct")
            o.direct = true;
        else if (a == "--log-writes")
            o.logWrites = true;
        else
            args.fail();
    }
    if (o.rate <= 0 || o.rate > 240 || o.width < fidelitycode::kMinWindowWidth || o.height < 120) {
        fprintf(stderr, "bench_fidelity_scene: rate 1..240, width >= %d, height >= 120\n", fidelitycode::kMinWindowWidth);
        return 2;
    }
    if (!o.logPath.empty() && !(g_log = fopen(o.logPath.c_str(), "w"))) {
        fprintf(stderr, "bench_fidelity_scene: cannot write %s: %s\n", o.logPath.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "bench_fidelity_scene: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d, screen);
    attrs.event_mask = VisibilityChangeMask | ExposureMask;
    Window w = XCreateWindow(d, RootWindow(d, screen), o.x, o.y, unsigned(o.width), unsigned(o.height), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = o.x;
    hints.y = o.y;
    hints.width = hints.min_width = hints.max_width = o.width;
    hints.height = hints.min_height = hints.max_height = o.height;
    XSetWMNormalHints(d, w, &hints);
    XStoreName(d, w, "bench fidelity scene");
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    // Drawn off screen and copied in one request, so no grab can see a half-drawn frame; --direct
    // draws on the window itself, as a careless client would.
    Pixmap back = o.direct ? None : XCreatePixmap(d, w, unsigned(o.width), unsigned(o.height), unsigned(DefaultDepth(d, screen)));
    XSync(d, False);
    int rootX = o.x, rootY = o.y;
    Window child;
    XTranslateCoordinates(d, w, RootWindow(d, screen), 0, 0, &rootX, &rootY, &child);

    Player player;
    Schedule schedule;
    schedule.rate = o.rate;
    // No beep before the first requests: the schedule starts once they come.
    player.schedule.t0 = INT64_MAX / 2;
    player.withBeeps = o.beeps;
    player.logWrites = o.logWrites;
    if ((o.beeps || !o.toneSink.empty()) && !startSound(player, o)) {
        fprintf(stderr, "bench_fidelity_scene: cannot play to the sound server: %s\n",
                player.context ? pa_strerror(pa_context_errno(player.context)) : "no context");
        return 1;
    }
    // A null sink that was idle sleeps up to 2 s before it honours a new stream's latency: the
    // schedule starts once the stream's requests come steadily.
    if (o.beeps) {
        const int64_t giveUp = monotonicNs() + 5000000000;
        while (player.beepWrites < 20 && monotonicNs() < giveUp && !g_stop) {
            timespec pause{0, 5000000};
            nanosleep(&pause, nullptr);
        }
        if (player.beepWrites < 20)
            fprintf(stderr, "bench_fidelity_scene: the sound server asks for no data; beeps may be late\n");
    }
    schedule.t0 = monotonicNs() + 200000000;
    if (player.loop)
        pa_threaded_mainloop_lock(player.loop);
    player.schedule = schedule;
    if (player.loop)
        pa_threaded_mainloop_unlock(player.loop);
    logLine("# bench_fidelity_scene x=%d y=%d width=%d height=%d rate=%d t0=%.6f row_x=%d row_y=%d square=%d "
            "flash_period=%.3f flash_frames=%lld beeps=%d direct=%d",
            rootX, rootY, o.width, o.height, o.rate, seconds(schedule.t0), rootX + fidelitycode::kRowX,
            rootY + fidelitycode::kRowY, fidelitycode::kSquare, fidelitycode::kFlashPeriod, (long long)fidelitycode::flashFrames(o.rate),
            o.beeps ? 1 : 0, o.direct ? 1 : 0);
    logLine("# frame N drawn_s flash due_s | skip N due_s | beep K onset_frame due_s first_sample_play_s latency_ms | miss K onset_frame due_s play_s | write time_s frames latency_ms written");

    const int64_t end = o.runSeconds > 0 ? schedule.t0 + int64_t(o.runSeconds * 1e9) : INT64_MAX;
    int64_t n = 0;
    while (!g_stop) {
        const int64_t due = schedule.due(n);
        if (due >= end)
            break;
        timespec ts{time_t(due / 1000000000), long(due % 1000000000)};
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
            continue;
        // A frame whose successor is due already is skipped, so that numbers keep their times.
        const int64_t now = monotonicNs();
        if (now >= schedule.due(n + 1)) {
            logLine("skip %lld %.6f", (long long)n, seconds(due));
            ++n;
            continue;
        }
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // Stays on top of the recorder's own windows, which may open over it.
            if (e.type == VisibilityNotify && e.xvisibility.state != VisibilityUnobscured)
                XRaiseWindow(d, w);
        }
        const bool flash = schedule.flashes(n);
        if (o.direct) {
            drawFrame(d, w, gc, o, unsigned(n), flash);
        } else {
            drawFrame(d, back, gc, o, unsigned(n), flash);
            XCopyArea(d, back, w, gc, 0, 0, unsigned(o.width), unsigned(o.height), 0, 0);
        }
        XSync(d, False);
        logLine("frame %lld %.6f %d %.6f", (long long)n, seconds(monotonicNs()), flash ? 1 : 0, seconds(due));
        ++n;
    }
    stopSound(player);
    if (back != None)
        XFreePixmap(d, back);
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    if (g_log)
        fclose(g_log);
    return 0;
}
