// The disk stage's files: the frame database's schema and rows, the stored rectangle layouts,
// the store's queries and transactions, and writing frames and reading them back as proxy frames
// (including damaged files from an earlier run).

#include "BulkFile.h"
#include "DBCursor.h"
#include "DBStateStore.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "LoggingGlobals.h"
#include "ProxyRawFrame.h"
#include "RectangleImage.h"
#include "VMRException.h"
#include "support/PipelineTestSupport.h"
#include "test_diskstage_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace diskstagetest;
using pipelinetest::capturedLogLines;
using pipelinetest::clearCapturedLogLines;

namespace {

void captureDatabaseLines()
{
    clearCapturedLogLines();
    additionalApplicationLogLevel |= kLoggingDatabase;
}

bool logHas(const QString& text)
{
    for (const QString& line : capturedLogLines())
        if (line.contains(text))
            return true;
    return false;
}



// A movie path in a fresh folder, and the two disk-stage files beside it.
struct Files {
    QTemporaryDir dir;
    QString movie = dir.filePath(QStringLiteral("Demo.mov_1234"));
    QString bulk = movie + QStringLiteral("-bulk");
    QString db = movie + QStringLiteral("-db");
};

// A test pattern with a frame counter: every byte depends on position and frame number, and a
// region of noise that LZF cannot shrink.
uint8_t patternByte(int x, int row, int n)
{
    if (x < 64 && row < 16) {
        uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(row) * 19349663u ^ uint32_t(n) * 83492791u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return uint8_t(h >> 24);
    }
    return uint8_t((x / 8 + row / 4 + n) & 0xFF);
}

// What a 4:2:2 picture holds after a rectangle (rows y0.., whole pixel pairs from x0) came back
// from its stored form: each row pair of the rectangle with its averaged chroma.
void yuvAsStored(QByteArray& shown, const QByteArray& picture, int width, int height, int x0, int y0, int w, int h)
{
    const int row = width * 2;
    auto at = [&](int fromBottom) { return (height - 1 - fromBottom) * row; };
    const int first = (x0 & ~1) * 2, end = first + ((w + 1) / 2) * 4;
    for (int y = y0; y < y0 + h; y += 2) {
        const int lo = at(y), up = y + 1 < y0 + h ? at(y + 1) : lo;
        for (int i = first; i < end; i += 4) {
            for (int k : {0, 2}) {
                const uint8_t c = uint8_t((uint8_t(picture[lo + i + k]) >> 1) + (uint8_t(picture[up + i + k]) >> 1));
                shown[lo + i + k] = char(c);
                shown[up + i + k] = char(c);
            }
            for (int k : {1, 3}) {
                shown[lo + i + k] = picture[lo + i + k];
                shown[up + i + k] = picture[up + i + k];
            }
        }
    }
}

struct Recording {
    std::shared_ptr<BulkFile> bulk;
    std::unique_ptr<FrameWriter> writer;
    std::vector<QByteArray> pictures;   // what each frame showed (4:2:2: as its stored form gives it back)
    std::vector<std::vector<DirtyRectMetadata>> lengths;
};

// Writes frames 1..count of width x height: frame 1 a keyframe with the whole picture dirty,
// the others deltas whose painted rectangle covers the frame and whose dirty rectangle is a band
// that changes, so the rebuilt picture depends on the chain.
Recording record(Files& f, int width, int height, bool yuv, int count, const std::function<void(int)>& stored = {})
{
    Recording r;
    QFile(f.bulk).open(QIODevice::WriteOnly);
    r.bulk = std::make_shared<BulkFile>(f.bulk, BulkFile::ForAppending);
    r.writer = std::make_unique<FrameWriter>(f.movie, r.bulk, true);
    // The screen as the grabber saw it: only the dirty rectangles change from frame to frame.
    const int rowBytes = width * (yuv ? 2 : 4);
    std::vector<uint8_t> screen(size_t(rowBytes) * size_t(height));
    for (int n = 1; n <= count; ++n) {
        const bool key = n == 1;
        const int bandY = (n * 3) % (height - 4);
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < rowBytes; ++x)
                if (key || (row >= bandY && row < bandY + 4) || (x < 64 && row < 16))
                    screen[size_t(row) * rowBytes + x] = patternByte(x, row, n);
        auto frame = makeFrame(width, height, yuv, n, 1000 * n, key,
                               [&](int x, int row) { return screen[size_t(row) * rowBytes + x]; });
        frame->dirtyRects().push_back(key ? QRectF(0, 0, width, height) : QRectF(0, bandY, width, 4));
        if (!key)
            frame->dirtyRects().push_back(QRectF(0, 0, yuv ? 32 : 16, 16));
        RenderCoords c;
        c.vertLeft = 0;
        c.vertRight = yuv ? width / 2 : width;
        c.vertTop = 0;
        c.vertBottom = height;
        c.texLeft = 0;
        c.texRight = c.vertRight;
        c.texTop = 0;
        c.texBottom = height;
        frame->paintedRects().emplace_back(QRectF(0, 0, width, height), c, QVariant());
        r.lengths.push_back(r.writer->storeFrame(*frame, true));
        QByteArray shown = pictureBytes(*frame);
        if (yuv) {
            const QByteArray picture = shown;
            if (!key)
                shown = r.pictures.back();
            for (const QRectF& d : frame->dirtyRects())
                yuvAsStored(shown, picture, width, height, int(d.x()), int(d.y()), int(d.width()), int(d.height()));
        }
        r.pictures.push_back(shown);
        if (stored)
            stored(n);
    }
    r.writer->db()->commit();
    r.writer->db()->begin();
    return r;
}

