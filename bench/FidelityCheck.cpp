// bench_fidelity_check: reads a movie of bench_fidelity_scene back. Each decoded video frame, at the
// presentation time the demuxer gives it (edit lists applied), is searched for the scene's code row
// and its number read; flashes are the frames whose body is white. The sound track with the 1 kHz
// beeps (told from the 440 Hz microphone tone by content) gives the beep onsets. Prints what was
// kept, how long frames were held, and the beep-minus-flash offsets; with the scene's log also when
// the kept frames were drawn and how the movie's time line runs against the scene's clock.

#include "FidelityArgs.h"
#include "FidelityCode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace fidelitycode;

// The place is optional so that a window at 0,0 can be told from one not given. A rate of 0 means
// unknown.
struct Options {
    std::string movie;
    std::string sceneLog;
    std::optional<int> x, y; // the scene window's place on the screen (= in the movie)
    int width = 640, height = 360, rate = 0;
    bool verbose = false;
};

// ---- the scene's log

struct SceneFrame {
    double drawn = 0, due = 0;
    bool flash = false;
};
struct SceneBeep {
    int64_t onsetFrame = 0;
    double due = 0, firstSample = 0, latencyMs = 0;
};
// Frames are keyed by scene frame number in ordered maps, so main can walk a range of numbers with
// lower_bound to count what was really drawn between two kept frames.
struct SceneLog {
    bool present = false;
    int x = 0, y = 0, width = 640, height = 360, rate = 0;
    std::map<int64_t, SceneFrame> frames;
    std::map<int64_t, double> skipped;
    std::vector<SceneBeep> beeps;
    std::set<int64_t> missed; // onset frames whose beep the scene was too late to place
    int missedBeeps = 0;
};

// Succeeds only if the header line was seen, so some other text file is refused even though it
// opens. Lines that match none of the forms are passed over.
bool readSceneLog(const std::string& path, SceneLog& log)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "# bench_fidelity_scene", 22) == 0) {
            // Leaves the default in place when the key is missing. The keys are passed with a
            // leading space, so " x=" cannot match the tail of a longer key that ends in x.
            auto field = [&](const char* key, int& out) {
                const char* p = strstr(line, key);
                if (p)
                    out = atoi(p + strlen(key));
            };
            field(" x=", log.x);
            field(" y=", log.y);
            field(" width=", log.width);
            field(" height=", log.height);
            field(" rate=", log.rate);
            log.present = true;
            continue;
        }
        long long n, k;
        int flash;
        double a, b, c;
        // Each form must yield its full count of values, so a line cut short, as at the end of an
        // interrupted log, is ignored and not stored half filled.
        if (sscanf(line, "frame %lld %lf %d %lf", &n, &a, &flash, &b) == 4)
            log.frames[n] = {a, b, flash != 0};
        else if (sscanf(line, "skip %lld %lf", &n, &a) == 2)
            log.skipped[n] = a;
        else if (sscanf(line, "beep %lld %lld %lf %lf %lf", &k, &n, &a, &b, &c) == 5)
            log.beeps.push_back({n, a, b, c});
        else if (sscanf(line, "miss %lld %lld", &k, &n) == 2) {
            // The beep's own number k is read to get past it; flashes are matched to beeps by the
            // onset frame n.
            log.missed.insert(n);
            ++log.missedBeeps;
        }
    }
    fclose(f);
    return log.present;
}

// ---- reading the code row

struct Luma {
    // Borrowed memory: it points into the decoded frame or the conversion buffer, and holds only
    // until that is released or overwritten.
    const uint8_t* data = nullptr;
    int stride = 0, width = 0, height = 0;
    // The mean of a 4x4 block around (x, y); -1 outside the picture.
    int at(int x, int y) const
    {
        // The block covers x-2 to x+1 and the same in y. In a picture 640 wide x may therefore run
        // from 2 to 638.
        if (x < 2 || y < 2 || x + 2 > width || y + 2 > height)
            return -1;
        int sum = 0;
        for (int j = -2; j < 2; ++j)
            for (int i = -2; i < 2; ++i)
                sum += data[(y + j) * stride + x + i];
        return sum / 16;
    }
};

// A number of -1 means the row could not be read. level() stretches the movie's luma back to the
// scene's 0 to 255: with black 16 and white 235, a luma of 125 becomes about 127. The max keeps
// the divisor from reaching 0.
struct Reading {
    int number = -1;
    int black = 0, white = 255; // the markers' luma: the scene's 0 and 255
    double level(int luma) const { return (luma - black) * 255.0 / std::max(1, white - black); }
};

// (x0, y0) is the first marker cell's top left corner.
Reading readRow(const Luma& l, int x0, int y0)
{
    // Each failed test below returns with number still -1. The cells run white, black, the bits,
    // black, white, and each is sampled at its centre, where blur from its neighbours is least.
    Reading r;
    const int cy = y0 + kSquare / 2;
    auto cell = [&](int i) { return l.at(x0 + i * kSquare + kSquare / 2, cy); };
    const int w0 = cell(0), b0 = cell(1), b1 = cell(kCells - 2), w1 = cell(kCells - 1);
    if (w0 < 0 || b0 < 0 || b1 < 0 || w1 < 0)
        return r;
    const int white = (w0 + w1) / 2, black = (b0 + b1) / 2;
    // The markers must differ by at least 80 and each pair agree within 40, which rejects flat
    // areas and rows where one end lies on other content.
    if (white - black < 80 || std::abs(w0 - w1) > 40 || std::abs(b0 - b1) > 40)
        return r;
    r.white = white;
    r.black = black;
    // The grey strip on either side of the row.
    for (int px : {x0 - kSquare / 2, x0 + kRowWidth + kSquare / 2}) {
        // The level must lie between 80 and 176 on the stretched scale. This fails when the
        // supposed row is shifted so that a black or white cell falls where the grey should be.
        const int v = l.at(px, cy);
        if (v < 0 || r.level(v) < 80 || r.level(v) > 176)
            return r;
    }
    // A bit must be clearly dark or bright. With white 235 and black 16, mid is 125 and margin 54,
    // so a luma from 72 to 178 makes the whole row unreadable instead of being guessed.
    const int mid = (white + black) / 2, margin = (white - black) / 4;
    unsigned value = 0, check = 0;
    for (int i = 0; i < kNumberBits + kCheckBits; ++i) {
        const int v = cell(2 + i);
        if (std::abs(v - mid) < margin)
            return r;
        const unsigned bit = v > mid;
        // Both fields come most significant bit first, the number before its check bits.
        if (i < kNumberBits)
            value = value << 1 | bit;
        else
            check = check << 1 | bit;
    }
    // Guards against a row in which every cell looked clear but a bit was wrong, for example one
    // mixed from two scene frames.
    if (check != checkNibble(value))
        return r;
    r.number = int(value);
    return r;
}

