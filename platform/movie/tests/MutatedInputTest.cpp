// Damaged movie files and atom containers: every one ends in the reader's error (an exception
// from open, a status, null with an error) or a valid answer; no allocation of what a damaged
// table claims, no foreign exception, no undefined behaviour (run with the sanitizers).

#include "AtomContainer.h"
#include "MovieAudioExtraction.h"
#include "MovieDocument.h"
#include "MovieFile.h"
#include "VMRException.h"

#include "Mutator.h"
#include "support/MovieTestSupport.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

using namespace movietest;

namespace {

// The three tests with random damage each start their own generator from this one seed, so the
// damage in one does not depend on which others ran. Their traces print seed and round, which is
// what a failure needs to be repeated.
const uint64_t kSeed = testsupport::mutationSeed(47);

// The caller guarantees four bytes from `at` on; nothing is checked here. Reading through unsigned
// bytes matters: a plain char of 0x80 or more could be sign-extended and spoil the higher bits.
// The bytes 00 00 01 2C give 300.
uint32_t be32(const QByteArray& b, qsizetype at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(b.constData() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Overwrites four bytes in place, so the length of the file and every offset in it stay as they
// were. The shifts run 24, 16, 8, 0, which puts the high byte first: 0x00010000 becomes 00 01 00
// 00.
void putBe32(QByteArray& b, qsizetype at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (24 - 8 * i));
}

// The high word goes first, so the eight bytes together are big-endian like the 32-bit fields.
void putBe64(QByteArray& b, qsizetype at, uint64_t v)
{
    putBe32(b, at, uint32_t(v >> 32));
    putBe32(b, at + 4, uint32_t(v));
}

// Start of the n-th (0-based) atom of a type inside [from, to): where its size field is.
qsizetype findAtom(const QByteArray& file, const char* type, int n, qsizetype from)
{
    // One before `from`, because the search below starts at `at + 1`; the first one then begins at
    // `from` itself and each later one just past the previous match.
    qsizetype at = from - 1;
    for (int i = 0; i <= n; ++i) {
        // This compares bytes and does not walk the atoms, so n counts occurrences of the four
        // letters after `from`. With `from` at the header, 0 is the video track's table and 1 the
        // sound track's, in the order the tracks were made.
        at = file.indexOf(type, at + 1);
        if (at < 0)
            return -1;
    }
    // The type follows the 32-bit size, so the atom starts four bytes before the match.
    return at - 4;
}

// Replaces the atom at `at` with `atom` and resizes the atoms that hold it (32-bit sizes), so the
// file stays well formed around the change. The atom must be inside the last top-level atom,
// so that nothing after it moves.
bool replaceAtom(QByteArray& file, qsizetype at, const QByteArray& atom)
{
    // The atoms descended through on the way to `at`, outermost first; these are the ones whose
    // sizes must change with the replacement.
    QList<qsizetype> parents;
    // The window of sibling atoms being searched: at first the whole file, then the contents of
    // the atom that holds `at`.
    qsizetype pos = 0, end = file.size();
    for (;;) {
        bool inside = false;
        for (qsizetype p = pos; p + 8 <= end;) {
            const qsizetype size = be32(file, p);
            // An atom is at least its 8-byte header. Stopping here also keeps the walk from
            // standing still on a size of 0.
            if (size < 8)
                return false;
            if (p == at) {
                // Signed, since the new atom may be shorter. Replacing 28 bytes by 56 gives +28
                // for every parent; a negative delta also comes out right after the conversion to
                // 32 bits.
                const qsizetype delta = atom.size() - size;
                file.replace(at, size, atom);
                // The parents all start before `at`, so their recorded positions still hold after
                // the bytes behind them have moved.
                for (qsizetype parent : parents)
                    putBe32(file, parent, uint32_t(be32(file, parent) + delta));
                return true;
            }
            if (at > p && at < p + size) {
                parents.append(p);
                // The children are taken to start right after the 8-byte header. That holds for
                // plain containers such as 'moov', 'trak' and 'edts', not for atoms with fields of
                // their own before their children.
                pos = p + 8;
                end = p + size;
                inside = true;
                break;
            }
            p += size;
        }
        // No atom in this window starts at `at` or holds it, so the position is not an atom's
        // start and the file is left unchanged.
        if (!inside)
            return false;
    }
}

// A small movie with what a recording holds: a video track with sync and non-sync frames and
// display offsets, a three-channel PCM track (stored as 'lpcm' version 2), edits with an empty
// segment. Its header is the file's last atom.
struct Fixture {
    // Owns the folder of the source and of every file write() makes; they are removed with the
    // fixture.
    QTemporaryDir dir;
    QString source;
    QByteArray bytes;
    // The header's byte range, end exclusive: the searches for tables start at its beginning, and
    // the mutator is given both ends.
    qsizetype moovAt = 0, moovEnd = 0;

    // The steps are checked with EXPECT because the ASSERT macros return from the function, which
    // a constructor does not allow.
    Fixture()
    {
        source = dir.filePath(QStringLiteral("source.mov"));
        auto m = MovieFile::create(source, 600);
        Track* v = m->newTrack(MediaType::Video, 600, QSizeF(16, 8));
        const int vd = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 8));
        Track* a = m->newTrack(MediaType::Sound, 8000, {}, 1.0);
        const int ad = a->media()->addSampleDescription(SampleDescription::linearPCM(8000, 3, 16, false, false));
        EXPECT_TRUE(m->beginEdits(v->media()).ok());
        EXPECT_TRUE(m->beginEdits(a->media()).ok());
        // Twelve video samples of 50 units make 600, one second at the media's scale. The sound
        // gets 12 x 400 = 4800 frames, 0.6 seconds at 8000 per second.
        for (int n = 0; n < 12; ++n) {
            const QByteArray frame = uyvyFrame(16, 8, n);
            // Frames 1, 4, 7 and 10 get a display offset, and frames 0, 4 and 8 are sync samples.
            // So the header has both a 'ctts' and a sync table for the damage to hit.
            EXPECT_TRUE(m->addMediaSample(v->media(), frame.constData(), frame.size(), 50, n % 3 == 1 ? 50 : 0, vd, 1,
                                          n % 4 ? SampleFlag::NotSync : 0)
                            .ok());
            const QByteArray pcm = pcmFrames(400, 3, 2, n);
            EXPECT_TRUE(m->addMediaSample(a->media(), pcm.constData(), pcm.size(), 1, 0, ad, 400, 0).ok());
        }
        EXPECT_TRUE(m->endEdits(v->media()).ok());
        EXPECT_TRUE(m->endEdits(a->media()).ok());
        EXPECT_TRUE(m->insertMediaIntoTrack(v, 0, 0, 300).ok());
        // Continues the media where the first insertion stopped, at 300, so the two pieces make a
        // single edit; the test of the undamaged movie counts on that.
        EXPECT_TRUE(m->insertMediaIntoTrack(v, -1, 300, 300).ok());
        EXPECT_TRUE(m->insertMediaIntoTrack(a, 0, 0, a->media()->duration()).ok());
        // Puts the empty segment before the sound, which gives this track an edit list of more
        // than one plain entry.
        EXPECT_TRUE(m->setTrackOffset(a, 60).ok());
        EXPECT_TRUE(m->close().ok());

        QFile f(source);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
        const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(source);
        for (const MovieFile::FileAtom& atom : atoms)
            if (atom.type == fourCC("moov")) {
                moovAt = atom.offset;
                moovEnd = atom.offset + atom.size;
            }
        // replaceAtom() relies on this: a header that grows at the end of the file moves no media
        // data, so the chunk offsets stay true.
        EXPECT_EQ(moovEnd, bytes.size()) << "the header is the last atom";
    }