std::vector<std::shared_ptr<ProxyRawFrame>> readBack(Files& f)
{
    auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(f.db));
    FrameReader reader(store, std::make_shared<BulkFile>(f.bulk, BulkFile::ForReading));
    return reader.retrieveProxyFramesFrom(0, nullptr, nullptr);
}

// A movie whose last picture is a given buffer (or that cannot read one).
struct MovieWithPicture : StoredFrameMovie {
    explicit MovieWithPicture(std::shared_ptr<PixelBuffer> p) : picture(std::move(p)) {}
    int64_t lastVideoFrameTime() override { return 600; }
    long timeScale() override { return 600; }
    std::shared_ptr<PixelBuffer> imageAtTime(int64_t, long, uint32_t format) override
    {
        if (!picture)
            throw VMRException(QStringLiteral("CantFindTime"), QStringLiteral("no picture"));
        auto copy = PixelBuffer::create(picture->width(), picture->height(), format);
        PixelBufferLock to(*copy), from(*picture);
        for (int y = 0; y < picture->height(); ++y)
            std::memcpy(to.data() + y * copy->bytesPerRow(), from.data() + y * picture->bytesPerRow(),
                        size_t(std::min(copy->bytesPerRow(), picture->bytesPerRow())));
        return copy;
    }
    std::shared_ptr<PixelBuffer> picture;
};

} // namespace

TEST(DiskStageFiles, NewDatabaseHasTheFourTablesAndThePageSize)
{
    Files f;
    writeAll(f.db, "not a database at all");
    auto store = DBStateStore::initWithNewDatabase(f.db);
    store->close();
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral(".schema")),
              QStringLiteral("CREATE TABLE frames (frame_no INTEGER PRIMARY KEY, yuv INTEGER, timeStamp INTEGER, offset_x INTEGER, "
                             "offset_y INTEGER, keyframe INTEGER, horiz_movement INTEGER, vert_movement INTEGER, bitmap_loc INTEGER);\n"
                             "CREATE TABLE painted_rects (frame_no INTEGER, origin_x INTEGER, origin_y INTEGER, width INTEGER, height "
                             "INTEGER, vl INTEGER, vr INTEGER, vt INTEGER, vb INTEGER, tl INTEGER, tr INTEGER, tt INTEGER, tb INTEGER);\n"
                             "CREATE TABLE dirty_rects (frame_no INTEGER, origin_x INTEGER, origin_y INTEGER, width INTEGER, height "
                             "INTEGER, bitmap_loc INTEGER, compressed_bitmap_len INTEGER, bitmap_type INTEGER);\n"
                             "CREATE TABLE state (name TEXT CONSTRAINT ST_NM_UNQ UNIQUE, value BLOB);"));
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("PRAGMA page_size;")), QStringLiteral("8192"));

    // Reopening for a resume adds both indexes once; the store is usable afterwards.
    captureDatabaseLines();
    auto reopened = DBStateStore::initWithExistingDatabase(f.db);
    EXPECT_TRUE(logHas(QStringLiteral("Creating index on dirty_rects...")));
    EXPECT_TRUE(logHas(QStringLiteral("Creating index on painted_rects...")));
    EXPECT_FALSE(reopened->inClose());
    EXPECT_TRUE(reopened->doesIndexExist(QStringLiteral("dirty_rects_idx")));
    reopened->close();
    auto again = DBStateStore::initWithExistingDatabase(f.db);
    EXPECT_FALSE(again->createdIndexesIfRequired());

    EXPECT_EQ(exceptionReason([&] { DBStateStore::initWithExistingDatabase(f.dir.filePath(QStringLiteral("missing-db"))); }).left(11),
              QStringLiteral("DiskStage: "));
}

