#include "SystemSound.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace {
constexpr int kRate = 48000;

void putLE(QByteArray& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// A decaying tone: short and soft for "Pop", longer and brighter for the others.
QByteArray wavFor(const QString& name)
{
    const bool pop = name != QLatin1String("Glass");
    const double seconds = pop ? 0.04 : 0.35, frequency = pop ? 600 : 1760, decay = pop ? 80 : 9;
    const int frames = int(kRate * seconds);
    QByteArray pcm;
    pcm.reserve(frames * 2);
    for (int f = 0; f < frames; ++f) {
        const double t = double(f) / kRate;
        const double s = 0.4 * std::exp(-decay * t) * std::sin(2 * std::numbers::pi * frequency * t);
        putLE(pcm, uint16_t(int16_t(s * 32767)), 2);
    }
    QByteArray wav("RIFF");
    putLE(wav, uint32_t(36 + pcm.size()), 4);
    wav.append("WAVEfmt ");
    putLE(wav, 16, 4);
    putLE(wav, 1, 2); // PCM
    putLE(wav, 1, 2); // mono
    putLE(wav, kRate, 4);
    putLE(wav, kRate * 2, 4);
    putLE(wav, 2, 2);
    putLE(wav, 16, 2);
    wav.append("data");
    putLE(wav, uint32_t(pcm.size()), 4);
    return wav + pcm;
}
} // namespace

QString SystemSound::fileFor(const QString& name)
{
    static QMutex lock;
    QMutexLocker guard(&lock);
    const QString key = name == QLatin1String("Glass") ? name : QStringLiteral("Pop");
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QString path = folder + QStringLiteral("/glimtra-sound-") + key + QStringLiteral(".wav");
    if (QFile::exists(path))
        return path;
    QFile file(path + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly) || file.write(wavFor(key)) < 0)
        return QString();
    file.close();
    QFile::remove(path);
    return file.rename(path) ? path : QString();
}

bool SystemSound::play(const QString& name)
{
    const QString path = fileFor(name);
    if (path.isEmpty())
        return false;
    return QProcess::startDetached(QStringLiteral("paplay"), {path});
}
