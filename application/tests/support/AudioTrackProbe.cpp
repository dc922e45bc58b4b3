#include "support/AudioTrackProbe.h"

#include "support/MovieTestSupport.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace testsupport {
std::vector<float> decodeAudioTrack(const QString& path, int index, int rate)
{
    const movietest::ProcessResult r = movietest::run(
        QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-map"),
                                   QStringLiteral("0:a:%1").arg(index), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
                                   QString::number(rate), QStringLiteral("-f"), QStringLiteral("f32le"), QStringLiteral("-")});
    if (r.exitCode != 0)
        return {};
    std::vector<float> samples(size_t(r.out.size()) / 4);
    std::memcpy(samples.data(), r.out.constData(), samples.size() * 4);
    return samples;
}

double toneLevel(const std::vector<float>& samples, int rate, double frequency)
{
    if (samples.empty())
        return 0;
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s = x + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}
} // namespace testsupport