TEST(DiskStageFiles, RectangleImagesHaveTheStoredByteLayout)
{
    // 4:2:2, 2x2: lower row Cb 81 Y0 10 Cr 7F Y1 20, upper row 83 30 81 40.
    auto yuv = makeFrame(4, 2, true, 1, 1, true, [](int x, int row) {
        static const uint8_t lower[] = {0x81, 0x10, 0x7F, 0x20, 0, 0, 0, 0};
        static const uint8_t upper[] = {0x83, 0x30, 0x81, 0x40, 0, 0, 0, 0};
        return row == 0 ? lower[x] : upper[x];
    });
    Files f;
    FrameWriter writer(f.movie, nullptr, false);
    ASSERT_EQ(writer.copyFromFrameIntoBuffer(*yuv, QRectF(0, 0, 2, 2)), 6u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(writer.workingBuffer()), 6), QByteArray::fromHex("817f10203040"));

    // RGB 3x2: 24 bytes, the lower row first.
    auto rgb = makeFrame(4, 3, false, 1, 1, true, [](int x, int row) { return uint8_t(row * 16 + x); });
    FrameWriter rgbWriter(f.movie, nullptr, false);
    ASSERT_EQ(rgbWriter.copyFromFrameIntoBuffer(*rgb, QRectF(1, 0, 3, 2)), 24u);
    QByteArray want;
    for (int row = 0; row < 2; ++row)
        for (int x = 4; x < 16; ++x)
            want.append(char(row * 16 + x));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(rgbWriter.workingBuffer()), 24), want);

    // Odd x, odd width and odd height in 4:2:2; offsets move the rectangle; clamping at 0.
    struct Case {
        QRectF rect;
        int offX, offY;
        int firstPixel, pairs;
        size_t size;
    } cases[] = {
        {QRectF(3, 0, 3, 3), 0, 0, 2, 2, 4 * 3 + 4 * 2},
        {QRectF(1, 1, 2, 1), 2, 0, 2, 1, 2 + 2},
        {QRectF(-5, -5, 4, 2), 0, 0, 0, 2, 8 + 4},
    };
    for (const Case& c : cases) {
        const RectangleImage image = RectangleImage::forRect(c.rect, c.offX, c.offY, true);
        EXPECT_EQ(image.firstPixel(true), c.firstPixel);
        EXPECT_EQ(image.pairs, c.pairs);
        EXPECT_EQ(image.size, c.size);
    }
    // Outside the buffer: the writer refuses instead of reading past it.
    const QString overrun = exceptionReason([&] { rgbWriter.copyFromFrameIntoBuffer(*rgb, QRectF(2, 0, 3, 1)); });
    EXPECT_TRUE(overrun.startsWith(QStringLiteral("DiskStage: Frame write was about to overrun the buffer: frame ")));
    EXPECT_TRUE(overrun.contains(QStringLiteral("rect 2.0,0.0 3.0x1.0 at offset 0,0 in a "))) << overrun.toStdString();
    captureDatabaseLines();
    EXPECT_EQ(rgbWriter.copyFromFrameIntoBuffer(*rgb, QRectF(0, 0, 0, 2)), 0u);
    EXPECT_TRUE(logHas(QStringLiteral("Rect height (2.00), width (0.00) <= 0, ignored")));
}

