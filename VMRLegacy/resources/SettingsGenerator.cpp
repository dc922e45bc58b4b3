// Makes the library's settings files at build time: the settings component of the kind asked for
// is configured with the given parameters, its settings container is archived as a SavedSettings
// and written to "<out>/<name>.video-settings" or "<out>/<name>.audio-settings".
//
//   settings_generator --out DIR --video NAME --codec avc1 --quality 768 --frame-rate 30
//                      [--key-frames N] [--data-rate BYTES_PER_SECOND]
//   settings_generator --out DIR --audio NAME --format "aac " --rate 44100 --channels 2
//                      [--bit-rate BITS_PER_SECOND] [--bits N] [--float]

#include "AudioCompressionComponent.h"
#include "AudioFormatServices.h"
#include "KeyedArchiver.h"
#include "SavedSettings.h"
#include "VideoCompressionComponent.h"
#include "VideoSettings_Leopard.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>

#include <cstdio>

namespace {

// Returns the exit status, so that main can report and leave in one statement.
int fail(const QString& message)
{
    std::fprintf(stderr, "settings_generator: %s\n", qPrintable(message));
    return 1;
}

// Packs four characters with the first in the highest byte: "avc1" becomes 0x61766331. Any other
// length gives 0, so the trailing space of "aac " is needed. The uint8_t casts keep characters
// above 0x7F from being sign-extended into the higher bytes.
OSType code(const QString& text)
{
    const QByteArray b = text.toLatin1();
    if (b.size() != 4)
        return 0;
    return (OSType(uint8_t(b[0])) << 24) | (OSType(uint8_t(b[1])) << 16) | (OSType(uint8_t(b[2])) << 8) | OSType(uint8_t(b[3]));
}

// Ownership of the opened component passes to the caller; a nonzero status from the registry gives
// null.
template <typename T>
std::unique_ptr<T> open(OSType subType)
{
    std::unique_ptr<ComponentInstance> instance;
    if (ComponentRegistry::openDefault(kStandardCompressionType, subType, &instance) != 0)
        return nullptr;
    return std::unique_ptr<T>(dynamic_cast<T*>(instance.release()));
}

} // namespace

// Works in three stages: the arguments are gathered into a table, one component is configured from
// it and gives up its settings, and these are archived and written. Each failure reported on the
// way ends the program with status 1 before the output file is replaced.
int main(int argc, char** argv)
{
    // Inserting an existing key replaces its value, so of a repeated option the last one counts.
    QHash<QString, QString> args;
    for (int i = 1; i < argc; ++i) {
        const QString key = QString::fromLocal8Bit(argv[i]);
        if (!key.startsWith(QLatin1String("--")))
            return fail(QStringLiteral("unexpected argument %1").arg(key));
        // The one option without a value; later only its presence is tested. Every other option
        // takes the next argument as it is, even if that begins with "--".
        if (key == QLatin1String("--float"))
            args.insert(key, QStringLiteral("1"));
        else if (i + 1 < argc)
            args.insert(key, QString::fromLocal8Bit(argv[++i]));
        else
            return fail(QStringLiteral("%1 needs a value").arg(key));
    }
    const QString out = args.value(QStringLiteral("--out"));
    // If both kinds are given, video wins and the audio name is ignored.
    const bool video = args.contains(QStringLiteral("--video"));
    const QString name = args.value(video ? QStringLiteral("--video") : QStringLiteral("--audio"));
    if (out.isEmpty() || name.isEmpty())
        return fail(QStringLiteral("usage: --out DIR (--video NAME | --audio NAME) parameters..."));

    AtomContainer settings;
    // Has to come before open(), which looks for the component in the registry.
    StandardCompression::registerComponents();
    if (video) {
        auto component = open<VideoCompressionComponent>(kStandardCompressionSubTypeImage);
        if (!component)
            return fail(QStringLiteral("no video settings component"));
        // Each settings structure is read, changed in part and set again, so the fields without an
        // option keep the component's own values.
        SCSpatialSettings spatial = component->spatialSettings();
        spatial.codecType = code(args.value(QStringLiteral("--codec"), QStringLiteral("avc1")));
        spatial.spatialQuality = args.value(QStringLiteral("--quality"), QStringLiteral("512")).toInt();
        if (component->setSpatialSettings(spatial) != 0)
            return fail(QStringLiteral("this machine cannot compress with %1").arg(args.value(QStringLiteral("--codec"))));
        SCTemporalSettings temporal = component->temporalSettings();
        // The one quality option serves both the spatial and the temporal setting.
        temporal.temporalQuality = spatial.spatialQuality;
        temporal.frameRate = VideoSettings_Leopard::fixedFromFrameRate(args.value(QStringLiteral("--frame-rate"), QStringLiteral("0")).toDouble());
        temporal.keyFrameRate = args.value(QStringLiteral("--key-frames"), QStringLiteral("0")).toInt();
        component->setTemporalSettings(temporal);
        SCDataRateSettings rate = component->dataRateSettings();
        rate.dataRate = args.value(QStringLiteral("--data-rate"), QStringLiteral("0")).toInt();
        component->setDataRateSettings(rate);
        component->getSettingsAsAtomContainer(&settings);
    } else {
        auto component = open<AudioCompressionComponent>(kStandardCompressionSubTypeAudio);
        if (!component)
            return fail(QStringLiteral("no audio settings component"));
        AudioStreamBasicDescription asbd;
        asbd.mFormatID = code(args.value(QStringLiteral("--format"), QStringLiteral("aac ")));
        asbd.mSampleRate = args.value(QStringLiteral("--rate"), QStringLiteral("44100")).toDouble();
        asbd.mChannelsPerFrame = args.value(QStringLiteral("--channels"), QStringLiteral("2")).toUInt();
        asbd.mBitsPerChannel = args.value(QStringLiteral("--bits"), QStringLiteral("0")).toUInt();
        // Without the option the flags stay as the description's default left them.
        if (args.contains(QStringLiteral("--float")))
            asbd.mFormatFlags = kAudioFormatFlagIsFloat;
        if (component->setOutputStreamDescription(asbd) != 0)
            return fail(QStringLiteral("the audio settings component refuses this format"));
        component->setBitRate(args.value(QStringLiteral("--bit-rate"), QStringLiteral("0")).toUInt());
        // Taken last, so that the container reflects the format and the bit rate just set.
        component->getSettingsAsAtomContainer(&settings);
    }

    auto record = SavedSettings::create();
    record->setAtomContainer(settings);
    const QByteArray archive = KeyedArchiver::archivedDataWithRootObject(record);
    // Also makes missing parent directories, and succeeds when the directory already exists.
    if (!QDir().mkpath(out))
        return fail(QStringLiteral("cannot make %1").arg(out));
    // With "--out build --video Small" this is build/Small.video-settings. The arg() call with
    // several strings replaces them in one pass, so a "%2" within the directory name stays as it
    // is.
    const QString path = QStringLiteral("%1/%2.%3-settings").arg(out, name, video ? QStringLiteral("video") : QStringLiteral("audio"));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves an earlier settings file intact. The tests run left to right, and commit is reached
    // only after a full write.
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size() || !file.commit())
        return fail(QStringLiteral("cannot write %1").arg(path));
    return 0;
}