    // Truncates, so a shorter file leaves no tail of the previous one. With the default name each
    // call overwrites the last file. The QFile closes on return, so the content is on its way to
    // disk before the caller opens the path.
    QString write(const QByteArray& content, const QString& name = QStringLiteral("mutated.mov")) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
};

// Returns the first status that is not 0, or 0 when the sound ended or four passes went through.
// The extraction's format decides how many buffers there are and how wide a frame is in each.
int fillSome(MovieAudioExtraction& x)
{
    const codec::PCMFormat f = x.streamFormat();
    std::vector<std::vector<uint8_t>> buffers(size_t(f.bufferCount()), std::vector<uint8_t>(size_t(1024) * f.bytesPerFrameInBuffer()));
    std::vector<uint8_t*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    int status = 0;
    bool complete = false;
    // At most 4 x 1024 = 4096 frames are asked for, so a damaged file that claims hours of sound
    // does not hold up the test.
    for (int pass = 0; pass < 4 && status == 0 && !complete; ++pass) {
        // Set anew for each pass, since fill() gets its address; it must not exceed the 1024
        // frames each buffer has room for.
        int64_t frames = 1024;
        status = x.fill(&frames, pointers.data(), int(pointers.size()), &complete);
    }
    return status;
}

// Everything a player asks of a movie, each answer checked for being an answer or an error.
void readEverything(const QString& path)
{
    // Shared, because the track segments gathered for the extraction below hold the movie too.
    std::shared_ptr<MovieFile> m;
    try {
        m = MovieFile::open(path);
    } catch (const VMRException& e) {
        // Only the layer's own exception is caught, and it must give a reason. Any other type
        // leaves this function and fails the test.
        EXPECT_FALSE(e.reason().isEmpty());
        return;
    }
    (void)m->duration();
    (void)m->naturalSize();
    (void)m->metadata();
    const uint32_t flagSets[] = {NextTime::MediaSample, NextTime::SyncSample | NextTime::EdgeOK,
                                 NextTime::TrackEdit | NextTime::MediaEdit};
    QList<SegmentList> sound;
    for (Track* t : m->tracks()) {
        const int64_t d = t->duration();
        (void)t->offset();
        (void)t->edits();
        // The start, the middle, the last unit and the end. For an empty track d is 0, so this
        // also asks for time -1.
        for (int64_t time : {int64_t(0), d / 2, d - 1, d}) {
            (void)t->trackTimeToMediaTime(time);
            for (uint32_t flags : flagSets) {
                (void)t->nextInterestingTime(flags, time, 1.0);
                (void)t->nextInterestingTime(flags, time, -1.0);
            }
        }
        Media* media = t->media();
        for (int i = 1; i <= media->sampleDescriptionCount(); ++i)
            (void)media->sampleDescription(i).description();
        // A damaged table may leave no samples at all; then 1, 2 and 0 are asked for, numbers that
        // do not exist, and each must come back as an error with a message.
        const int64_t count = media->sampleCount();
        MediaSample s;
        for (int64_t i : {int64_t(1), int64_t(2), count / 2, count}) {
            const MovieStatus st = media->sample(i, &s, 4096);
            if (!st.ok()) {
                EXPECT_FALSE(st.message.isEmpty());
            } else {
                // A read that reports success must have delivered all the bytes the sample claims.
                EXPECT_EQ(s.data.size(), s.size);
            }
        }
        if (const MovieStatus st = media->sampleAtTime(media->duration() / 2, &s); !st.ok()) {
            EXPECT_FALSE(st.message.isEmpty());
        }
        (void)media->sampleNumberAtDisplayTime(media->duration() / 2);
        (void)media->nextInterestingTime(NextTime::MediaSample, 0, 1.0);
        if (t->mediaType() == MediaType::Sound)
            sound.append({TrackSegment{m, t, 0, d, 0}});
    }
    // The constructor refuses by exception and fill() by status. The status is dropped, because
    // either outcome is allowed here.
    try {
        MovieAudioExtraction x(sound, m->timeScale());
        (void)fillSome(x);
    } catch (const VMRException& e) {
        EXPECT_FALSE(e.reason().isEmpty());
    }

    // The document layer reports failure by a null result with the error filled in, not by an
    // exception, so a null without an error is the failure looked for.
    VMRError error;
    std::unique_ptr<MovieDocument> doc = MovieDocument::open(path, &error);
    if (!doc) {
        EXPECT_FALSE(error.isNull());
        return;
    }
    for (int64_t time : {int64_t(0), doc->duration() / 2}) {
        VMRError frameError;
        if (doc->frameImageAtTime(time, {}, &frameError).isNull()) {
            EXPECT_FALSE(frameError.isNull());
        }
    }
}

} // namespace