TEST(DiskStageFiles, RowsStoreEveryValueAndPositionsBeyondTwoGigabytesRoundTrip)
{
    Files f;
    auto store = DBStateStore::initWithNewDatabase(f.db);
    auto frame = makeFrame(8, 8, false, 7, 123456789012LL, true, [](int, int) { return uint8_t(0); });
    frame->setOffset_x(-3);
    frame->setOffset_y(4);
    frame->setHoriz_movement(-10);
    frame->setVert_movement(11);
    RenderCoords c{1, 2, 3, 4, 5, 6, 7, 8};
    frame->paintedRects().emplace_back(QRectF(1.9, -2.7, 3.5, 4.99), c, QVariant());
    const uint64_t big = uint64_t(1) << 31;
    store->storeFrameMetadata(*frame, big);
    store->storeDirtyRectsForFrame(*frame, QRectF(0.5, 1.5, 2.9, 3.1), (uint64_t(1) << 32) + 5, 17, 1);
    // A frame number can be stored once only.
    EXPECT_TRUE(exceptionReason([&] { store->storeFrameMetadata(*frame, 0); }).startsWith(
        QStringLiteral("DiskStage: sqlite3_step (for frame_insert) returned")));
    store->close();
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("select * from frames;")), QStringLiteral("7|0|123456789012|-3|4|1|-10|11|2147483648"));
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("select * from painted_rects;")), QStringLiteral("7|1|-2|3|4|5|6|8|7|1|2|4|3"));
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("select * from dirty_rects;")), QStringLiteral("7|0|1|2|3|4294967301|17|1"));
    // Files of older builds stored the signed low 32 bits.
    EXPECT_EQ(DBStateStore::bulkPositionFromStored(-2147483648LL), big);
    EXPECT_EQ(DBStateStore::bulkPositionFromStored(int64_t(big)), big);
}

TEST(DiskStageFiles, StateQueriesAndTransactions)
{
    // Every connection's memory comes back, also when a cursor outlives its store's close.
    const sqlite3_int64 sqliteMemoryBefore = sqlite3_memory_used();
    Files f;
    auto store = DBStateStore::initWithNewDatabase(f.db);
    captureDatabaseLines();
    // Before any frame: no transaction is open, state rows are committed at once.
    store->storeState(kFrameWidthState, "1280");
    store->storeState(kFrameWidthState, "1920");
    store->storeState(QStringLiteral("empty"), QByteArray());
    EXPECT_EQ(store->retrieveState(kFrameWidthState).value_or("none"), QByteArray("1920"));
    EXPECT_FALSE(store->retrieveState(QStringLiteral("empty")));
    EXPECT_FALSE(logHas(QStringLiteral("No data returned")));
    EXPECT_FALSE(store->retrieveState(QStringLiteral("unknown")));
    EXPECT_TRUE(logHas(QStringLiteral("No data returned")));

    EXPECT_EQ(store->lastRecordedFrameNo(), 0);
    EXPECT_TRUE(logHas(QStringLiteral("No ptr returned from result[1], returning nil")));
    EXPECT_EQ(exceptionReason([&] { store->lastVideoFrameTime(); }),
              QStringLiteral("DBStore: No result returned for query - something is wrong with the DB or state"));
    EXPECT_TRUE(exceptionReason([&] { store->singleValueQuery(QStringLiteral("select nothing from nowhere;")); })
                    .startsWith(QStringLiteral("DBStateStore: Cannot perform query select nothing from nowhere;, ")));

    auto cursor = store->cursorForSQL(QStringLiteral("select NULL;"));
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(exceptionReason([&] { cursor->intForColumn(0); }),
              QStringLiteral("Cursor: Expected column type 1 but have type 5 for column 0"));
    EXPECT_EQ(exceptionReason([&] { cursor->intForColumn(1); }), QStringLiteral("Cursor: Requested column 1, only 1 columns in result set"));
    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->hasNext());

    // The periodic commit: 1.9 s after the last one nothing, 2.1 s after it commit and begin.
    auto frame = makeFrame(4, 4, false, 1, 10, true, [](int, int) { return uint8_t(0); });
    store->storeFrameMetadata(*frame, 0);
    const auto t0 = *store->lastCommitTime();
    clearCapturedLogLines();
    store->commitOccasionallyAt(t0 + std::chrono::milliseconds(1900));
    EXPECT_FALSE(logHas(QStringLiteral("Committing this write transaction and beginning another")));
    store->commitOccasionallyAt(t0 + std::chrono::milliseconds(2100));
    EXPECT_TRUE(logHas(QStringLiteral("Committed, beginning another")));
    EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("select count(*) from frames;")), QStringLiteral("1"));
    EXPECT_EQ(store->lastVideoFrameTime(), 10u);
    EXPECT_EQ(store->firstRecordedFrameNo(), 1);

    // A closed store refuses writes with the "DB" exception and ignores frames.
    store->close();
    EXPECT_EQ(exceptionReason([&] { store->storeState(QStringLiteral("x"), "y"); }),
              QStringLiteral("DB: Cannot perform 'storeState', the statement has not been prepared."));
    store->storeFrameMetadata(*frame, 0);
    EXPECT_TRUE(logHas(QStringLiteral("No database initialized - ignored storing of frame")));

    // A store that never stored a frame logs the failed commit at close and still closes.
    Files g;
    auto fresh = DBStateStore::initWithNewDatabase(g.db);
    clearCapturedLogLines();
    fresh->close();
    EXPECT_TRUE(logHas(QStringLiteral("Error comitting (DB might be in an inconsistent state) : ")));
    EXPECT_EQ(fresh->db(), nullptr);

    // The cursor was still open when its store closed.
    cursor.reset();
    store.reset();
    fresh.reset();
    EXPECT_EQ(sqlite3_memory_used(), sqliteMemoryBefore);
}