// The whole picture, coarsely, then the middle of the places where the row reads.
bool findRow(const Luma& l, int& x0, int& y0)
{
    // Steps of 4 pixels keep the search affordable; the refinement below makes up for the
    // coarseness. x starts one square in because readRow also samples the grey strip to the left
    // of the row.
    for (int y = 0; y + kSquare <= l.height; y += 4)
        for (int x = kSquare; x + kRowWidth + kSquare <= l.width; x += 4) {
            if (readRow(l, x, y).number < 0)
                continue;
            // Moves outwards pixel by pixel while the row still reads, at most one square each
            // way, first across and then down the middle column. If it reads from x 96 to 106, the
            // result is 101, which leaves equal room for error on both sides.
            int left = x, right = x, top = y, bottom = y;
            while (left > x - kSquare && readRow(l, left - 1, y).number >= 0)
                --left;
            while (right < x + kSquare && readRow(l, right + 1, y).number >= 0)
                ++right;
            const int cx = (left + right) / 2;
            while (top > y - kSquare && readRow(l, cx, top - 1).number >= 0)
                --top;
            while (bottom < y + kSquare && readRow(l, cx, bottom + 1).number >= 0)
                ++bottom;
            // Written only on success, so the caller's remembered place survives a frame without a
            // row.
            x0 = cx;
            y0 = (top + bottom) / 2;
            return true;
        }
    return false;
}

struct FrameResult {
    double pts = 0;
    int number = -1;
    bool flash = false;
    bool torn = false; // the body belongs to another scene frame than the code row
};

// Flash: nearly all of the body white. Otherwise the body's grey (away from the bar) must be the
// one of the number the code row shows.
void judgeBody(const Luma& l, int x0, int y0, const Reading& r, int width, int height, std::optional<int> rate, FrameResult& out)
{
    // The window's corner in the picture, worked back from where the code row was found, so the
    // probes follow the window if it is not where the options say.
    const int wx = x0 - kRowX, wy = y0 - kRowY;
    // Kept 12 pixels clear of the strip above and of the window's lower edge, where scaling or
    // compression could mix in other content.
    const int top = kStripY + kStripHeight + 12, bottom = height - 12;
    int whites = 0, total = 0;
    std::vector<double> greys;
    const int bar = barX(unsigned(r.number), width);
    // Thirty probes in three rows of ten. For a width of 640 the columns lie at 8, 77, 146 and so
    // on to 632.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 10; ++i) {
            const int px = 8 + i * (width - 16) / 9, py = top + j * (bottom - top) / 2;
            // Probes outside the picture are left out of the total, so a window partly off the
            // movie is judged by what is visible.
            const int v = l.at(wx + px, wy + py);
            if (v < 0)
                continue;
            ++total;
            const double g = r.level(v);
            if (g > 220)
                ++whites;
            // Probes on the moving bar or within 6 pixels of it would not show the body's grey.
            // They still count towards the flash test above.
            if (px < bar - 6 || px > bar + kBarWidth + 6)
                greys.push_back(g);
        }
    // Nine tenths of the probes: with all 30 visible, 27 must be white.
    out.flash = total > 0 && whites * 10 >= total * 9;
    if (rate) {
        // The caller must have set out.number already. A body that flashes when the number says it
        // should not, or the reverse, is torn without looking at the grey. Without a rate nothing
        // is judged torn.
        const bool shouldFlash = flashes(out.number, *rate);
        if (shouldFlash != out.flash)
            out.torn = true;
        else if (!out.flash && !greys.empty()) {
            // The median lets a few disturbed probes, such as a mouse pointer over the window,
            // pass without effect. Both sides are on the scene's 0 to 255 scale, and a difference
            // of up to 12 is put down to compression.
            std::nth_element(greys.begin(), greys.begin() + greys.size() / 2, greys.end());
            out.torn = std::abs(greys[greys.size() / 2] - bodyGrey(unsigned(out.number))) > 12;
        }
    }
}

// ---- sound

struct AudioTrack {
    int index = -1;
    std::string codec;
    int sampleRate = 0, channels = 0;
    std::vector<float> samples; // channels averaged
    // samples holds the decoded sound end to end without its gaps; the anchors carry where each
    // decoded frame belongs in movie time.
    std::vector<std::pair<size_t, double>> anchors; // first sample of each decoded frame, its pts
    double e1k = 0, e440 = 0;
    // Counts on from the last anchor at or before the sample. At 48000 Hz with anchors (0, 0.0)
    // and (1024, 0.100), sample 1504 is at 0.100 + 480/48000 = 0.110 s. A jump in the timestamps
    // thus stays visible in the times of the beeps.
    double timeOf(double sample) const
    {
        if (anchors.empty())
            return 0;
        // The huge second value makes an anchor that starts exactly at this sample compare lower,
        // so the step back below lands on it and not on the one before.
        auto it = std::upper_bound(anchors.begin(), anchors.end(), std::make_pair(size_t(sample), 1e300));
        if (it != anchors.begin())
            --it;
        return it->second + (sample - double(it->first)) / sampleRate;
    }
    double start() const { return anchors.empty() ? 0 : anchors.front().second; }
    double end() const { return timeOf(double(samples.size())); }
};