// GoogleTest makes a new object for each test, so every test gets a freshly written movie and its
// own folder.
class MutatedMovies : public ::testing::Test {
protected:
    Fixture fx;
};

// The control for the tests below: the movie reads correctly before any damage, so what they see
// comes from the damage.
TEST_F(MutatedMovies, TheUndamagedMovieReadsInFull)
{
    auto m = MovieFile::open(fx.source);
    ASSERT_EQ(m->tracks().size(), 2);
    EXPECT_EQ(m->tracks()[0]->edits().size(), 1);
    EXPECT_EQ(m->tracks()[1]->offset(), 60);
    EXPECT_EQ(m->tracks()[1]->media()->sampleDescription(1).channels, 3u);
    readEverything(fx.source);
}

// Sample sizes no file can hold: the reads fail with the reader's error instead of asking for
// gigabytes (or a terabyte) of memory first.
TEST_F(MutatedMovies, SampleSizesBeyondTheFileAreErrors)
{
    // The first is 4 GiB less one byte, and -1 if taken as signed. The second is 512 MiB, positive
    // either way; over the 4800 sound samples it claims more than 2 TiB.
    for (uint32_t size : {0xFFFFFFFFu, 0x20000000u}) {
        SCOPED_TRACE(size);
        // Every track's samples: the size all of them share.
        QByteArray bytes = fx.bytes;
        for (int track = 0; track < 2; ++track) {
            const qsizetype stsz = findAtom(bytes, "stsz", track, fx.moovAt);
            ASSERT_GT(stsz, 0);
            // In 'stsz' the shared size follows the 8-byte header and the version and flags, hence
            // +12. A value of 0 would mean a table of separate sizes, and patching this field
            // would not test the same thing.
            ASSERT_NE(be32(bytes, stsz + 12), 0u) << "sizes are constant";
            putBe32(bytes, stsz + 12, size);
        }
        const QString path = fx.write(bytes);

        // Opening is expected to succeed: the sizes are only held against the file when a sample
        // is read.
        auto m = MovieFile::open(path);
        MediaSample s;
        for (Track* t : m->tracks()) {
            const MovieStatus st = t->media()->sample(1, &s, 100);
            EXPECT_EQ(st.code, MovieErr::invalidSampleTable) << st.message.toStdString();
            EXPECT_TRUE(s.data.isEmpty());
        }

        VMRError error;
        auto doc = MovieDocument::open(path, &error);
        ASSERT_TRUE(doc) << error.localizedDescription().toStdString();
        VMRError frameError;
        EXPECT_TRUE(doc->frameImageAtTime(0, {}, &frameError).isNull());
        EXPECT_FALSE(frameError.isNull());
        MovieAudioExtraction x(*doc);
        EXPECT_NE(fillSome(x), 0);
    }
}