TEST(DiskStageFiles, StoredFramesComeBackAsTheCapturedPictures)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "ARGB");
        Files f;
        const int width = 96, height = 40;
        Recording r = record(f, width, height, yuv, 12);
        // The noise square does not shrink under LZF: it is stored raw, never dropped.
        bool sawRaw = false;
        for (const auto& frame : r.lengths)
            for (const auto& m : frame)
                sawRaw |= m.compressionType() == DirtyRectMetadata::kRaw && m.length() > 0;
        EXPECT_TRUE(sawRaw);
        r.writer.reset();

        std::vector<int32_t> progress;
        auto store = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(f.db));
        FrameReader reader(store, std::make_shared<BulkFile>(f.bulk, BulkFile::ForReading));
        EXPECT_EQ(reader.retrieMovieSizeFromEssentialResumeData(), QSizeF(width, height));
        auto frames = reader.retrieveProxyFramesFrom(0, [&](int32_t n) { progress.push_back(n); }, nullptr);
        ASSERT_EQ(frames.size(), 12u);
        // Rebuilding the newest first walks the chain itself.
        frames.back()->buffer();
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(progress[i], int32_t(i + 1));
            EXPECT_TRUE(pictureBytes(*frames[i]) == r.pictures[i]) << "frame " << i + 1;
            EXPECT_FALSE(frames[i]->hasPrevious());
        }
        // From a time on: the later frames; the first of them is a delta, so the movie's last
        // picture (frame 10's) becomes its predecessor.
        MovieWithPicture movie(frames[9]->buffer());
        auto later = reader.retrieveProxyFramesFrom(1000 * 10, nullptr, &movie);
        ASSERT_EQ(later.size(), 2u);
        EXPECT_EQ(later[0]->frame_no(), 11);
        EXPECT_EQ(pictureBytes(*later[1]), pictureBytes(*frames[11]));
        movie.picture.reset();
        EXPECT_TRUE(exceptionReason([&] { reader.retrieveProxyFramesFrom(1000 * 10, nullptr, &movie); })
                        .startsWith(QStringLiteral("DB: Cannot reconstruct first keyframe, ")));
    }
}

// A program killed while it records keeps every frame its disk stage stored: each one is in the
// files as soon as it is stored, for another program to read and for the next start to rebuild.
TEST(DiskStageFiles, EveryFrameIsInTheFilesAsSoonAsItIsStored)
{
    Files f, killed;
    const int count = 5;
    Recording r = record(f, 96, 40, false, count, [&](int n) {
        EXPECT_EQ(sqlite3Cli(f.db, QStringLiteral("select count(*) from frames;")), QString::number(n));
        if (n < count)
            return;
        // The files as a kill leaves them: the writer never closed, its database's log beside it.
        for (const char* suffix : {"-db", "-db-wal", "-db-shm", "-bulk"})
            if (QFile::exists(f.movie + QLatin1String(suffix)))
                EXPECT_TRUE(QFile::copy(f.movie + QLatin1String(suffix), killed.movie + QLatin1String(suffix))) << suffix;
    });
    const auto frames = readBack(killed);
    ASSERT_EQ(frames.size(), size_t(count));
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(pictureBytes(*frames[size_t(i)]) == r.pictures[size_t(i)]) << "frame " << i + 1;
}