// Goertzel's method: the power at one frequency without a full transform. It is not divided by the
// length, so values compare only between blocks of the same size.
double goertzelPower(const float* x, size_t n, double hz, int rate)
{
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

void measureTones(AudioTrack& t)
{
    // A tenth of a second holds whole periods of both tones, 100 of 1000 Hz and 44 of 440 Hz, so
    // that neither leaks into the other's measure. A remainder shorter than a block is not
    // measured.
    const size_t block = size_t(t.sampleRate / 10);
    for (size_t i = 0; i + block <= t.samples.size(); i += block) {
        t.e1k += goertzelPower(&t.samples[i], block, 1000, t.sampleRate);
        t.e440 += goertzelPower(&t.samples[i], block, 440, t.sampleRate);
    }
}

struct Beep {
    double onset = 0, length = 0;
    int pieces = 1; // more when the track lost sound inside the beep
};

// The 1 kHz amplitude over a sliding window of one period; an onset is where it first reaches half
// of the beep's own peak, less half a window (the window's centre).
std::vector<Beep> findBeeps(const AudioTrack& t)
{
    std::vector<Beep> beeps;
    const size_t n = t.samples.size();
    // One period of 1 kHz: 48 samples at 48000 Hz. A longer window would blur the onset.
    const int win = std::max(8, t.sampleRate / 1000);
    if (n < size_t(win) * 4)
        return beeps;
    std::vector<float> env(n, 0.0f);
    double sc = 0, ss = 0;
    const double w = 2 * M_PI * 1000.0 / t.sampleRate;
    // Running sums of the sound multiplied by a cosine and a sine: the newest sample is added and
    // the one leaving the window taken off. Using both makes the result independent of the tone's
    // phase, and the factor 2/win turns it into the tone's amplitude.
    for (size_t i = 0; i < n; ++i) {
        sc += t.samples[i] * std::cos(w * double(i));
        ss += t.samples[i] * std::sin(w * double(i));
        if (i >= size_t(win)) {
            const size_t k = i - win;
            sc -= t.samples[k] * std::cos(w * double(k));
            ss -= t.samples[k] * std::sin(w * double(k));
        }
        env[i] = float(2.0 / win * std::sqrt(sc * sc + ss * ss));
    }
    const float peak = *std::max_element(env.begin(), env.end());
    // On a nearly silent track the thresholds, which are relative to the peak, would turn noise
    // into beeps.
    if (peak < 0.01f)
        return beeps;
    const size_t look = size_t(t.sampleRate / 10), quiet = size_t(t.sampleRate / 50);
    for (size_t i = 0; i < n; ++i) {
        // A quarter of the track's peak starts the search; the onset itself is then placed by this
        // beep's own peak within the next 100 ms, so a quieter beep is not dated late.
        if (env[i] < 0.25f * peak)
            continue;
        // Starts one window back, since half of a weak beep's own peak may have been passed before
        // the trigger.
        const size_t from = i > size_t(win) ? i - win : 0;
        float local = 0;
        for (size_t j = i; j < std::min(n, i + look); ++j)
            local = std::max(local, env[j]);
        size_t j = from;
        while (j < n && env[j] < 0.5f * local)
            ++j;
        // Between the samples on either side of half the peak.
        double cross = double(j);
        // With 0.2 and 0.3 on either side and half the peak at 0.25, the crossing lies half a
        // sample after the earlier one.
        if (j > 0 && env[j] > env[j - 1])
            cross = double(j - 1) + (0.5 * local - env[j - 1]) / (env[j] - env[j - 1]);
        // The window looks backwards, so a tone that begins at sample 1000 fills half of a 48
        // sample window, and reaches half its amplitude, at about 1024. Taking off 24 gives 1000
        // again.
        const double onsetSample = cross - win / 2.0;
        // The beep ends where the amplitude has stayed low for 20 ms.
        size_t k = j, lowSince = j;
        // lowSince is the last sample at or above half the peak. A shorter dip does not end the
        // beep.
        for (; k < n; ++k) {
            if (env[k] >= 0.5f * local)
                lowSince = k;
            else if (k - lowSince > quiet)
                break;
        }
        // The length needs no window correction, because the rise and the fall are both delayed by
        // about half a window.
        const Beep b{t.timeOf(onsetSample), double(lowSince - j) / t.sampleRate};
        // A beep cut by lost sound comes back in pieces; beeps are 2 s apart.
        if (!beeps.empty() && b.onset - beeps.back().onset < 0.3) {
            // The onset stays that of the first piece, and the length is stretched to the end of
            // the newest one, including the silence between them.
            beeps.back().length = b.onset + b.length - beeps.back().onset;
            ++beeps.back().pieces;
        } else {
            beeps.push_back(b);
        }
        // Goes on after the quiet stretch, so the rest of this beep is not found a second time.
        i = k;
    }
    return beeps;
}

void addSamples(AudioTrack& t, const AVFrame* f, AVRational tb)
{
    const int ch = f->ch_layout.nb_channels;
    if (ch <= 0 || f->nb_samples <= 0)
        return;
    const auto fmt = AVSampleFormat(f->format);
    // Planar formats keep a plane for each channel; packed ones interleave them, so channel c of
    // sample i is at i * ch + c.
    const bool planar = av_sample_fmt_is_planar(fmt);
    auto sample = [&](int c, int i) -> double {
        const uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
        const int idx = planar ? i : i * ch + c;
        // The planar variants are mapped to their packed names, so one case serves both. Integer
        // samples are scaled to about -1 to 1, and formats not listed count as silence.
        switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[idx];
        case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(base)[idx];
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(base)[idx] / 32768.0;
        case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(base)[idx] / 2147483648.0;
        case AV_SAMPLE_FMT_U8: return (base[idx] - 128) / 128.0;
        default: return 0;
        }
    };
    // The anchor has to go in before the samples, as samples.size() is then the index of this
    // frame's first one. A frame without a timestamp adds no anchor and is timed by counting on
    // from the last; if it is the very first, it is put at 0.
    const int64_t ts = f->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE)
        t.anchors.push_back({t.samples.size(), double(ts) * av_q2d(tb)});
    else if (t.anchors.empty())
        t.anchors.push_back({0, 0.0});
    for (int i = 0; i < f->nb_samples; ++i) {
        double sum = 0;
        for (int c = 0; c < ch; ++c)
            sum += sample(c, i);
        t.samples.push_back(float(sum / ch));
    }
}

