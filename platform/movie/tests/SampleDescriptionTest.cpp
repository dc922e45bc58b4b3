/*
 * Checks how SampleDescription builds, stores and reads back the entries that describe a movie's
 * samples. Factory calls make a description, serialize turns it into bytes, and parse, given the
 * media type, makes a description from those bytes again. The tests look at the chosen format and
 * version, at fixed byte offsets in a stored entry, at round trips and at parameters that have to
 * throw.
 */
#include "AtomReader.h"
#include "SampleDescription.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

uint32_t be32At(const QByteArray& b, qsizetype at)
{
    AtomReader r(b, at);
    return r.u32();
}

TEST(SampleDescription, LinearPCMLayoutsAsQuickTimeReadersExpectThem)
{
    using L = SampleDescription::PCMLayout;
    struct Case {
        double rate;
        int channels, bits;
        bool isFloat, bigEndian;
        L layout;
        const char* format;
        int version;
        bool enda;
        uint32_t bytesPerFrame;
    };
    // Sixteen-bit integers show their byte order in the format itself, 'twos' or 'sowt', while
    // little-endian 'in24' and 'in32' need an 'enda' extension. Six channels or a rate of 96000
    // move the automatic choice to a version 2 'lpcm' entry. Bytes per frame are channels times
    // bytes per sample, so 6 channels of 16 bits give 6 * 2 = 12.
    const Case cases[] = {
        {48000, 2, 16, false, true, L::Automatic, "twos", 1, false, 4},
        {44100, 2, 16, false, false, L::Automatic, "sowt", 1, false, 4},
        {48000, 1, 24, false, true, L::Automatic, "in24", 1, false, 3},
        {48000, 2, 24, false, false, L::Automatic, "in24", 1, true, 6},
        {48000, 2, 32, false, false, L::Automatic, "in32", 1, true, 8},
        {48000, 2, 32, true, true, L::Automatic, "fl32", 1, false, 8},
        {48000, 6, 16, false, false, L::Automatic, "lpcm", 2, false, 12},
        {96000, 2, 24, false, true, L::Automatic, "lpcm", 2, false, 6},
        {48000, 2, 16, false, true, L::LPCM, "lpcm", 2, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const SampleDescription d = SampleDescription::linearPCM(c.rate, c.channels, c.bits, c.isFloat, c.bigEndian, c.layout);
        EXPECT_EQ(fourCCString(d.format), QString::fromLatin1(c.format));
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(!d.extension(fourCC("enda")).isEmpty(), c.enda);
        EXPECT_EQ(d.pcmBytesPerFrame(), c.bytesPerFrame);
        EXPECT_EQ(d.pcmIsBigEndian(), c.bigEndian);
        EXPECT_EQ(d.pcmIsFloat(), c.isFloat);
        EXPECT_TRUE(d.isLinearPCM());
    }
}

TEST(SampleDescription, VersionTwoEntryHoldsItsFieldsAtTheirOffsets)
{
    const QByteArray e = SampleDescription::linearPCM(48000, 6, 32, true, false).serialize();
    // Asserted, since the checks below read up to byte 68 + 4 = 72 and a shorter entry would have
    // them read past its end.
    ASSERT_EQ(e.size(), 72);
    EXPECT_EQ(be32At(e, 0), 72u);
    EXPECT_EQ(be32At(e, 4), fourCC("lpcm"));
    // The version is 16 bits wide and fills the upper half of the word at 16, so the shift drops
    // the two bytes after it.
    EXPECT_EQ(be32At(e, 16) >> 16, 2u);         // version
    EXPECT_EQ(be32At(e, 32), 0x00010000u);      // always 65536
    EXPECT_EQ(be32At(e, 36), 72u);              // size of the structure
    AtomReader r(e, 40);
    EXPECT_EQ(r.f64(), 48000.0);
    EXPECT_EQ(be32At(e, 48), 6u);               // channels
    EXPECT_EQ(be32At(e, 52), 0x7F000000u);
    EXPECT_EQ(be32At(e, 56), 32u);              // bits per channel
    // Compared as a whole, so any further flag fails.
    EXPECT_EQ(be32At(e, 60), LPCMFlag::IsFloat | LPCMFlag::IsPacked);
    EXPECT_EQ(be32At(e, 64), 24u);              // bytes per packet
    EXPECT_EQ(be32At(e, 68), 1u);               // frames per packet
}

TEST(SampleDescription, EveryKindComesBackFromItsStoredForm)
{
    SampleDescription video = SampleDescription::video(fourCC("avc1"), 1920, 1080, QStringLiteral("H.264"));
    video.extensions = SampleDescription::colrNclc(1, 1, 1) + SampleDescription::pasp(4, 3) +
                       SampleDescription::clap(1888, 1, 1062, 1, 0, 1, 0, 1) + SampleDescription::gama(2.2) +
                       SampleDescription::fiel(2, 9);
    const QByteArray wave = QByteArray::fromHex("0000000c66726d616d703461") + QByteArray::fromHex("0000000865736473") +
                            QByteArray::fromHex("00000008") + QByteArray(4, '\0');
    // The size 0x24 is 36: 8 bytes of header plus the 12 + 8 + 8 bytes of wave. It has to change
    // along with the content.
    const QByteArray waveAtom = QByteArray::fromHex("00000024") + "wave" + wave;
    struct Case {
        const char* name;
        SampleDescription d;
        MediaType handler;
    };
    const Case cases[] = {
        {"video with extensions", video, MediaType::Video},
        {"sound v1", SampleDescription::linearPCM(44100, 2, 24, false, false), MediaType::Sound},
        {"sound v2", SampleDescription::linearPCM(192000, 8, 32, false, true), MediaType::Sound},
        {"AAC", SampleDescription::compressedSound(fourCC("mp4a"), 48000, 2, 1024, waveAtom), MediaType::Sound},
        {"time code", SampleDescription::timeCode(30000, 1001, 30, TimeCodeFlag::DropFrame, QStringLiteral("cam A")),
         MediaType::TimeCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray stored = c.d.serialize();
        SampleDescription back;
        ASSERT_TRUE(SampleDescription::parse(stored, c.handler, &back));
        EXPECT_EQ(back, c.d) << back.description().toStdString();
        // Storing the parsed description again must give the same bytes, which also shows up a
        // loss that the comparison above does not look at.
        EXPECT_EQ(back.serialize(), stored);
    }
    EXPECT_EQ(video.serialize().size(), 86 + video.extensions.size());

    uint32_t h = 0, v = 0;
    EXPECT_TRUE(video.pixelAspect(&h, &v));
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(v, 3u);
    double w = 0, hh = 0;
    EXPECT_TRUE(video.cleanApertureSize(&w, &hh));
    EXPECT_EQ(w, 1888.0);
    EXPECT_EQ(hh, 1062.0);

    // Extensions inside 'wave' are found; a top-level one is replaced in place.
    const SampleDescription aac = cases[3].d;
    // The index picks the AAC row, so it has to follow if the table is reordered.
    EXPECT_EQ(aac.extension(fourCC("esds")), QByteArray::fromHex("0000000865736473"));
    SampleDescription changed = video;
    changed.setExtension(SampleDescription::pasp(1, 1));
    // Both pasp atoms have the same length, so an appended second one would show as growth.
    EXPECT_EQ(changed.extensions.size(), video.extensions.size());
    // Passes when no aspect is reported as well as when it is 1:1; an unequal pair, such as the
    // old 4:3, fails.
    EXPECT_FALSE(changed.pixelAspect(&h, &v) && h != v);
    changed.removeExtension(fourCC("gama"));
    EXPECT_TRUE(changed.extension(fourCC("gama")).isEmpty());
    EXPECT_FALSE(changed.extension(fourCC("fiel")).isEmpty());
}

TEST(SampleDescription, FormatsNoReaderTakesAreRefused)
{
    using L = SampleDescription::PCMLayout;
    // Six channels and 96000 are accepted under Automatic in the layout test, but Legacy must
    // refuse them instead of moving to version 2.
    const std::function<void()> bad[] = {
        [] { SampleDescription::linearPCM(48000, 2, 20, false, true); },
        [] { SampleDescription::linearPCM(48000, 2, 16, true, true); },
        [] { SampleDescription::linearPCM(48000, 6, 16, false, true, L::Legacy); },
        [] { SampleDescription::linearPCM(96000, 2, 16, false, true, L::Legacy); },
        [] { SampleDescription::linearPCM(0, 2, 16, false, true); },
        [] { SampleDescription::video(fourCC("2vuy"), 0, 10); },
        [] { SampleDescription::timeCode(0, 100, 30); },
    };
    for (const auto& f : bad)
        EXPECT_THROW(f(), VMRException);
}

} // namespace