TEST(DiskStageFiles, ProxyFramesRebuildFromBlackAndTheirPredecessor)
{
    // A keyframe with no dirty rectangles is black in both layouts.
    ProxyRawFrame::StoredValues key;
    key.keyframe = true;
    key.width = 4;
    key.height = 2;
    auto rgbBlack = ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {}, {}, 0);
    EXPECT_EQ(pictureBytes(*rgbBlack), QByteArray(32, 0));
    key.yuv = true;
    auto yuvBlack = ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {}, {}, 0);
    EXPECT_EQ(pictureBytes(*yuvBlack), QByteArray::fromHex("7f007f007f007f00").repeated(2));

    // A 4:2:2 painted rectangle with vertex left 10 and right 20 copies pixels 20 to 39.
    auto source = makeFrame(48, 2, true, 1, 1, true, [](int x, int) { return uint8_t(x); });
    auto src = ProxyRawFrame::initWithBuffer(source->buffer(), 1);
    ProxyRawFrame::StoredValues delta;
    delta.frameNo = 2;
    delta.yuv = true;
    delta.width = 48;
    delta.height = 2;
    RenderCoords c;
    c.vertLeft = 10;
    c.vertRight = 20;
    c.texLeft = 10;
    c.vertTop = 0;
    c.vertBottom = 2;
    c.texBottom = 2;
    auto copy = ProxyRawFrame::fromStoredValues(delta, src, nullptr, {PaintedRect(QRectF(), c, QVariant())}, {}, {}, 0);
    const QByteArray got = pictureBytes(*copy);
    for (int x = 0; x < 96; ++x)
        EXPECT_EQ(uint8_t(got[x]), x >= 40 && x < 80 ? uint8_t(x) : (x % 2 ? 0 : 0x7F)) << x;
    EXPECT_FALSE(copy->hasPrevious());

    // A painted area outside either buffer is refused with an error line, nothing is copied.
    captureDatabaseLines();
    c.vertRight = 40;
    auto outside = ProxyRawFrame::fromStoredValues(delta, src, nullptr, {PaintedRect(QRectF(), c, QVariant())}, {}, {}, 0);
    EXPECT_EQ(pictureBytes(*outside), QByteArray::fromHex("7f007f00").repeated(48));
    EXPECT_TRUE(logHas(QStringLiteral("lies outside the frame")));
    c.vertLeft = -4;
    c.vertRight = 2;
    ProxyRawFrame::fromStoredValues(delta, src, nullptr, {PaintedRect(QRectF(), c, QVariant())}, {}, {}, 0)->buffer();
    EXPECT_TRUE(logHas(QStringLiteral("error - something is negative in the crds")));

    struct Refusal {
        const char* what;
        std::function<void()> make;
        QString reason;
    } refusals[] = {
        {"delta without predecessor", [&] { ProxyRawFrame::fromStoredValues(delta, nullptr, nullptr, {}, {}, {}, 0); },
         QStringLiteral("Frame: You cannot create a non-keyframe frame without a previous to perform predictions from")},
        {"dirty past the width", [&] { ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {QRectF(2, 0, 4, 1)}, {{1, 1}}, 0); },
         QStringLiteral("Validation: xPos + dirty rect width > video width")},
        {"dirty above the frame", [&] { ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {QRectF(0, 1, 2, 2)}, {{1, 1}}, 0); },
         QStringLiteral("Validation: yPos + dirty rect height > video height")},
        {"wrong buffer type", [&] { ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {}, {}, 0)->takeOwnershipOf(
                                        PixelBuffer::create(4, 2, RawFrame::pixelTypeForColorspaceIsYuv(false))); },
         QStringLiteral("ProxyFrame: Buffer type incorrect. Expected 2vuy but got ")},
        {"wrong buffer size", [&] { ProxyRawFrame::fromStoredValues(key, nullptr, nullptr, {}, {}, {}, 0)->takeOwnershipOf(
                                        PixelBuffer::create(6, 2, RawFrame::pixelTypeForColorspaceIsYuv(true))); },
         QStringLiteral("ProxyFrame: Buffer size of 6x2 didn't match expected size of 4x2")},
    };
    for (const Refusal& r : refusals)
        EXPECT_TRUE(exceptionReason(r.make).startsWith(r.reason)) << r.what << ": " << exceptionReason(r.make).toStdString();
}