// Channel counts that no layout holds: the extraction is refused with its exception.
TEST_F(MutatedMovies, ChannelCountsBeyondTheLayoutsAreRefused)
{
    // These include a count that is negative as a signed number and one whose low 16 bits are 6,
    // which would look plausible if it were narrowed before the check.
    for (uint32_t channels : {0x7F000000u, 0x80000000u, 0x35000006u, 65u}) {
        SCOPED_TRACE(channels);
        QByteArray bytes = fx.bytes;
        const qsizetype entry = bytes.indexOf("lpcm", fx.moovAt) - 4;
        ASSERT_GT(entry, 0);
        // Confirms that offset 48 from the entry's start really is the channel count, so a change
        // in how the entry is written stops the test instead of damaging another field.
        ASSERT_EQ(be32(bytes, entry + 48), 3u) << "the version-2 channel count";
        putBe32(bytes, entry + 48, channels);
        VMRError error;
        auto doc = MovieDocument::open(fx.write(bytes), &error);
        // Refusal is accepted at either of two points: here with an error, or below when the
        // extraction is built.
        if (!doc) {
            EXPECT_FALSE(error.isNull());
            continue;
        }
        try {
            MovieAudioExtraction x(*doc);
            ADD_FAILURE() << "the extraction took " << channels << " channels";
        } catch (const VMRException& e) {
            EXPECT_EQ(movieErrorCode(e), MovieErr::invalidSampleDescription) << e.reason().toStdString();
        }
    }
}

