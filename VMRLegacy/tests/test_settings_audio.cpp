/*
 * Tests that audio settings are turned into text, channel layouts and fixed snapshots correctly. A
 * stream description is built by a small helper, loaded into a settings object through its audio
 * component, and then read back either directly or through a snapshot that holds its own copy of
 * format, cookie and layout. Layouts travel as opaque byte blocks, so the tests parse them back
 * into label numbers before comparing. The last test also depends on process-wide state: the
 * cached table of format names, the lock needed to rebuild it, and the notification posted when it
 * changes.
 */
#include "ASBDAndCookie.h"
#include "AudioChannel.h"
#include "AudioFormatServices.h"
#include "AudioSettings_Leopard.h"
#include "Device.h"
#include "NSString+MacTypes.h"
#include "NotificationCenter.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The byte count is stored for both packet and frame, which is only consistent because one frame
// per packet is assumed. A test that needs another packet length, such as the 1024 frames used for
// AAC below, sets it afterwards.
AudioStreamBasicDescription asbd(uint32_t format, double rate, uint32_t channels, uint32_t flags = 0, uint32_t bits = 0,
                                 uint32_t bytesPerPacket = 0)
{
    AudioStreamBasicDescription a;
    a.mFormatID = format;
    a.mSampleRate = rate;
    a.mChannelsPerFrame = channels;
    a.mFormatFlags = flags;
    a.mBitsPerChannel = bits;
    a.mBytesPerPacket = bytesPerPacket;
    a.mBytesPerFrame = bytesPerPacket;
    a.mFramesPerPacket = 1;
    return a;
}

// Joins each label's name and number into one string, such as "Left=1", so that a whole list is
// compared at once and a mismatch prints readably.
QStringList names(const QList<ChannelLabel::Ptr>& labels)
{
    QStringList out;
    for (const auto& l : labels)
        out.append(QString("%1=%2").arg(l->name()).arg(l->label()));
    return out;
}

// Reads only the channel descriptions out of a layout block; tag and bitmap are passed as null
// because they are not wanted. The check is an EXPECT since a gtest ASSERT cannot be used in a
// function that returns a value, so a block that fails to parse is reported and the list is still
// returned.
QList<uint32_t> labelsOf(const QByteArray& layout)
{
    QList<AudioChannelDescription> d;
    EXPECT_TRUE(AudioFormatServices::parse(layout, nullptr, nullptr, &d));
    QList<uint32_t> out;
    for (const auto& c : d)
        out.append(c.mChannelLabel);
    return out;
}

// Settings of the given format, as a dialog would leave them.
std::unique_ptr<AudioSettings_Leopard> settingsWith(const AudioStreamBasicDescription& format)
{
    // A result of 0 means the component accepted the format. A refusal is reported here, yet the
    // settings are still handed back, so later checks in the calling test may fail as a
    // consequence.
    auto s = std::make_unique<AudioSettings_Leopard>();
    EXPECT_EQ(s->audioComponent()->setOutputStreamDescription(format), 0);
    return s;
}