TEST(DiskStageFiles, ProxiesRebuiltInBuffersThatHeldOtherPicturesShowOnlyTheirOwn)
{
    for (bool yuv : {false, true}) {
        SCOPED_TRACE(yuv ? "2vuy" : "ARGB");
        Files f;
        const int width = 32, height = 8;
        QFile(f.bulk).open(QIODevice::WriteOnly);
        auto bulk = std::make_shared<BulkFile>(f.bulk, BulkFile::ForAppending);
        FrameWriter writer(f.movie, bulk, true);
        auto read = std::make_shared<BulkFile>(f.bulk, BulkFile::ForReading);
        struct Stored {
            std::shared_ptr<RawFrame> frame;
            int64_t at;
            std::vector<DirtyRectMetadata> lengths;
        };
        // Each frame stored once, as the disk stage does; its proxies are made from that.
        auto store = [&](std::shared_ptr<RawFrame> frame, QRectF dirty) {
            frame->dirtyRects().push_back(dirty);
            const int64_t at = int64_t(bulk->size());
            auto lengths = writer.storeFrame(*frame, true);
            bulk->synchronize();
            return Stored{std::move(frame), at, std::move(lengths)};
        };
        auto proxy = [&](const Stored& s, std::shared_ptr<ProxyRawFrame> previous, std::shared_ptr<RebuildBuffers> spares) {
            return ProxyRawFrame::initWithGLCapturedFrame(*s.frame, std::move(previous), read, s.at, s.lengths, std::move(spares));
        };
        // A bright picture everywhere, then a keyframe that changed a small rectangle only, then a
        // delta on it that keeps its left half and changes a rectangle in the right half.
        const Stored full = store(makeFrame(width, height, yuv, 1, 1000, true, [](int x, int row) { return uint8_t(0xC0 + (x + row) % 32); }),
                                  QRectF(0, 0, width, height));
        const Stored small = store(makeFrame(width, height, yuv, 2, 2000, true, [](int x, int row) { return uint8_t(x * 7 + row * 13 + 1); }),
                                   QRectF(4, 2, 8, 2));
        auto deltaFrame = makeFrame(width, height, yuv, 3, 3000, false, [](int x, int row) { return uint8_t(90 - x - row); });
        RenderCoords c;
        c.vertRight = c.texRight = yuv ? width / 4 : width / 2;
        c.vertBottom = c.texBottom = height;
        deltaFrame->paintedRects().emplace_back(QRectF(0, 0, width / 2, height), c, QVariant());
        const Stored delta = store(deltaFrame, QRectF(20, 4, 6, 2));

        // What each rebuild shows in a buffer of its own.
        auto reference2 = proxy(small, nullptr, nullptr);
        auto reference3 = proxy(delta, reference2, nullptr);
        const QByteArray want2 = pictureBytes(*reference2), want3 = pictureBytes(*reference3);
        ASSERT_NE(want2, pictureBytes(*proxy(full, nullptr, nullptr)));

        auto spares = std::make_shared<RebuildBuffers>();
        auto first = proxy(full, nullptr, spares);
        PixelBuffer* bright = first->buffer().get();
        first.reset();
        EXPECT_EQ(spares->waiting(), 1u);
        auto second = proxy(small, nullptr, spares);
        EXPECT_EQ(second->buffer().get(), bright) << "the spare is used again";
        EXPECT_EQ(pictureBytes(*second), want2);

        // The delta takes its spares from its predecessor; the spare it gets holds the bright
        // picture again.
        auto again = proxy(full, nullptr, spares);
        bright = again->buffer().get();
        again.reset();
        auto third = proxy(delta, second, nullptr);
        second.reset();
        EXPECT_EQ(third->buffer().get(), bright);
        EXPECT_EQ(pictureBytes(*third), want3);

        // A buffer someone still holds (the encoder's last picture) is never handed out.
        std::shared_ptr<PixelBuffer> held = third->buffer();
        const size_t waiting = spares->waiting();
        third.reset();
        EXPECT_EQ(spares->waiting(), waiting);
        auto fourth = proxy(small, nullptr, spares);
        EXPECT_NE(fourth->buffer().get(), held.get());
        EXPECT_EQ(pictureBytes(*fourth), want2);
        PixelBufferLock lock(*held);
        QByteArray stillThere;
        for (int y = 0; y < height; ++y)
            stillThere.append(reinterpret_cast<const char*>(lock.data()) + y * held->bytesPerRow(), width * (yuv ? 2 : 4));
        EXPECT_EQ(stillThere, want3);
    }
}