// Times whose sums pass 64 bits, and more samples than memory holds: the file is refused when it
// is opened.
TEST_F(MutatedMovies, TimesAndCountsBeyondAnyMovieAreRefused)
{
    // `damage` edits a copy of the movie and returns false if an atom it needs is absent, so a
    // case cannot pass without its damage. Code and reason must both match, which shows that the
    // intended check refused the file.
    struct Case {
        const char* what;
        std::function<bool(QByteArray&)> damage;
        int code;
        const char* reason;
    };
    const qsizetype moov = fx.moovAt;
    const Case cases[] = {
        {"stts 0xFFFFFFFF x 0xFFFFFFFF with stsc {1, 0xFFFFFFFF, 1}",
         [moov](QByteArray& b) {
             const qsizetype stts = findAtom(b, "stts", 1, moov), stsc = findAtom(b, "stsc", 1, moov),
                             stsz = findAtom(b, "stsz", 1, moov);
             if (stts < 0 || stsc < 0 || stsz < 0)
                 return false;
             // The three tables must agree on the number of samples, or a mismatch could be
             // reported first. The total is (2^32 - 1)^2, about 1.8e19, twice what a signed 64-bit
             // time holds.
             putBe32(b, stts + 16, 0xFFFFFFFF);
             putBe32(b, stts + 20, 0xFFFFFFFF);
             putBe32(b, stsc + 20, 0xFFFFFFFF);
             putBe32(b, stsz + 16, 0xFFFFFFFF);
             return true;
         },
         MovieErr::invalidSampleTable, "last longer than a medium can"},
        {"4294967295 video samples with display offsets",
         [moov](QByteArray& b) {
             const qsizetype stts = findAtom(b, "stts", 0, moov), stsc = findAtom(b, "stsc", 0, moov),
                             stsz = findAtom(b, "stsz", 0, moov);
             if (stts < 0 || stsc < 0 || stsz < 0 || findAtom(b, "ctts", 0, moov) < 0)
                 return false;
             // The duration of 50 stays, so the total is about 2.1e11 and fits easily; here it is
             // the count of samples that is refused. The 'ctts' looked up above is not changed,
             // only required.
             putBe32(b, stts + 16, 0xFFFFFFFF);
             putBe32(b, stsc + 20, 0xFFFFFFFF);
             putBe32(b, stsz + 16, 0xFFFFFFFF);
             return true;
         },
         MovieErr::invalidSampleTable, "samples with display offsets"},
        {"two version-1 edits of 0x7FFFFFFFFFFFFFFF",
         [moov](QByteArray& b) {
             const qsizetype elst = findAtom(b, "elst", 0, moov);
             if (elst < 0)
                 return false;
             // 8 bytes of header, 8 of version and entry count, and two entries of 20: 56 bytes.
             // Each entry is a 64-bit duration, a 64-bit media time and a 32-bit rate, so they
             // start at 16 and 36.
             QByteArray atom(8 + 8 + 2 * 20, '\0');
             putBe32(atom, 0, uint32_t(atom.size()));
             atom.replace(4, 4, "elst");
             atom[8] = 1; // version 1: 64-bit times
             putBe32(atom, 12, 2);
             for (int i = 0; i < 2; ++i) {
                 // The largest signed 64-bit value: each duration is valid alone, and only the sum
                 // of the two overflows.
                 putBe64(atom, 16 + 20 * i, 0x7FFFFFFFFFFFFFFFULL);
                 putBe64(atom, 24 + 20 * i, 0);
                 // The rate 1.0 as a 16.16 fixed-point number.
                 putBe32(atom, 32 + 20 * i, 0x00010000);
             }
             // The new list may differ in length from the old one, so the sizes of the atoms
             // around it have to follow.
             return replaceAtom(b, elst, atom);
         },
         MovieErr::badEditList, "time out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = fx.bytes;
        ASSERT_TRUE(c.damage(bytes));
        try {
            MovieFile::open(fx.write(bytes));
            ADD_FAILURE() << "the file opened";
        } catch (const VMRException& e) {
            EXPECT_EQ(movieErrorCode(e), c.code) << e.reason().toStdString();
            EXPECT_TRUE(e.reason().contains(QLatin1String(c.reason))) << e.reason().toStdString();
        }
    }
}

TEST_F(MutatedMovies, EveryDamagedHeaderGivesAnAnswerOrAnError)
{
    testsupport::Mutator mutator(kSeed);
    int opened = 0;
    const int rounds = testsupport::mutationRounds(300);
    // Each round damages the undamaged bytes afresh, so damage does not pile up and a failing
    // round stands on its own.
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        // Mostly the header, which the reader interprets; now and then anywhere.
        const QByteArray bytes = round % 8 == 0 ? mutator.mutate(fx.bytes, 6)
                                                : mutator.mutate(fx.bytes, fx.moovAt, fx.moovEnd, 6);
        const QString path = fx.write(bytes);
        readEverything(path);
        opened += MovieFile::canOpen(path) ? 1 : 0;
    }
    // Damage that leaves the file readable and damage that does not both occur.
    EXPECT_GT(opened, 0);
    EXPECT_LT(opened, rounds);
}

