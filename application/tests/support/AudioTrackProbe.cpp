#include "support/AudioTrackProbe.h"

#include "support/MovieTestSupport.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace testsupport {
std::vector<float> decodeAudioTrack(const QString& path, int index, int rate, int channel)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
                     QStringLiteral("0:a:%1").arg(index)};
    if (channel >= 0)
        args << QStringLiteral("-af") << QStringLiteral("pan=mono|c0=c%1").arg(channel);
    else
        args << QStringLiteral("-ac") << QStringLiteral("1");
    args << QStringLiteral("-ar") << QString::number(rate) << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-");
    const movietest::ProcessResult r = movietest::run(QStringLiteral("ffmpeg"), args);
    if (r.exitCode != 0)
        return {};
    std::vector<float> samples(size_t(r.out.size()) / 4);
    std::memcpy(samples.data(), r.out.constData(), samples.size() * 4);
    return samples;
}

namespace {
double goertzel(const float* samples, size_t count, double w)
{
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = samples[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}
} // namespace

double toneLevel(const std::vector<float>& samples, int rate, double frequency)
{
    if (samples.empty())
        return 0;
    // Measured over tenths of a second and averaged: a filter as long as the whole part would be
    // a fraction of a hertz wide, and the small speed changes of drift correction move a tone by
    // more than that.
    const size_t window = std::min(samples.size(), size_t(std::max(rate / 10, 1)));
    const double w = 2 * std::numbers::pi * frequency / rate;
    double sum = 0;
    size_t windows = 0;
    for (size_t at = 0; at + window <= samples.size(); at += window, ++windows)
        sum += goertzel(samples.data() + at, window, w);
    return sum / double(windows);
}
} // namespace testsupport