TEST(DiskStageFiles, DamagedFilesGiveErrorsOrSkippedFramesNeverBadReads)
{
    Files f;
    const int width = 64, height = 24;
    Recording r = record(f, width, height, false, 8);
    r.writer.reset();
    const QByteArray bulk = readAll(f.bulk);
    const QByteArray db = readAll(f.db);

    // Cut inside frame 5's second block: frames 1..4 come back, the log names frame 5, rect 1.
    {
        auto store = DBStateStore::initWithExistingDatabase(f.db);
        auto cursor = store->cursorForSQL(QStringLiteral("select bitmap_loc, compressed_bitmap_len from dirty_rects where frame_no = 5"));
        ASSERT_TRUE(cursor->next());
        ASSERT_TRUE(cursor->next());
        const qint64 cut = cursor->longLongForColumn(0) + cursor->longLongForColumn(1) / 2;
        cursor.reset();
        store->close();
        writeAll(f.bulk, bulk.left(cut));
        captureDatabaseLines();
        EXPECT_EQ(readBack(f).size(), 4u);
        EXPECT_TRUE(logHas(QStringLiteral("Bulk file data exceeded by frame 5, rect 1.  Skipping remaining frames, we've run out of data")));
    }

    // Rows with rectangles outside the frame, negative positions and impossible lengths: those
    // frames are skipped (or their rectangle), the others rebuilt.
    writeAll(f.bulk, bulk);
    writeAll(f.db, db);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(f.db.toUtf8().constData(), &raw), SQLITE_OK);
        sqlite3_exec(raw,
                     "update dirty_rects set origin_x = 50, width = 40 where frame_no = 3;"
                     "update dirty_rects set origin_y = -7 where frame_no = 4;"
                     "update dirty_rects set compressed_bitmap_len = -5 where frame_no = 6;"
                     "update painted_rects set vl = -100, vr = 900 where frame_no = 7;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        captureDatabaseLines();
        auto frames = readBack(f);
        std::vector<int32_t> numbers;
        for (auto& p : frames) {
            p->buffer();
            numbers.push_back(p->frame_no());
        }
        EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 4, 5, 7, 8}));
        EXPECT_TRUE(logHas(QStringLiteral("Stored frame 3 is skipped: Validation: xPos + dirty rect width > video width")));
        EXPECT_TRUE(logHas(QStringLiteral("Stored frame 6 has a damaged block length")));
        EXPECT_TRUE(logHas(QStringLiteral("Painted area of frame 7 lies outside the frame")));
    }

    // Missing size rows: the reader refuses.
    writeAll(f.db, db);
    {
        auto store = DBStateStore::initWithExistingDatabase(f.db);
        sqlite3_exec(store->db(), "delete from state where name = 'frame.height';", nullptr, nullptr, nullptr);
        FrameReader reader(std::shared_ptr<DBStateStore>(std::move(store)), std::make_shared<BulkFile>(f.bulk, BulkFile::ForReading));
        EXPECT_EQ(exceptionReason([&] { reader.retrieveProxyFramesFrom(0, nullptr, nullptr); }),
                  QStringLiteral("Reader: Cannot reconstruct proxy frames - there is no essential data (buffer sizes missing)"));
    }

    // A seeded loop of damaged bulk files and databases: every run ends with frames or a clear
    // exception, and (under AddressSanitizer) without a bad read or write.
    Mutator mutate(20261217);
    int runs = 0, exceptions = 0, rebuilt = 0;
    for (int i = 0; i < 150; ++i) {
        QByteArray b = bulk, d = db;
        if (i % 3 != 1)
            mutate.damage(b);
        if (i % 3 != 0)
            mutate.damage(d);
        writeAll(f.bulk, b);
        writeAll(f.db, d);
        ++runs;
        try {
            for (auto& p : readBack(f)) {
                p->buffer();
                ++rebuilt;
            }
        } catch (const VMRException&) {
            ++exceptions;
        }
    }
    EXPECT_EQ(runs, 150);
    EXPECT_GT(rebuilt, 0);
    std::printf("damaged-input loop: %d runs, %d frames rebuilt, %d refused with an exception\n", runs, rebuilt, exceptions);
}
