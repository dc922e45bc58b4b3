// Damaged settings files: loading ends in the documented exception or a record whose atoms and
// settings can be read; none of them ends the process.
#include "AudioSettings_Leopard.h"
#include "PropertyList.h"
#include "SavedSettings.h"
#include "VMRException.h"
#include "VideoSettings_Leopard.h"

#include "Mutator.h"
#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const uint64_t kSeed = testsupport::mutationSeed(47);

QByteArray libraryFile(const QString& name)
{
    QFile f(SavedSettings::libraryResourcePath() + "/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Where a binary property list keeps its offset table: from the trailer's last field to the trailer.
std::pair<qsizetype, qsizetype> offsetTable(const QByteArray& plist)
{
    const auto* t = reinterpret_cast<const uint8_t*>(plist.constData() + plist.size() - 32);
    qsizetype at = 0;
    for (int i = 24; i < 32; ++i)
        at = (at << 8) | t[i];
    return {at, plist.size() - 32};
}

// Loads the bytes as the settings file "Damaged" and uses the record as a settings object
// would. Answers whether a record came back.
bool loadAndUse(const QTemporaryDir& dir, const QByteArray& bytes, bool video)
{
    const QString path = dir.filePath(video ? "Damaged.video-settings" : "Damaged.audio-settings");
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    SavedSettings::Ptr record;
    try {
        record = SavedSettings::loadFromBundle(dir.path(), "Damaged", video);
    } catch (const VMRException& e) {
        EXPECT_FALSE(e.reason().isEmpty());
        return false;
    }
    if (!record)
        return false;
    (void)record->codec();
    (void)record->description();
    try {
        (void)record->atomContainer();
        if (video) {
            VideoSettings_Leopard settings;
            settings.loadSettings(record.get());
            (void)settings.settingsDescription();
        } else {
            AudioSettings_Leopard settings;
            settings.loadSettings(record.get());
            (void)settings.settingsDescription();
        }
    } catch (const VMRException& e) {
        EXPECT_FALSE(e.reason().isEmpty());
    }
    return true;
}

} // namespace

TEST(MutatedSettingsFiles, EachDamagedFileIsAnExceptionOrARecord)
{
    QTemporaryDir dir;
    for (bool video : {true, false}) {
        const QByteArray source = libraryFile(video ? "H264.video-settings" : "AAC-Stereo44.audio-settings");
        ASSERT_FALSE(source.isEmpty());
        ASSERT_TRUE(loadAndUse(dir, source, video));
        const auto [tableAt, tableEnd] = offsetTable(source);
        ASSERT_LT(tableAt, tableEnd);

        testsupport::Mutator mutator(kSeed);
        int loaded = 0;
        const int rounds = testsupport::mutationRounds(200);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(testing::Message() << (video ? "video" : "audio") << ", seed " << kSeed << ", round " << round);
            // A third of the damage goes to the offset table, which decides what each object is.
            const QByteArray bytes = round % 3 == 0 ? mutator.mutate(source, tableAt, tableEnd, 1) : mutator.mutate(source);
            loaded += loadAndUse(dir, bytes, video) ? 1 : 0;
        }
        EXPECT_GT(loaded, 0);
        EXPECT_LT(loaded, rounds);
    }
}

// Every single changed byte of the H.264 file's offset table: at most an exception. (One of them
// once pointed a key at a text with a NUL inside, and the property-list library aborted.)
TEST(MutatedSettingsFiles, EveryOneByteChangeOfTheOffsetTable)
{
    QTemporaryDir dir;
    const QByteArray source = libraryFile("H264.video-settings");
    ASSERT_FALSE(source.isEmpty());
    const auto [tableAt, tableEnd] = offsetTable(source);
    for (qsizetype at = tableAt; at < tableEnd; ++at) {
        for (int delta : {-2, -1, 1, 2}) {
            QByteArray bytes = source;
            bytes[at] = char(uint8_t(bytes[at]) + delta);
            SCOPED_TRACE(testing::Message() << "byte " << at << " changed by " << delta);
            QString error;
            if (!PropertyList::fromData(bytes, &error).isValid()) {
                EXPECT_FALSE(error.isEmpty());
            }
            (void)loadAndUse(dir, bytes, true);
        }
    }
}