// A fragmented MP4 (ffmpeg's), damaged mostly in its fragment headers ('moof' with 'tfhd',
// 'tfdt', 'trun') and now and then in the track defaults of its header ('mvex').
TEST(MutatedFragments, EveryDamagedFragmentGivesAnAnswerOrAnError)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("fragmented.mp4"));
    QString error;
    // Keyframes come at most 8 frames apart and each starts a fragment, so the 30 frames give at
    // least four video fragments to damage.
    ASSERT_TRUE(movietest::makeMovie(source,
                          {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=30", "-f", "lavfi", "-i", "sine=r=8000", "-t", "1",
                           "-c:v", "libx264", "-bf", "2", "-g", "8", "-c:a", "aac", "-ac", "1", "-movflags",
                           "+frag_keyframe+empty_moov"},
                          &error))
        << error.toStdString();
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Start and end, exclusive, of each fragment header. The mutator is given these ranges and not
    // the media data between them.
    QList<std::pair<qsizetype, qsizetype>> moofs;
    std::pair<qsizetype, qsizetype> moov{0, 0};
    for (const MovieFile::FileAtom& a : MovieFile::scanAtoms(source)) {
        if (a.type == fourCC("moof"))
            moofs.append({qsizetype(a.offset), qsizetype(a.offset + a.size)});
        if (a.type == fourCC("moov"))
            moov = {qsizetype(a.offset), qsizetype(a.offset + a.size)};
    }
    ASSERT_GE(moofs.size(), 2);
    ASSERT_GT(MovieFile::open(source)->tracks()[0]->media()->sampleCount(), 0);

    testsupport::Mutator mutator(kSeed);
    const QString path = dir.filePath(QStringLiteral("mutated.mp4"));
    int opened = 0;
    const int rounds = testsupport::mutationRounds(300);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        // Rounds 0, 8, 16 and so on damage the header and the others go through the fragments in
        // turn: with four fragments, round 9 damages the second.
        const auto range = round % 8 == 0 ? moov : moofs[round % moofs.size()];
        const QByteArray damaged = mutator.mutate(bytes, range.first, range.second, 4);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        // Closed before the path is opened again, so that no bytes are still waiting in the
        // buffer.
        out.close();
        readEverything(path);
        opened += MovieFile::canOpen(path) ? 1 : 0;
    }
    // Guards against a run that proves nothing: if every file were refused, or none, one of the
    // two ways out would go untested.
    EXPECT_GT(opened, 0);
    EXPECT_LT(opened, rounds);
}