TEST(AudioDescriptions, FormatRateAndChannelsText)
{
    // Pins the wording of each part: the rate is divided by 1000 and printed without trailing
    // zeros (22050 gives 22.05, 48000 gives 48), the channel word stays plural even for one
    // channel, and a format ID that is not recognised becomes "Unknown" while rate and channels
    // are still printed.
    struct Case {
        AudioStreamBasicDescription format;
        QString text;
    };
    const Case cases[] = {
        {asbd(kAudioFormatMPEG4AAC, 44100, 2), "AAC, 44.1 kHz, 2 channels"},
        {asbd(kAudioFormatLinearPCM, 48000, 1, kAudioFormatFlagIsSignedInteger, 16), "Linear PCM, 48 kHz, 1 channels"},
        {asbd(kAudioFormatMPEG4AAC, 22050, 6), "AAC, 22.05 kHz, 6 channels"},
        {asbd(0x6D703461 /* 'mp4a', as MPEG-4 files name AAC */, 48000, 2), "AAC, 48 kHz, 2 channels"},
        {asbd(kAudioFormatLinearPCM, 11025, 2), "Linear PCM, 11.025 kHz, 2 channels"},
        {asbd(0x7A7A7A7A, 8000, 2), "Unknown, 8 kHz, 2 channels"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioSettings_Leopard::audioDescriptionFromASBD(&c.format), c.text);
    EXPECT_EQ(AudioSettings_Leopard::audioDescriptionFromASBD(nullptr), "");
    // The dictionary form carries the same pieces separately, so its rate entry has to match the
    // rate inside the first sentence of the table.
    const auto dict = AudioSettings_Leopard::audioDescriptionDictFromASBD(&cases[0].format);
    ASSERT_TRUE(dict);
    EXPECT_EQ((*dict)["rate"].toString(), "44.1 kHz");
    EXPECT_EQ(AudioSettings_Leopard::availableFormatNames()->value("NONE").toString(), "Not compressed");
}

TEST(AudioDescriptions, StreamDescriptionsMadeSafeForMovies)
{
    using A = AudioStreamBasicDescription;
    struct Case {
        const char* what;
        A in;
        A out;
    };
    // The byte count here covers one frame of the whole stream, so for interleaved data it has to
    // be channels times bytes per sample.
    auto full = [](uint32_t flags, uint32_t bits, uint32_t bytes, uint32_t channels) {
        A a = asbd(kAudioFormatLinearPCM, 44100, channels, flags, bits, bytes);
        return a;
    };
    const uint32_t S = kAudioFormatFlagIsSignedInteger, P = kAudioFormatFlagIsPacked, F = kAudioFormatFlagIsFloat,
                   N = kAudioFormatFlagIsNonInterleaved;
    // Integer sizes are rounded up to whole bytes and float sizes to 32 or 64 bits, then the frame
    // size is recomputed. Unpacked 20-bit stereo becomes 24 bits, so 2 × 3 = 6 bytes; 24-bit float
    // stereo becomes 32 bits, so 2 × 4 = 8. The packed flag is set in every result, the
    // non-interleaved flag goes, the signed flag goes when the samples are float, and of the two
    // high flags only the top bit survives.
    const Case cases[] = {
        {"16-bit non-interleaved", full(S | N, 16, 2, 2), full(S | P, 16, 4, 2)},
        {"24-bit float", full(F, 24, 3, 2), full(F | P, 32, 8, 2)},
        {"packed 32-bit float", full(F | P | S, 32, 8, 2), full(F | P, 32, 8, 2)},
        {"48-bit float", full(F, 48, 6, 1), full(F | P, 64, 8, 1)},
        {"8-bit integer", full(P, 8, 2, 2), full(P, 8, 2, 2)},
        {"unpacked 20-bit", full(S, 20, 3, 2), full(S | P, 24, 6, 2)},
        {"high flags dropped", full(S | P | 0x40 | 0x80000000u, 16, 4, 2), full(S | P | 0x80000000u, 16, 4, 2)},
    };
    for (const Case& c : cases) {
        A a = c.in;
        // The expected values were built with one frame per packet, so starting from 4 proves that
        // this field is reset too.
        a.mFramesPerPacket = 4;
        ASBDAndCookie::makeASBDSafeToWriteToQTMovie(&a);
        EXPECT_EQ(a, c.out) << c.what;
    }
    // Compressed formats must pass through untouched: forcing one frame per packet here would
    // destroy the 1024 that describes an AAC packet.
    A aac = asbd(kAudioFormatMPEG4AAC, 44100, 2, 0, 0);
    aac.mFramesPerPacket = 1024;
    const A before = aac;
    ASBDAndCookie::makeASBDSafeToWriteToQTMovie(&aac);
    EXPECT_EQ(aac, before);
    // There is nothing to compare for null; the check is that the call returns.
    ASBDAndCookie::makeASBDSafeToWriteToQTMovie(nullptr);
}

TEST(ChannelLayouts, LabelsOfLayouts)
{
    using S = AudioFormatServices;
    struct Case {
        const char* what;
        QByteArray layout;
        QStringList labels;
    };
    // Mono is offered at the end of every list but never twice, hence the single entry for the
    // mono tag. Bitmap 0x7 has bits 0, 1 and 2 set, which become labels 1, 2 and 3. The low 16
    // bits of a tag hold the channel count, so the discrete tag with 2 yields two labels, numbered
    // from 65536. An unknown tag and a block of 5 bytes, too short for a layout header, both fall
    // back to mono alone.
    const Case cases[] = {
        {"mono tag", S::layoutWithTag(AudioLayoutTag::Mono), {"Mono=42"}},
        {"stereo tag", S::layoutWithTag(AudioLayoutTag::Stereo), {"Left=1", "Right=2", "Mono=42"}},
        {"quadraphonic", S::layoutWithTag(AudioLayoutTag::Quadraphonic),
         {"Left=1", "Right=2", "Left Surround=5", "Right Surround=6", "Mono=42"}},
        {"bitmap L R C", S::layoutWithTag(AudioLayoutTag::UseChannelBitmap, 0x7), {"Left=1", "Right=2", "Center=3", "Mono=42"}},
        {"descriptions", S::layoutWithLabels({2, 65537}), {"Right=2", "Discrete 1=65537", "Mono=42"}},
        {"discrete in order", S::layoutWithTag(AudioLayoutTag::DiscreteInOrder | 2), {"Discrete 0=65536", "Discrete 1=65537", "Mono=42"}},
        {"unknown tag", S::layoutWithTag(0x12340002), {"Mono=42"}},
        {"broken block", QByteArray(5, '\0'), {"Mono=42"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(AudioSettings_Leopard::availableChannelLabelsFor(&c.layout)), c.labels) << c.what;
    EXPECT_EQ(names(AudioSettings_Leopard::availableChannelLabelsFor(nullptr)), QStringList{"Mono=42"});

    QString name;
    // A tagged layout is named after its tag, while one made of descriptions is named by joining
    // its label names with spaces. An unknown tag has no name and gives a nonzero status.
    EXPECT_EQ(S::channelLayoutName(S::layoutWithTag(AudioLayoutTag::Hexagonal), &name), 0);
    EXPECT_EQ(name, "Hexagonal");
    EXPECT_EQ(S::channelLayoutName(S::layoutWithLabels({1, 2}), &name), 0);
    EXPECT_EQ(name, "Left Right");
    EXPECT_NE(S::channelLayoutName(S::layoutWithTag(0x12340002), &name), 0);
}

TEST(ChannelLayouts, SettingsLayoutsMapsAndMono)
{
    auto stereo = settingsWith(asbd(kAudioFormatMPEG4AAC, 44100, 2));
    uint32_t size = 0;
    const QByteArray mono = stereo->monoChannelLayout(&size);
    // The size is 72 bytes: 32 for the layout struct with its one built-in description, plus 2 ×
    // 20 for two more. Parsing still reports just the two mono labels, one for each channel.
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(mono.size(), 72);
    EXPECT_EQ(labelsOf(mono), (QList<uint32_t>{42, 42}));
    QList<int32_t> map;
    // The return value is the map's size in bytes, two entries of 4 bytes each, and not the number
    // of channels.
    EXPECT_EQ(stereo->defaultChannelMap(&map), 8u);
    EXPECT_EQ(map, (QList<int32_t>{0, 1}));
    EXPECT_EQ(stereo->channelLayoutName(), "Stereo");
    // The numbers are layout tags rather than labels. Each has 2 in its low 16 bits, for example
    // 6619138 = 101 × 65536 + 2, which is what makes it applicable to a stereo format.
    EXPECT_EQ(names(stereo->applicableChannelLayoutTags()),
              (QStringList{"Stereo=6619138", "Stereo (Headphones)=6684674", "Discrete in order (2 channels)=9633794"}));

    ASBDAndCookie snapshot(*stereo);
    // The bits of 0x1210 read 00010 for object type 2, 0100 for rate index 4 and 0010 for two
    // channels. Only the start is compared, so a longer cookie also passes.
    EXPECT_TRUE(snapshot.cookie().startsWith(QByteArray::fromHex("1210"))); // AAC-LC, 44.1 kHz, stereo
    EXPECT_EQ(names(snapshot.channelLayoutTags()), (QStringList{"Left=1", "Right=2", "Mono=42"}));
    EXPECT_EQ(labelsOf(snapshot.channelLayout()), (QList<uint32_t>{1, 2})); // expanded from the tag
    EXPECT_EQ(snapshot.description(), "AAC, 44.1 kHz, 2 channels");

    // Copied by value, because the accessor returns a pointer and a comparison through it would
    // see the state after the call. Forcing mono relabels both channels but must leave the format
    // at two.
    const AudioStreamBasicDescription before = *snapshot.audioDescription();
    snapshot.forceToMono();
    EXPECT_EQ(*snapshot.audioDescription(), before);
    EXPECT_EQ(labelsOf(snapshot.channelLayout()), (QList<uint32_t>{42, 42}));

    // Later changes to the settings do not reach a snapshot.
    stereo->audioComponent()->setOutputStreamDescription(asbd(kAudioFormatMPEG4AAC, 48000, 1));
    EXPECT_EQ(snapshot.audioDescription()->mSampleRate, 44100.0);
}

TEST(ChannelLayouts, WellKnownVariantsForDevices)
{
    struct Case {
        uint32_t deviceChannels;
        uint32_t formatChannels;
        uint32_t channels; // of the settings afterwards
        uint32_t tag;      // 0: no snapshot
    };
    // The settings end up with the smaller of the two channel counts: a device with 8 channels and
    // a format with 6 give 6. For 3 and 7 no snapshot is made, yet the settings have still been
    // reduced, so a caller cannot take null to mean that nothing changed.
    const Case cases[] = {{2, 6, 2, AudioLayoutTag::Stereo}, {1, 2, 1, AudioLayoutTag::Mono},
                          {8, 6, 6, AudioLayoutTag::Hexagonal}, {3, 6, 3, 0}, {7, 8, 7, 0}};
    for (const Case& c : cases) {
        auto settings = settingsWith(asbd(kAudioFormatMPEG4AAC, 48000, c.formatChannels));
        ASBDAndCookie::Ptr variant = ASBDAndCookie::createWellKnownVariantForChannels(c.deviceChannels, settings.get());
        AudioStreamBasicDescription now;
        settings->populateAudioStreamBasicDescription(&now);
        EXPECT_EQ(now.mChannelsPerFrame, c.channels) << c.deviceChannels;
        if (!c.tag) {
            EXPECT_EQ(variant, nullptr);
            continue;
        }
        ASSERT_NE(variant, nullptr);
        EXPECT_EQ(variant->audioDescription()->mChannelsPerFrame, c.channels);
        uint32_t tag = 0;
        // The tag is read from the settings object, not from the returned snapshot, which shows
        // that the call rewrites the layout of the settings it was given.
        AudioFormatServices::parse(settings->channelLayout(), &tag, nullptr, nullptr);
        EXPECT_EQ(tag, c.tag);
    }
    // Linear PCM keeps its sample size.
    auto pcm = settingsWith(asbd(kAudioFormatLinearPCM, 48000, 4, kAudioFormatFlagIsSignedInteger, 24));
    ASSERT_NE(ASBDAndCookie::createWellKnownVariantForChannels(2, pcm.get()), nullptr);
    EXPECT_EQ(pcm->settingsDescription(), "Linear PCM, 48 kHz, 2 channels");
    AudioStreamBasicDescription now;
    pcm->populateAudioStreamBasicDescription(&now);
    EXPECT_EQ(now.mBitsPerChannel, 24u);
    // Two channels of 24 bits are 2 × 3 = 6 bytes, so the frame size has to follow the reduction
    // from four channels.
    EXPECT_EQ(now.mBytesPerFrame, 6u);
}

TEST(ChannelLayouts, ChannelLabelsFromASnapshot)
{
    auto settings = settingsWith(asbd(kAudioFormatMPEG4AAC, 44100, 2));
    ASBDAndCookie snapshot(*settings);
    auto first = std::make_shared<AudioChannel>(); // index 0
    // A new channel has index 0 and therefore receives the first label of the snapshot's layout.
    AudioChannelVMRLegacyAdditions::setLabelFrom(*first, snapshot);
    ASSERT_NE(first->selectedLabel(), nullptr);
    EXPECT_EQ(first->selectedLabel()->label(), 1u); // Left

    auto disabled = std::make_shared<AudioChannel>();
    disabled->setEnabled(false);
    AudioChannelVMRLegacyAdditions::setLabelFrom(*disabled, snapshot);
    EXPECT_EQ(disabled->selectedLabel(), nullptr);

    // Labels the snapshot does not offer leave the channel as it is.
    snapshot.setChannelLayoutTags({ChannelLabel::mono()});
    auto keeps = std::make_shared<AudioChannel>();
    keeps->setSelectedLabel(ChannelLabel::unknown());
    AudioChannelVMRLegacyAdditions::setLabelFrom(*keeps, snapshot);
    EXPECT_EQ(keeps->selectedLabel()->label(), 0xFFFFFFFFu);

    // With the layout itself gone, the call must throw rather than keep the old label. The failure
    // line is reached only when nothing was thrown.
    snapshot.setChannelLayout({});
    try {
        AudioChannelVMRLegacyAdditions::setLabelFrom(*first, snapshot);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "AudioChannel");
        EXPECT_EQ(e.reason(), "Error - this ASBDAndCookie has no channel layout (null)");
    }
}

TEST(AudioDescriptions, BusyLockDefersTheFormatNames)
{
    std::atomic<int> posted{0};
    const auto token = NotificationCenter::defaultCenter().addObserver(kAvailableFormatNamesRecached, nullptr,
                                                                       [&](const Notification&) { ++posted; });
    const AudioStreamBasicDescription aac = asbd(kAudioFormatMPEG4AAC, 44100, 2);
    std::atomic<bool> held{false}, release{false};
    // The lock is taken on a second thread so that the rebuild on this one finds it busy. The two
    // flags order the steps: the test goes on only once the lock is really held, and the holder
    // keeps it until told to let go.
    std::thread holder([&] {
        std::lock_guard lock(Device::generalQTLock());
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held)
        std::this_thread::yield();

    AudioSettings_Leopard::recacheAvailableFormatNames(); // finds the lock busy
    // Even the deferred rebuild posts once, so observers must expect a first table that still
    // lacks the codec and a second post when the complete one is ready.
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(AudioSettings_Leopard::availableFormatNames()->contains(NSStringMacTypes::printableOSType(kAudioFormatMPEG4AAC)));
    // A description still names the codec: the registry's names need no lock.
    EXPECT_EQ(AudioSettings_Leopard::audioDescriptionFromASBD(&aac), "AAC, 44.1 kHz, 2 channels");
    release = true;
    holder.join();
    // The rebuild it scheduled runs on this thread's event loop and finds the names.
    EXPECT_TRUE(testsupport::waitUntil([&] { return posted == 2; }));
    EXPECT_TRUE(AudioSettings_Leopard::availableFormatNames()->contains(NSStringMacTypes::printableOSType(kAudioFormatMPEG4AAC)));
    EXPECT_EQ(AudioSettings_Leopard::audioDescriptionFromASBD(&aac), "AAC, 44.1 kHz, 2 channels");
    // The observer refers to a local counter, so it has to be removed before the test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