// ---- output helpers

std::string joinMs(const std::vector<double>& v, const char* sep)
{
    // Input is in seconds, output in signed whole milliseconds: 0.0123 becomes +12. An empty list
    // gives "-", so that the field in the summary line is not left blank.
    std::string s;
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        snprintf(buf, sizeof buf, "%s%+.0f", i ? sep : "", v[i] * 1000);
        s += buf;
    }
    return s.empty() ? "-" : s;
}
std::string joinS(const std::vector<double>& v)
{
    std::string s;
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        snprintf(buf, sizeof buf, "%s%.3f", i ? " " : "", v[i]);
        s += buf;
    }
    return s.empty() ? "-" : s;
}

// Least-squares slope of y against x.
double slope(const std::vector<std::pair<double, double>>& xy)
{
    // NAN stands for no answer: fewer than two points, or all at the same x. For movie time
    // against scene time, 1.001 means the movie gains a millisecond in each second.
    if (xy.size() < 2)
        return NAN;
    double mx = 0, my = 0;
    for (auto& [x, y] : xy) {
        mx += x;
        my += y;
    }
    mx /= double(xy.size());
    my /= double(xy.size());
    double sxy = 0, sxx = 0;
    for (auto& [x, y] : xy) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
    }
    return sxx > 0 ? sxy / sxx : NAN;
}