TEST(MutatedAtomContainers, ParseToAContainerOrAStatus)
{
    // A small tree with what the format offers: a parent with two children, two atoms of the same
    // type told apart by their ID, and one without data.
    AtomContainer source;
    AtomContainer::Ref parent = 0, leaf = 0;
    ASSERT_EQ(source.insertChild(AtomContainer::kRoot, fourCC("sptl"), 1, 0, {}, &parent), 0);
    ASSERT_EQ(source.insertChild(parent, fourCC("cmpr"), 1, 0, QByteArray("avc1"), &leaf), 0);
    // The length is given because the data starts with a zero byte; taken as a C string it would
    // be empty.
    ASSERT_EQ(source.insertChild(parent, fourCC("qual"), 1, 0, QByteArray("\x00\x00\x03\x00", 4), &leaf), 0);
    ASSERT_EQ(source.insertChild(AtomContainer::kRoot, fourCC("tprl"), 1, 0, QByteArray(12, 'x'), &leaf), 0);
    ASSERT_EQ(source.insertChild(AtomContainer::kRoot, fourCC("tprl"), 2, 0, QByteArray(), &leaf), 0);
    const QByteArray bytes = source.data();

    testsupport::Mutator mutator(kSeed);
    int parsed = 0;
    const int rounds = testsupport::mutationRounds(400);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round);
        const QByteArray damaged = mutator.mutate(bytes);
        AtomContainer c;
        const int status = AtomContainer::fromData(damaged, &c);
        if (status != 0) {
            // Errors are negative, so a positive status is a failure too.
            EXPECT_LT(status, 0);
            continue;
        }
        ++parsed;
        // A parsed container answers every walk and stores itself again the same way.
        std::function<void(AtomContainer::Ref, int)> walk = [&](AtomContainer::Ref atom, int depth) {
            // The root is depth 0 and leaves are walked as well, so 'cmpr' in the source is
            // reached at depth 2. A failed ASSERT only leaves this call of the lambda; the outer
            // walks go on.
            ASSERT_LE(depth, AtomContainer::kMaxDepth + 1);
            AtomContainer::Ref child = 0;
            // `child` is both the atom to continue after and the result: 0 asks for the first
            // child, and 0 coming back ends the list.
            while (c.nextChildAnyType(atom, child, &child) == 0 && child) {
                QByteArray data;
                (void)c.atomData(child, &data);
                walk(child, depth + 1);
            }
        };
        walk(AtomContainer::kRoot, 0);
        AtomContainer again;
        // The damaged input itself need not match what is stored; only the container parsed from
        // it must survive being written and read again.
        EXPECT_EQ(AtomContainer::fromData(c.data(), &again), 0);
        EXPECT_EQ(again, c);
    }
    // Without at least one container that parsed, the walk and the comparison above would never
    // have run.
    EXPECT_GT(parsed, 0);
}
