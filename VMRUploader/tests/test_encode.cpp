// What the encode and movie-metadata operations decide without the worker: variant names and
// cache paths, the poster's size, the storage service's size limit and the encoder's cancel.

#include "SetupMovieMetadataOperation.h"
#include "StandardPaths.h"
#include "NSApplication+Identification.h"
#include "VMRMedia.h"
#include "VMROperationBase.h"
#include "VideoEncoderOperation.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

// The type number is the common currency here: a path gives a number, a number gives an extension,
// and the cache path is built from both. The three directions have to agree, or a finished
// encoding would be looked for under another name than it was written to.
TEST(EncodedVariants, NamesExtensionsAndCachePaths)
{
    // The directory and base name play no part in the type, only the last two suffixes do. An
    // unknown variant such as "other.mov" counts as 0, the same as "h264.mov".
    struct Case {
        const char* path;
        int type;
    } types[] = {{"Demo.ipad.m4v", 2}, {"/a/b/Demo.ipod.m4v", 1}, {"Demo.h264.mov", 0}, {"Demo.other.mov", 0}};
    for (const auto& c : types)
        EXPECT_EQ(VideoEncoderOperation::typeForFilePath(c.path), c.type) << c.path;
    // Both paths lack a variant part: "Demo" has no suffix at all and "Demo.mov" has just one.
    // Each case throws under its own name, so a caller can tell them apart.
    for (const auto& [path, name] : {std::pair{"Demo", "CannotDeriveType"}, std::pair{"Demo.mov", "CannotDeriveType2"}}) {
        try {
            VideoEncoderOperation::typeForFilePath(path);
            ADD_FAILURE() << path;
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), name);
        }
    }
    EXPECT_EQ(VideoEncoderOperation::fullExtensionForVariant(0), "h264.mov");
    EXPECT_EQ(VideoEncoderOperation::fullExtensionForVariant(1), "ipod.m4v");
    EXPECT_EQ(VideoEncoderOperation::fullExtensionForVariant(2), "ipad.m4v");
    // A number outside 0 to 2 falls back to the extension of type 0 instead of failing.
    EXPECT_EQ(VideoEncoderOperation::fullExtensionForVariant(7), "h264.mov");
    EXPECT_EQ(VideoEncoderOperation::filenameVariantAndFilePath(1, "/movies/Demo.mov"), "Demo.ipod.m4v");
    // The result is a type number, not a position in the list: "ipad.m4v" stands at index 1 and
    // gives 2. An empty list gives 0, so a 0 does not prove that "h264.mov" was in the list.
    EXPECT_EQ(VideoEncoderOperation::bestExtensionFromList({"ipod.m4v", "ipad.m4v"}), 2);
    EXPECT_EQ(VideoEncoderOperation::bestExtensionFromList({"ipod.m4v", "h264.mov"}), 0);
    EXPECT_EQ(VideoEncoderOperation::bestExtensionFromList({"ipod.m4v"}), 1);
    EXPECT_EQ(VideoEncoderOperation::bestExtensionFromList({}), 0);

    QTemporaryDir dir;
    QFile(dir.filePath("Demo.mov")).open(QIODevice::WriteOnly);
    auto media = VMRMedia::create();
    media->setAlias(FileAlias::create(dir.filePath("Demo.mov")));
    media->updateOID(77);
    auto encoder = VideoEncoderOperation::encoderFor(media, 2);
    // The server number set above becomes a folder of its own, so two movies with the same file
    // name do not share a cached encoding once their numbers differ.
    EXPECT_EQ(encoder->fullPathForVariant(2), StandardPaths::cachesDirectory() + "/" + NSApplicationIdentification::applicationName() +
                                                  "/77/Demo.ipad.m4v");
    EXPECT_TRUE(encoder->isCachedFileOld()); // nothing encoded yet
}

TEST(EncodedVariants, ThePosterIsReducedToAtMost256)
{
    // The longer side is brought down to 256 and the other follows in proportion: 100x300 is
    // scaled by 256/300, which makes the width 85.33 and so 85. The 200x200 case shows that a
    // small picture is not enlarged.
    struct Case {
        QSize in, out;
    } cases[] = {{{640, 480}, {256, 192}}, {{100, 300}, {85, 256}}, {{200, 200}, {200, 200}}, {{1280, 720}, {256, 144}}};
    for (const auto& c : cases) {
        QImage img(c.in, QImage::Format_RGB32);
        img.fill(Qt::green);
        EXPECT_EQ(SetupMovieMetadataOperation::downScaleAndSetIcon(img).size(), c.out) << c.in.width() << "x" << c.in.height();
    }
    QImage big(640, 480, QImage::Format_RGB32);
    big.fill(Qt::green);
    QByteArray png;
    QBuffer b(&png);
    b.open(QIODevice::WriteOnly);
    big.save(&b, "PNG");
    // The duration goes along to show that only the poster entry is replaced and its neighbours
    // are left as they were.
    QVariantMap md{{kMediaMetadataPoster, png}, {kMediaMetadataDuration, "0:00:00:02.00/600"}};
    SetupMovieMetadataOperation::replaceImageIn(md);
    QImage back;
    ASSERT_TRUE(back.loadFromData(md.value(kMediaMetadataPoster).toByteArray()));
    EXPECT_EQ(back.size(), QSize(256, 192));
    EXPECT_EQ(md.value(kMediaMetadataDuration).toString(), "0:00:00:02.00/600");
}

TEST(EncodedVariants, FiveGigabytesAtMostAndACancelStopsTheWorker)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("big.ipad.m4v"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 5368709120 is 5 * 1024 * 1024 * 1024. The limit itself is still accepted, with an empty
    // string meaning no problem; one byte more is refused.
    ASSERT_TRUE(f.resize(5368709120LL)); // sparse
    EXPECT_EQ(VideoEncoderOperation::encodedSizeProblem(f.fileName()), "");
    ASSERT_TRUE(f.resize(5368709121LL));
    // The size is given with two decimals, so one byte too many still reads as 5.00Gb.
    EXPECT_EQ(VideoEncoderOperation::encodedSizeProblem(f.fileName()),
              "Sorry - we can only upload files that are 5GB or less in length. The encoding to big.ipad.m4v produced a file of 5.00Gb");

    auto media = VMRMedia::create();
    auto encoder = VideoEncoderOperation::encoderFor(media, 1);
    VMROperationBase job;
    // The return value tells the job whether to go on. The same call passes the progress to the
    // media, which is why the encoder is made for a media object even though no file is encoded
    // here.
    EXPECT_TRUE(encoder->operation(job, 0.4f));
    EXPECT_FLOAT_EQ(media->currentEncodingProgress(), 0.4f);
    encoder->cancel();
    EXPECT_FALSE(encoder->operation(job, 0.5f));
}