void usage()
{
    fprintf(stderr, "usage: bench_fidelity_check MOVIE [--scene-log FILE] [--x X --y Y] [--width W --height H] [--rate R] [--verbose]\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    fidelityargs::Args args(argc, argv, usage);
    // sceneOption takes the option's value from the arguments itself. A lone "-" passes as a movie
    // name, and of several names the last one counts.
    for (std::string a; args.next(a);) {
        if (a == "--scene-log")
            o.sceneLog = args.value();
        else if (args.sceneOption(a, o.x, o.y, o.width, o.height, o.rate))
            continue;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a.size() > 1 && a[0] == '-')
            args.fail();
        else
            o.movie = a;
    }
    if (o.movie.empty())
        args.fail();
    std::vector<std::string> warnings;
    SceneLog log;
    if (!o.sceneLog.empty()) {
        if (!readSceneLog(o.sceneLog, log)) {
            fprintf(stderr, "bench_fidelity_check: cannot read the scene log %s\n", o.sceneLog.c_str());
            return 1;
        }
        // The log's window size replaces the one from the command line, whereas a rate or place
        // given there wins over the log.
        o.width = log.width;
        o.height = log.height;
        if (!o.rate)
            o.rate = log.rate;
        if (!o.x)
            o.x = log.x;
        if (!o.y)
            o.y = log.y;
    }
    // Unset when neither source gives a rate, which turns off the torn test and the tracing of a
    // flash back to its first frame.
    std::optional<int> rate;
    if (o.rate > 0)
        rate = o.rate;

    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, o.movie.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
        fprintf(stderr, "bench_fidelity_check: cannot open %s\n", o.movie.c_str());
        return 1;
    }
    const int videoIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        fprintf(stderr, "bench_fidelity_check: %s has no video track\n", o.movie.c_str());
        return 1;
    }
    // Both maps are keyed by stream index. Just the tracks whose decoder opened are entered, and
    // packets of the others are dropped in the read loop.
    std::map<int, AVCodecContext*> decoders;
    std::map<int, AudioTrack> audio;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        const auto type = st->codecpar->codec_type;
        if (int(i) != videoIndex && type != AVMEDIA_TYPE_AUDIO)
            continue;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            warnings.push_back("no decoder for track " + std::to_string(i));
            continue;
        }
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, st->codecpar);
        // Lets the decoder relate its own timing to the packets' timestamps, as when it trims the
        // encoder's priming samples from the start of a sound track.
        ctx->pkt_timebase = st->time_base;
        if (type == AVMEDIA_TYPE_VIDEO)
            ctx->thread_count = 4;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            warnings.push_back("cannot open the decoder of track " + std::to_string(i));
            avcodec_free_context(&ctx);
            continue;
        }
        decoders[int(i)] = ctx;
        if (type == AVMEDIA_TYPE_AUDIO) {
            AudioTrack& t = audio[int(i)];
            t.index = int(i);
            t.codec = codec->name;
            t.sampleRate = st->codecpar->sample_rate;
            t.channels = st->codecpar->ch_layout.nb_channels;
        }
    }
    const AVStream* vst = fmt->streams[videoIndex];

    std::vector<FrameResult> frames;
    // First guess for the code row: the given place, or a window at 200,200. findRow overwrites
    // it, so later frames start from where the row was last found.
    int rowX = o.x ? *o.x + kRowX : 200 + kRowX, rowY = o.y ? *o.y + kRowY : 200 + kRowY;
    bool rowKnown = false;
    std::vector<uint8_t> grey;
    SwsContext* sws = nullptr;
    double lastDuration = 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    auto onVideo = [&](const AVFrame* f) {
        FrameResult r;
        const int64_t ts = f->best_effort_timestamp;
        // A frame without a timestamp takes the time of the frame before it, or 0 if it is the
        // first.
        r.pts = ts == AV_NOPTS_VALUE ? (frames.empty() ? 0 : frames.back().pts) : double(ts) * av_q2d(vst->time_base);
        if (f->pkt_duration > 0)
            lastDuration = double(f->pkt_duration) * av_q2d(vst->time_base);
        Luma l;
        l.width = f->width;
        l.height = f->height;
        const auto pf = AVPixelFormat(f->format);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pf);
        // Planar 8-bit YUV: the first plane is the luma as it is; anything else is converted.
        if (desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && (desc->flags & AV_PIX_FMT_FLAG_PLANAR)
            && desc->comp[0].depth == 8 && desc->comp[0].plane == 0) {
            // No copy: the plane belongs to the frame, which drain releases after this call, so l
            // must not outlive it.
            l.data = f->data[0];
            l.stride = f->linesize[0];
        } else {
            // The context is reused until the size or pixel format changes. Point sampling is
            // enough because the size stays the same.
            sws = sws_getCachedContext(sws, f->width, f->height, pf, f->width, f->height, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
            grey.resize(size_t(f->width) * f->height);
            uint8_t* dst[1] = {grey.data()};
            int dstStride[1] = {f->width};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
            l.data = grey.data();
            l.stride = f->width;
        }
        Reading rd = readRow(l, rowX, rowY);
        // The full search is costly, so it runs only when the row does not read at the remembered
        // place.
        if (rd.number < 0 && findRow(l, rowX, rowY)) {
            if (rowKnown || (o.x && (rowX != *o.x + kRowX || rowY != *o.y + kRowY)))
                if (o.verbose)
                    fprintf(stderr, "code row found at %d,%d (movie time %.3f)\n", rowX - kRowX, rowY - kRowY, r.pts);
            rd = readRow(l, rowX, rowY);
        }
        if (rd.number >= 0) {
            rowKnown = true;
            // Set before judgeBody, which compares the body with r.number.
            r.number = rd.number;
            judgeBody(l, rowX, rowY, rd, o.width, o.height, rate, r);
        }
        if (o.verbose)
            fprintf(stderr, "movie frame at %.4f shows scene frame %d\n", r.pts, r.number);
        frames.push_back(r);
    };
    auto drain = [&](int index) {
        AVCodecContext* ctx = decoders[index];
        // One packet may give no frame or several, so frames are taken until the decoder has none
        // ready. This also makes room for the next packet.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (index == videoIndex)
                onVideo(frame);
            else
                addSamples(audio[index], frame, fmt->streams[index]->time_base);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        auto it = decoders.find(pkt->stream_index);
        if (it != decoders.end()) {
            avcodec_send_packet(it->second, pkt);
            drain(pkt->stream_index);
        }
        av_packet_unref(pkt);
    }
    for (auto& [index, ctx] : decoders) {
        // A null packet tells the decoder that the input has ended and makes it hand out the
        // frames it still holds back; without it the end of the movie would be missing.
        avcodec_send_packet(ctx, nullptr);
        drain(index);
    }
    // Decoders with frame threads may hand frames back out of order: sort by time.
    std::stable_sort(frames.begin(), frames.end(), [](const FrameResult& a, const FrameResult& b) { return a.pts < b.pts; });

    // ---- the picture
    const double formatLength = fmt->duration > 0 ? double(fmt->duration) / AV_TIME_BASE : NAN;
    const double videoStart = frames.empty() ? 0 : frames.front().pts;
    if (lastDuration <= 0 && vst->avg_frame_rate.num > 0)
        lastDuration = 1 / av_q2d(vst->avg_frame_rate);
    // The last frame is shown for its duration too, so that is added to its start time.
    const double videoEnd = frames.empty() ? 0 : frames.back().pts + lastDuration;
    int unreadable = 0, torn = 0, backwards = 0;
    std::vector<double> unreadableAt, tornAt;
    std::map<int, double> firstSeen; // scene frame -> movie time it first appears
    int prev = -1;
    int64_t firstNumber = -1, lastNumber = -1;
    int longestHold = 0, holdRun = 0;
    double longestHoldSeconds = 0, holdStart = 0, longestHoldAt = 0;
    int longestHoldNumber = -1;
    std::map<int, int> holdHistogram;
    int largestGap = 0, missingTotal = 0;
    double largestGapAt = 0;
    int largestGapAfter = -1;
    std::vector<double> flashCues;
    std::vector<int> flashCueNumbers;
    bool inFlash = false;
    int longestInnerHold = 0;
    double longestInnerHoldSeconds = 0;
    int firstRunNumber = -1;
    // Closes the run of prev, so it must be called before prev, holdRun and holdStart move on to
    // the next number. The initial call, with no run yet, does nothing.
    auto endRun = [&](double nextPts) {
        if (holdRun <= 0)
            return;
        ++holdHistogram[holdRun];
        // The movie's first scene frame may be held by the recorder's start: told apart.
        if (prev != firstRunNumber && holdRun > longestInnerHold) {
            longestInnerHold = holdRun;
            longestInnerHoldSeconds = nextPts - holdStart;
        }
        if (holdRun > longestHold) {
            // The longest hold is the one with the most movie frames, and the seconds are those of
            // that run. In a movie with uneven frame times another run may last longer.
            longestHold = holdRun;
            longestHoldSeconds = nextPts - holdStart;
            longestHoldAt = holdStart;
            longestHoldNumber = prev;
        }
    };
    for (const FrameResult& f : frames) {
        if (f.number < 0) {
            ++unreadable;
            // Skipped without ending the run: a hold goes on across an unreadable frame, which
            // adds to its seconds but not to its frame count.
            unreadableAt.push_back(f.pts);
            continue;
        }
        if (f.torn) {
            ++torn;
            tornAt.push_back(f.pts);
        }
        if (firstRunNumber < 0)
            firstRunNumber = f.number;
        // A flash already on in the movie's first frame began before it: no cue.
        if (f.flash && !inFlash && f.pts > videoStart) {
            flashCues.push_back(f.pts);
            flashCueNumbers.push_back(f.number);
        }
        // Updated for repeated frames as well, ahead of the test below, so a held flash gives a
        // single cue.
        inFlash = f.flash;
        if (f.number == prev) {
            ++holdRun;
            continue;
        }
        endRun(f.pts);
        if (prev >= 0) {
            if (f.number < prev)
                ++backwards;
            else if (f.number > prev + 1) {
                // From scene frame 10 to 14 the gap is 3: 11, 12 and 13 are missing.
                const int gap = f.number - prev - 1;
                missingTotal += gap;
                if (gap > largestGap) {
                    largestGap = gap;
                    largestGapAt = f.pts;
                    largestGapAfter = prev;
                }
            }
        }
        // A number that comes back after a step backwards keeps its first time.
        if (!firstSeen.count(f.number))
            firstSeen[f.number] = f.pts;
        if (firstNumber < 0)
            firstNumber = f.number;
        // The highest number seen, which need not be that of the last frame if the movie stepped
        // back.
        lastNumber = std::max<int64_t>(lastNumber, f.number);
        prev = f.number;
        holdRun = 1;
        holdStart = f.pts;
    }
    // The last run has no following frame to end it, so the end of the picture does.
    endRun(videoEnd);
    // Kept per 10 s of movie, so that a bad start can be told from losses all along.
    std::vector<std::string> keptByWindow;
    {
        std::map<int, std::set<int>> seen;
        // A frame 23.4 s after the start goes into window 2. The sets count a held scene frame
        // once.
        for (const FrameResult& f : frames)
            if (f.number >= 0)
                seen[int((f.pts - videoStart) / 10)].insert(f.number);
        for (auto& [w, numbers] : seen) {
            // The range runs from the lowest to the highest number kept in the window, so 570
            // distinct numbers out of 600 to 1199 give 95 %. Frames lost between two windows count
            // in neither.
            int64_t drawn = *numbers.rbegin() - *numbers.begin() + 1;
            if (log.present) {
                drawn = 0;
                for (auto it = log.frames.lower_bound(*numbers.begin()); it != log.frames.end() && it->first <= *numbers.rbegin(); ++it)
                    ++drawn;
            }
            char buf[32];
            snprintf(buf, sizeof buf, "%.0f", drawn > 0 ? 100.0 * double(numbers.size()) / double(drawn) : 0.0);
            keptByWindow.push_back(buf);
        }
    }
    const int distinct = int(firstSeen.size());
    const int64_t span = firstNumber >= 0 ? lastNumber - firstNumber + 1 : 0;
    // Frames the scene really drew in that span (it skips a frame whose successor is already due).
    int64_t shown = span;
    if (log.present && span > 0) {
        shown = 0;
        for (auto it = log.frames.lower_bound(firstNumber); it != log.frames.end() && it->first <= lastNumber; ++it)
            ++shown;
    }

    // ---- the sound
    int beepTrack = -1, toneTrack = -1;
    for (auto& [index, t] : audio) {
        measureTones(t);
        // The small constant avoids dividing 0 by 0 on a silent track. Being above one half means
        // the track carries more 1 kHz than 440 Hz.
        const double share = t.e1k / (t.e1k + t.e440 + 1e-30);
        if (t.e1k > 1e-6 && share > 0.5 && (beepTrack < 0 || t.e1k > audio[beepTrack].e1k))
            beepTrack = index;
    }
    // Runs after the beep track is settled, so that track cannot be picked for the tone as well.
    for (auto& [index, t] : audio)
        if (index != beepTrack && t.e440 > 1e-6 && (toneTrack < 0 || t.e440 > audio[toneTrack].e440))
            toneTrack = index;
    std::vector<Beep> beeps;
    if (beepTrack >= 0) {
        beeps = findBeeps(audio[beepTrack]);
        // A beep sounding at the track's first sample began before it: no cue.
        const double trackStart = audio[beepTrack].start();
        beeps.erase(std::remove_if(beeps.begin(), beeps.end(), [&](const Beep& b) { return b.onset < trackStart + 0.005; }), beeps.end());
    } else
        warnings.push_back("no sound track with the 1 kHz beeps");
    if (toneTrack < 0)
        warnings.push_back("no sound track with the 440 Hz tone");
    for (const Beep& b : beeps)
        if (b.length < 0.06 || b.length > 0.14 || b.pieces > 1) {
            char buf[128];
            snprintf(buf, sizeof buf, "beep at %.3f s lasts %.0f ms in %d piece%s (0.1 s played)", b.onset, b.length * 1000, b.pieces,
                     b.pieces > 1 ? "s" : "");
            warnings.push_back(buf);
        }

    // ---- with the scene log: when the kept frames were drawn, and which beep in the movie is which
    double firstDrawn = NAN, videoDelayFirst = NAN, videoDelayLast = NAN, videoSlope = NAN, audioSlope = NAN;
    double audioDelayFirst = NAN, audioDelayLast = NAN;
    std::map<int64_t, int> movieBeepOf; // a scene beep's onset frame: its beep in the movie
    if (log.present && firstNumber >= 0) {
        auto it = log.frames.find(firstNumber);
        if (it != log.frames.end())
            firstDrawn = it->second.drawn;
        // Movie time against draw time of each scene frame's first appearance: the delay from drawing
        // to the movie (its least over the first and last 5 s) and the rate of the movie's clock.
        std::vector<std::pair<double, double>> xy;
        // The least delay is used because a scene frame may turn up late in the movie when the
        // recorder missed its first chance, which would distort an average.
        double firstWindowMin = 1e9, lastWindowMin = 1e9;
        double t0 = NAN, t1 = NAN;
        for (auto& [n, t] : firstSeen) {
            auto f = log.frames.find(n);
            if (f == log.frames.end())
                continue;
            xy.push_back({f->second.drawn, t});
            // firstSeen is ordered by scene frame number, so the first and last matches give the
            // ends of the drawing times. If these are less than 5 s apart, both windows cover all
            // the frames.
            if (std::isnan(t0))
                t0 = f->second.drawn;
            t1 = f->second.drawn;
        }
        for (auto& [d, t] : xy) {
            if (d < t0 + 5)
                firstWindowMin = std::min(firstWindowMin, t - d);
            if (d > t1 - 5)
                lastWindowMin = std::min(lastWindowMin, t - d);
        }
        videoSlope = slope(xy);
        // Without a match the delays stay NAN, and the 1e9 starting values do not reach the
        // output.
        if (!xy.empty()) {
            videoDelayFirst = firstWindowMin;
            videoDelayLast = lastWindowMin;
        }
        // Scene beeps in order, each looked for where the ones before say: where the last was found,
        // moved on by the rate at which the sound's delay has been changing (a track that loses sound
        // falls behind steadily, and may lose whole beeps).
        double delay = videoDelayFirst, delayRate = 0, lastAt = NAN;
        std::vector<bool> taken(beeps.size(), false);
        std::vector<std::pair<double, double>> axy;
        for (const SceneBeep& sb : log.beeps) {
            // With a last delay of 0.050 s, a rate of 0.01 and a beep played 2 s later, the delay
            // expected is 0.070 s. The first beep is looked for at the picture's delay. If that is
            // NAN, the comparisons below are false and nothing is matched.
            const double predicted = sb.firstSample + delay + (std::isnan(lastAt) ? 0 : delayRate * (sb.firstSample - lastAt));
            int best = -1;
            for (size_t b = 0; b < beeps.size(); ++b) {
                const double d = std::abs(beeps[b].onset - predicted);
                // Nearest beep not yet taken, and less than half a period away, so a lost beep is
                // not replaced by its neighbour.
                if (!taken[b] && d < kFlashPeriod / 2 && (best < 0 || d < std::abs(beeps[size_t(best)].onset - predicted)))
                    best = int(b);
            }
            if (best < 0)
                continue;
            taken[size_t(best)] = true;
            movieBeepOf[sb.onsetFrame] = best;
            const double newDelay = beeps[size_t(best)].onset - sb.firstSample;
            // A delay that grows from 0.050 to 0.070 s over 2 s gives 0.01. The limit of 0.3
            // either way stops one wrong match from throwing the next prediction far off.
            if (!std::isnan(lastAt) && sb.firstSample > lastAt)
                delayRate = std::clamp((newDelay - delay) / (sb.firstSample - lastAt), -0.3, 0.3);
            delay = newDelay;
            lastAt = sb.firstSample;
            axy.push_back({sb.firstSample, beeps[size_t(best)].onset});
        }
        audioSlope = slope(axy);
        if (!axy.empty()) {
            audioDelayFirst = axy.front().second - axy.front().first;
            audioDelayLast = axy.back().second - axy.back().first;
        }
    }

    // Each flash cue with its beep: the one the scene played with it, or else the nearest.
    std::vector<double> offsets, offsetFlash;
    std::vector<bool> beepUsed(beeps.size(), false);
    for (size_t c = 0; c < flashCues.size(); ++c) {
        const int n = flashCueNumbers[c];
        // Traces the flash back to its first scene frame, even if that one is not in the movie. If
        // the rate is 60 and the period 120 frames, 183 gives 183 - (123 % 120) = 180. Without a
        // rate the cue's own number stands.
        const int64_t onset = rate ? n - (n - *rate) % flashPeriodFrames(*rate) : n;
        char buf[160];
        if (onset != n) {
            snprintf(buf, sizeof buf, "flash at %.3f s begins with scene frame %d, not its first (%lld)", flashCues[c], n, (long long)onset);
            warnings.push_back(buf);
        }
        int best = -1;
        // With a log the pairing goes by the flash's onset frame, which holds even when sound and
        // picture have drifted far apart. Without one the nearest unused beep within half a period
        // is taken.
        if (log.present) {
            if (log.missed.count(onset)) {
                snprintf(buf, sizeof buf, "flash at %.3f s: the scene was too late to play its beep", flashCues[c]);
                warnings.push_back(buf);
                continue;
            }
            if (auto it = movieBeepOf.find(onset); it != movieBeepOf.end())
                best = it->second;
        } else {
            for (size_t b = 0; b < beeps.size(); ++b) {
                const double d = std::abs(beeps[b].onset - flashCues[c]);
                if (!beepUsed[b] && d < kFlashPeriod / 2 && (best < 0 || d < std::abs(beeps[size_t(best)].onset - flashCues[c])))
                    best = int(b);
            }
        }
        if (best < 0) {
            snprintf(buf, sizeof buf, "flash at %.3f s has no beep", flashCues[c]);
            warnings.push_back(buf);
            continue;
        }
        // Marked so that no later flash takes it in the search by distance, and so that the beeps
        // left over can be reported below.
        beepUsed[size_t(best)] = true;
        offsets.push_back(beeps[size_t(best)].onset - flashCues[c]);
        offsetFlash.push_back(flashCues[c]);
    }
    for (size_t b = 0; b < beeps.size(); ++b)
        if (!beepUsed[b]) {
            char buf[96];
            snprintf(buf, sizeof buf, "beep at %.3f s has no flash", beeps[b].onset);
            warnings.push_back(buf);
        }
    double offMin = NAN, offMax = NAN, spread = NAN, drift = NAN;
    if (!offsets.empty()) {
        offMin = *std::min_element(offsets.begin(), offsets.end());
        offMax = *std::max_element(offsets.begin(), offsets.end());
        spread = offMax - offMin;
        // Offsets are in movie order. For +10, +25 and +18 ms the spread is 15 and the drift +8; a
        // positive drift means the sound falls further behind the picture.
        drift = offsets.back() - offsets.front();
    }
    if (unreadable > 0) {
        char buf[128];
        snprintf(buf, sizeof buf, "%d movie frames without a readable code (first at %.3f s)", unreadable, unreadableAt.front());
        warnings.push_back(buf);
    }
    if (backwards > 0)
        warnings.push_back(std::to_string(backwards) + " times the movie goes back to an earlier scene frame");
    if (torn > 0) {
        char buf[160];
        snprintf(buf, sizeof buf, "%d movie frames show the code row and the body of different scene frames (first at %.3f s)", torn,
                 tornAt.front());
        warnings.push_back(buf);
    }

    // ---- print
    printf("movie: %s\n", o.movie.c_str());
    printf("  length %.3f s; video %d frames from %.3f to %.3f s (%.3f s)", formatLength, int(frames.size()), videoStart, videoEnd,
           videoEnd - videoStart);
    if (vst->avg_frame_rate.num > 0)
        printf(", %.2f frames a second on average", av_q2d(vst->avg_frame_rate));
    printf("\n");
    for (auto& [index, t] : audio)
        printf("  sound track %d: %s %d Hz %d ch, %.3f .. %.3f s: %s\n", index, t.codec.c_str(), t.sampleRate, t.channels, t.start(), t.end(),
               index == beepTrack ? "the computer's sound (1 kHz beeps)" : index == toneTrack ? "the microphone (440 Hz tone)" : "neither tone");
    printf("scene frames: %d distinct of %lld shown (scene frames %lld .. %lld): %.1f %% kept\n", distinct, (long long)shown,
           (long long)firstNumber, (long long)lastNumber, shown > 0 ? 100.0 * distinct / double(shown) : 0.0);
    printf("  longest hold: %d movie frames, %.3f s (scene frame %d at %.3f s)\n", longestHold, longestHoldSeconds, longestHoldNumber,
           longestHoldAt);
    printf("  longest hold after the movie's first scene frame: %d movie frames, %.3f s\n", longestInnerHold, longestInnerHoldSeconds);
    printf("  holds (movie frames per scene frame: how often):");
    for (auto& [len, count] : holdHistogram)
        printf(" %d:%d", len, count);
    printf("\n  missing scene frames: %d; largest gap %d (after scene frame %d, at %.3f s)\n", missingTotal, largestGap, largestGapAfter,
           largestGapAt);
    printf("  kept %% in each 10 s of the movie:");
    for (const std::string& k : keptByWindow)
        printf(" %s", k.c_str());
    printf("\n  unreadable movie frames: %d; torn (code row and body differ): %d\n", unreadable, torn);
    printf("flash cues in the picture (s): %s\n", joinS(flashCues).c_str());
    std::vector<double> beepOnsets;
    for (const Beep& b : beeps)
        beepOnsets.push_back(b.onset);
    printf("beep onsets in the computer's sound (s): %s\n", joinS(beepOnsets).c_str());
    printf("beep minus flash (ms): %s\n", joinMs(offsets, " ").c_str());
    if (!offsets.empty())
        printf("  first %+.0f ms (flash at %.3f s), min %+.0f ms, max %+.0f ms, spread %.0f ms, last minus first %+.0f ms over %.1f s\n",
               offsets.front() * 1000, offsetFlash.front(), offMin * 1000, offMax * 1000, spread * 1000, drift * 1000,
               offsetFlash.back() - offsetFlash.front());

    if (log.present && firstNumber >= 0) {
        printf("with the scene log: first kept scene frame %lld drawn at %.6f s (CLOCK_MONOTONIC), shown at movie time %.3f s\n",
               (long long)firstNumber, firstDrawn, firstSeen.empty() ? NAN : firstSeen.begin()->second);
        // The movie's time 0 is no point on the scene's clock: what counts is how these change.
        printf("  picture: movie time minus draw time (least in a 5 s window) %+.0f ms from the first 5 s to the last; "
               "movie seconds per scene second %.5f\n",
               (videoDelayLast - videoDelayFirst) * 1000, videoSlope);
        printf("  sound: beep onset minus its play time %+.0f ms from the first beep to the last; movie seconds per scene second %.5f\n",
               (audioDelayLast - audioDelayFirst) * 1000, audioSlope);
        // Each delay contains the same unknown distance between the movie's time 0 and the scene's
        // clock. It cancels in the difference, so these figures can be read as they stand.
        printf("  sound minus picture from these: %+.0f ms at the start, %+.0f ms at the end\n",
               (audioDelayFirst - videoDelayFirst) * 1000, (audioDelayLast - videoDelayLast) * 1000);
        if (!log.skipped.empty())
            printf("  the scene skipped %d frames it was late for\n", int(log.skipped.size()));
        if (log.missedBeeps > 0)
            printf("  the scene left out %d beeps it was too late to place\n", log.missedBeeps);
    }
    printf("warnings: %s\n", warnings.empty() ? "none" : "");
    for (const std::string& w : warnings)
        printf("  %s\n", w.c_str());
    // One line of key=value fields for scripts. The offsets are joined by commas so that they stay
    // one field, and figures that could not be measured print as nan.
    printf("SUMMARY length_s=%.3f video_s=%.3f movie_frames=%d distinct=%d shown=%lld first=%lld last=%lld kept_pct=%.1f "
           "longest_hold_frames=%d longest_hold_s=%.3f inner_hold_frames=%d inner_hold_s=%.3f missing=%d largest_gap=%d unreadable=%d torn=%d flashes=%d beeps=%d "
           "offsets_ms=%s offset_first_ms=%.0f offset_min_ms=%.0f offset_max_ms=%.0f spread_ms=%.0f drift_ms=%.0f first_drawn_s=%.6f "
           "video_delay_first_s=%.3f video_delay_last_s=%.3f video_clock=%.5f audio_delay_first_s=%.3f audio_delay_last_s=%.3f "
           "audio_clock=%.5f av_first_ms=%.0f av_last_ms=%.0f warnings=%d\n",
           formatLength, videoEnd - videoStart, int(frames.size()), distinct, (long long)shown, (long long)firstNumber,
           (long long)lastNumber, shown > 0 ? 100.0 * distinct / double(shown) : 0.0, longestHold, longestHoldSeconds, longestInnerHold, longestInnerHoldSeconds, missingTotal,
           largestGap, unreadable, torn, int(flashCues.size()), int(beeps.size()), joinMs(offsets, ",").c_str(), offsets.empty() ? NAN : offsets.front() * 1000, offMin * 1000,
           offMax * 1000, spread * 1000, drift * 1000, firstDrawn, videoDelayFirst, videoDelayLast, videoSlope, audioDelayFirst,
           audioDelayLast, audioSlope, (audioDelayFirst - videoDelayFirst) * 1000, (audioDelayLast - videoDelayLast) * 1000,
           int(warnings.size()));

    av_frame_free(&frame);
    av_packet_free(&pkt);
    // Frees the decoders that were opened; those that failed to open were freed on the spot and
    // never entered in the map. The conversion context may still be null here, which
    // sws_freeContext accepts.
    for (auto& [index, ctx] : decoders)
        avcodec_free_context(&ctx);
    sws_freeContext(sws);
    avformat_close_input(&fmt);
    return 0;
}
