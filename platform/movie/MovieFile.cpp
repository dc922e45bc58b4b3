/*
 * Keeps a movie in one file to which media data and headers are appended, and reads, edits,
 * recovers and flattens such files. Samples go into an open 'mdat' atom and into the medium's
 * table in memory; updateMovieInStorage then closes that atom, appends a complete new 'moov',
 * syncs it, and only then turns the older headers into 'free'. Opening takes the last header that
 * parses and can add samples found after it from the records written in front of them. fileEnd_ is
 * where the next append goes, reservedEnd_ is how far disk blocks are held, and dirty_ says that
 * the header on disk is behind. One recursive mutex guards this state, so public methods may call
 * each other.
 */
#include "MovieFile.h"

#include "AtomReader.h"
#include "AtomWriter.h"
#include "DestinationFile.h"
#include "FileNames.h"
#include "Format.h"
#include "MovieFragments.h"
#include "VMRException.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Seconds between 1904-01-01 (the file format's epoch) and 1970-01-01.
constexpr int64_t kEpochOffset = 2082844800;
// An 8-byte atom header and three fields of 4 bytes.
constexpr qsizetype kFtypSize = 20;
// Headers larger than this are not believed (a torn or foreign file).
constexpr int64_t kMaxMoovSize = int64_t(1) << 31;
// Copy block of a flatten; also how often its progress is reported.
constexpr int64_t kCopyBlock = 4 << 20;
// Room kept past the end of the file beyond the bound of the next header (the movie's own
// atoms, edits, user data), and how far ahead blocks are allocated at a time.
constexpr int64_t kHeaderSlack = 64 << 10;
constexpr int64_t kReserveStep = 1 << 20;
// At most what a new track adds to the header before its samples.
constexpr int64_t kTrackHeaderBound = 4096;
// Text language of user-data strings: a packed ISO code says the text is UTF-8 ("und").
constexpr uint16_t kUndeterminedLanguage = 0x55C4;

// No encoder holds a picture back for longer than this: a display offset beyond it is damage.
// (A decoder reorders at most 16 pictures, and a recording writes one at every tick.)
constexpr int kMaxDisplayOffsetSeconds = 600;

// The record in front of each sample of a recording (setRecordsSamples), big-endian: a mark, the
// number of its first sample in the medium (1-based, 64 bits), the track ID, the size of each
// sample, the count, the decode duration of each, the display offset, the flags, the description
// index, and a checksum of all that.
constexpr qsizetype kSampleRecordSize = 48;
constexpr uint64_t kSampleRecordMark = 0x676C6D7472534D50ull; // "glmtrSMP"

uint32_t be32(const unsigned char* p);

// The decoded form of a record. On disk it takes 8 bytes of mark, 8 of sample number, seven 32-bit
// fields (28) and 4 of checksum, 48 in all. Changing a field means changing the writer, the reader
// and kSampleRecordSize together.
struct SampleRecord {
    uint64_t sampleNumber = 0;
    uint32_t trackID = 0;
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t duration = 0;
    int32_t displayOffset = 0;
    uint32_t flags = 0;
    uint32_t description = 0;
};

// The record's bytes into out (kSampleRecordSize of them), written with its sample in one call.
void sampleRecord(const SampleRecord& r, unsigned char* out)
{
    qToBigEndian(kSampleRecordMark, out);
    qToBigEndian(r.sampleNumber, out + 8);
    unsigned char* p = out + 16;
    // The order of this list is the layout that readSampleRecord expects at the byte offsets 16,
    // 20, 24, 28, 32, 36 and 40. The display offset is signed and travels as its 32-bit pattern.
    for (uint32_t v : {r.trackID, r.size, r.count, r.duration, uint32_t(r.displayOffset), r.flags, r.description}) {
        qToBigEndian(v, p);
        p += 4;
    }
    // After seven fields p stands at 16 + 28 = 44, and the checksum covers the 44 bytes before it.
    // qChecksum yields 16 bits, so the upper half of the stored word is zero.
    qToBigEndian(uint32_t(qChecksum(QByteArrayView(reinterpret_cast<const char*>(out), kSampleRecordSize - 4))), p);
}

// A record read back; false for bytes that are not one (samples of a writer without records, a
// record cut short by a crash).
bool readSampleRecord(const unsigned char* p, SampleRecord* r)
{
    const uint64_t mark = (uint64_t(be32(p)) << 32) | be32(p + 4);
    // Both the mark and the checksum must hold. Media bytes that happen to contain the mark still
    // fail on the checksum, and *r is not touched when the answer is false.
    if (mark != kSampleRecordMark ||
        be32(p + 44) != qChecksum(QByteArrayView(reinterpret_cast<const char*>(p), kSampleRecordSize - 4)))
        return false;
    r->sampleNumber = (uint64_t(be32(p + 8)) << 32) | be32(p + 12);
    r->trackID = be32(p + 16);
    r->size = be32(p + 20);
    r->count = be32(p + 24);
    r->duration = be32(p + 28);
    r->displayOffset = int32_t(be32(p + 32));
    r->flags = be32(p + 36);
    r->description = be32(p + 40);
    return true;
}

int64_t now1904()
{
    return int64_t(std::time(nullptr)) + kEpochOffset;
}

// A full disk and an exhausted quota answer the same code, as do the three forms of refused
// access. Anything not listed becomes ioErr.
int codeForErrno(int e)
{
    switch (e) {
    case ENOSPC:
    case EDQUOT: return MovieErr::dskFulErr;
    case ENOENT: return MovieErr::fnfErr;
    case EEXIST: return MovieErr::dupFNErr;
    case EACCES:
    case EPERM:
    case EROFS: return MovieErr::permErr;
    case ENOMEM: return MovieErr::memFullErr;
    default: return MovieErr::ioErr;
    }
}

QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

QByteArray ftypAtom()
{
    AtomWriter w(kFtypSize);
    const qsizetype s = w.begin(fourCC("ftyp"));
    w.fourcc(fourCC("qt  "));
    w.u32(0x20050300);
    w.fourcc(fourCC("qt  "));
    w.end(s);
    return w.take();
}

// The parts, one after the other from offset, in as few calls as the kernel takes (a short write
// goes on where it ended).
bool pwriteAll(int fd, iovec* parts, int count, int64_t offset, int* err)
{
    for (;;) {
        // Parts used up or empty from the start are stepped over, so a call with a head of 0 bytes
        // writes the data alone. The caller's array is changed on the way and cannot be used
        // again.
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        if (count == 0)
            return true;
        const ssize_t n = ::pwritev(fd, parts, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        // A write that reports no progress is turned into an error, because repeating it could
        // loop forever.
        if (n == 0) {
            *err = EIO;
            return false;
        }
        offset += n;
        // Moves the parts past what was written. With parts of 48 and 1000 bytes and 300 written,
        // the first is used up and the second starts 252 bytes further with 748 left.
        for (auto left = size_t(n); left > 0;) {
            const size_t taken = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<char*>(parts->iov_base) + taken;
            parts->iov_len -= taken;
            left -= taken;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
    }
}

bool pwriteAll(int fd, const void* data, int64_t size, int64_t offset, int* err)
{
    iovec part{const_cast<void*>(data), size_t(size)};
    return pwriteAll(fd, &part, 1, offset, err);
}

// head, then data right after it, in one call: a sample and its record reach the file together.
bool pwriteAll(int fd, const void* head, int64_t headSize, const void* data, int64_t size, int64_t offset, int* err)
{
    iovec parts[2] = {{const_cast<void*>(head), size_t(headSize)}, {const_cast<void*>(data), size_t(size)}};
    return pwriteAll(fd, parts, 2, offset, err);
}

// Reads exactly size bytes or fails. *err tells the two failures apart: an errno value when the
// system refused, 0 when the file ended first. Callers rely on that 0 to word their message and to
// choose their error code.
bool preadAll(int fd, void* data, int64_t size, int64_t offset, int* err)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        // One call asks for at most 1 GiB; larger reads go on in the loop.
        const ssize_t n = ::pread(fd, p, size_t(std::min<int64_t>(size, 1 << 30)), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        if (n == 0) {
            *err = 0; // end of file
            return false;
        }
        p += n;
        size -= n;
        offset += n;
    }
    return true;
}

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One atom as found in the file. The size counts the atom's own header, so offset + size is where
// the next one starts, and offset + headerSize is where the payload starts.
struct ScannedAtom {
    FourCC type = 0;
    int64_t offset = 0;
    int64_t size = 0;
    int headerSize = 8;
    bool openEnded = false; // size field 0
};

// Walks the top-level atoms; *validEnd is where the last whole atom ends (a torn tail follows
// when it is before the end of the file).
QList<ScannedAtom> scanTopLevel(int fd, int64_t fileSize, int64_t* validEnd)
{
    QList<ScannedAtom> atoms;
    int64_t pos = 0;
    while (fileSize - pos >= 8) {
        unsigned char h[16];
        int err = 0;
        // The last atom of a file may be 8 bytes long, so fewer than 16 bytes are asked for when
        // fewer remain.
        const int64_t want = std::min<int64_t>(16, fileSize - pos);
        if (!preadAll(fd, h, want, pos, &err))
            break;
        ScannedAtom a;
        a.offset = pos;
        a.type = be32(h + 4);
        uint64_t size = be32(h);
        // A size field of 1 announces a 64-bit size after the type, which makes the header 16
        // bytes long. A size of 0 means that the atom reaches to the end of the file, and nothing
        // can follow it.
        if (size == 1) {
            if (want < 16)
                break;
            size = (uint64_t(be32(h + 8)) << 32) | be32(h + 12);
            a.headerSize = 16;
        } else if (size == 0) {
            size = uint64_t(fileSize - pos);
            a.openEnded = true;
        }
        // An atom smaller than its own header would stall or derail the walk, and one that reaches
        // past the end is torn. Either ends the list with pos at the atom's start, which becomes
        // *validEnd: 5000 bytes claimed at 800 in a file of 1000 gives 800.
        if (size < uint64_t(a.headerSize) || size > uint64_t(fileSize - pos))
            break;
        a.size = int64_t(size);
        atoms.append(a);
        pos += a.size;
        if (a.openEnded)
            break;
    }
    *validEnd = pos;
    return atoms;
}

// The result means something only when *known is true; for another handler Video is merely a
// filler value. parseTrack leaves such tracks out.
MediaType mediaTypeFor(FourCC handler, bool* known)
{
    *known = true;
    if (handler == fourCC("vide"))
        return MediaType::Video;
    if (handler == fourCC("soun"))
        return MediaType::Sound;
    if (handler == fourCC("tmcd"))
        return MediaType::TimeCode;
    *known = false;
    return MediaType::Video;
}

void writeTimes(AtomWriter& w, bool wide, int64_t creation, int64_t modification)
{
    if (wide) {
        w.u64(uint64_t(creation));
        w.u64(uint64_t(modification));
    } else {
        w.u32(uint32_t(creation));
        w.u32(uint32_t(modification));
    }
}

bool fitsU32(int64_t v)
{
    return v >= 0 && v <= int64_t(0xFFFFFFFFu);
}

// For header fields that exist in 32 bits only: -5 becomes 0, and a value above 4294967295 becomes
// 4294967295.
uint32_t clampU32(int64_t v)
{
    return uint32_t(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creating and opening

std::unique_ptr<MovieFile> MovieFile::create(const QString& path, int32_t timeScale, bool replaceExisting)
{
    return create(path, timeScale, replaceExisting ? CreateMode::Replace : CreateMode::New);
}

std::unique_ptr<MovieFile> MovieFile::create(const QString& path, int32_t timeScale, CreateMode mode)
{
    if (path.isEmpty())
        throwMovieError(MovieErr::paramErr, QStringLiteral("Cannot create a movie file without a path"));
    if (timeScale <= 0)
        throwMovieError(MovieErr::paramErr, stringWithFormat("Cannot create a movie with time scale %d", timeScale));
    const QByteArray native = QFile::encodeName(path);
    // OverReservation passes no O_CREAT, so the reserved file must exist already, and O_NOFOLLOW
    // refuses a symbolic link in its place. New relies on O_EXCL: an existing name fails with
    // EEXIST, reported as dupFNErr. Replace empties an existing file at once.
    const int flags = mode == CreateMode::OverReservation ? O_RDWR | O_NOFOLLOW
                      : mode == CreateMode::Replace       ? O_RDWR | O_CREAT | O_TRUNC
                                                          : O_RDWR | O_CREAT | O_EXCL;
    const int fd = ::open(native.constData(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        throwMovieError(codeForErrno(e), stringWithFormat("Cannot create the movie file %@: %@", path, errnoText(e)));
    }
    if (mode == CreateMode::OverReservation) {
        struct stat st {};
        // The check runs on the open descriptor and not on the path, so it judges the same file
        // that will be written. A reservation that has gained content belongs to somebody else and
        // is left as it is.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
            ::close(fd);
            throwMovieError(MovieErr::dupFNErr,
                            stringWithFormat("Cannot create the movie file %@: it is not the empty file that reserved the name", path));
        }
    }
    std::unique_ptr<MovieFile> m(new MovieFile);
    m->path_ = path;
    m->fd_ = fd;
    m->writable_ = true;
    m->timeScale_ = timeScale;
    m->creationTime_ = m->modificationTime_ = now1904();
    const QByteArray ftyp = ftypAtom();
    MovieStatus s = m->writeAt(0, ftyp.constData(), ftyp.size());
    if (s.ok()) {
        m->fileEnd_ = ftyp.size();
        // Marked dirty so that the call below writes a first header. A created file therefore
        // holds a readable, empty movie before create returns.
        m->dirty_ = true;
        s = m->updateMovieInStorage();
    }
    if (!s.ok()) {
        // Closed before the throw: the destructor then finds no descriptor and does not try to
        // write a header to the file being removed.
        m->closeDescriptor();
        ::unlink(native.constData());
        throwMovieError(s.code, stringWithFormat("Cannot create the movie file %@: %@", path, s.message));
    }
    return m;
}

// Answers an empty list when the file cannot be opened. A torn atom at the end is not listed.
QList<MovieFile::FileAtom> MovieFile::scanAtoms(const QString& path)
{
    QList<FileAtom> list;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return list;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        int64_t validEnd = 0;
        for (const ScannedAtom& a : scanTopLevel(fd, st.st_size, &validEnd))
            list.append(FileAtom{a.type, a.offset, a.size});
    }
    ::close(fd);
    return list;
}

std::unique_ptr<MovieFile> MovieFile::open(const QString& path, OpenMode mode)
{
    return open(path, mode, true);
}

std::unique_ptr<MovieFile> MovieFile::open(const QString& path, OpenMode mode, bool recover)
{
    const bool rw = mode == OpenMode::ReadWrite;
    const int fd = ::open(QFile::encodeName(path).constData(), (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        throwMovieError(codeForErrno(e), stringWithFormat("Cannot open the movie file %@: %@", path, errnoText(e)));
    }
    // From here on the movie owns the descriptor, and the exceptions below close it through the
    // destructor.
    std::unique_ptr<MovieFile> m(new MovieFile);
    m->path_ = path;
    m->fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        throwMovieError(codeForErrno(e), stringWithFormat("Cannot read the movie file %@: %@", path, errnoText(e)));
    }
    int64_t validEnd = 0;
    const QList<ScannedAtom> atoms = scanTopLevel(fd, st.st_size, &validEnd);
    // Headers are only ever appended, so the last one that reads is the newest. A crash between
    // a header write and the retiring of the one before leaves both; the older one must not win.
    MovieStatus firstFailure;
    bool found = false;
    for (qsizetype i = atoms.size() - 1; i >= 0 && !found; --i) {
        const ScannedAtom& moov = atoms[i];
        if (moov.type != fourCC("moov"))
            continue;
        MovieStatus s;
        if (moov.size > kMaxMoovSize) {
            s = MovieStatus::failure(MovieErr::invalidMovie,
                                     stringWithFormat("The movie header of %@ is too large (%lld bytes)", path, (long long)moov.size));
        } else {
            // Only the payload is read, so positions inside the header count from the first byte
            // after the atom's own header.
            QByteArray header(moov.size - moov.headerSize, Qt::Uninitialized);
            int err = 0;
            if (!preadAll(fd, header.data(), header.size(), moov.offset + moov.headerSize, &err)) {
                s = MovieStatus::failure(MovieErr::ioErr, stringWithFormat("Cannot read the movie header of %@: %@", path,
                                                                           err ? errnoText(err) : QStringLiteral("end of file")));
            } else {
                // Each header is parsed into a fresh movie, so tracks and properties of one that
                // fails halfway do not mix with those of an older one that reads.
                std::unique_ptr<MovieFile> candidate(new MovieFile);
                candidate->path_ = path;
                candidate->fd_ = fd;
                s = candidate->parseMoov(header, st.st_size);
                if (s.ok()) {
                    // Both movies name the same descriptor at this point. The old one lets go of
                    // it first, or its destruction in the next line would close the file under the
                    // candidate.
                    m->fd_ = -1;
                    m = std::move(candidate);
                    m->liveMoov_ = moov.offset;
                    found = true;
                    continue;
                }
                // A rejected candidate must not close the descriptor either, since the search goes
                // on with it.
                candidate->fd_ = -1;
                s.message = stringWithFormat("Cannot read the movie %@: %@", path, s.message);
            }
        }
        // The loop runs from the newest header to the oldest, so the failure kept for the
        // exception is that of the newest one.
        if (firstFailure.ok())
            firstFailure = s;
    }
    if (!found) {
        if (!firstFailure.ok())
            throwMovieError(firstFailure.code, firstFailure.message);
        throwMovieError(MovieErr::noMovieFound, stringWithFormat("The file %@ holds no movie header", path));
    }
    m->fileEnd_ = st.st_size;
    m->rememberWhatTheHeaderHolds();
    // A fragmented movie's media data holds no records of ours, and appending to it would leave
    // its fragments behind a header that no longer knows them.
    if (recover && !m->fragmented_)
        m->recoverRecordedSamples(st.st_size);
    // Checked only for writing, and before prepareForAppending, so a refused file has not been
    // changed.
    if (rw && m->fragmented_)
        throwMovieError(MovieErr::featureUnsupported,
                        stringWithFormat("The movie %@ is fragmented: it can be read and converted, not changed in place", path));
    if (rw) {
        m->writable_ = true;
        if (MovieStatus s = m->prepareForAppending(st.st_size); !s.ok())
            throwMovieError(s.code, stringWithFormat("Cannot open the movie %@ for writing: %@", path, s.message));
    }
    return m;
}

MovieStatus MovieFile::prepareForAppending(int64_t fileSize)
{
    // Brings the file into a state where atoms can be appended at fileEnd_: one header, a last
    // atom of known size, no torn bytes. Samples recovered before this call live in memory only
    // and reach the file with the next header write.
    int64_t validEnd = 0;
    const QList<ScannedAtom> scanned = scanTopLevel(fd_, fileSize, &validEnd);
    bool changed = false;

    // Every other header is older than the one taken (or does not read): once freed, readers that
    // take the first header find the one taken.
    const uint32_t freeType = qToBigEndian(fourCC("free"));
    for (const ScannedAtom& a : scanned) {
        if (a.type != fourCC("moov") || a.offset == liveMoov_)
            continue;
        // Only the 4 type bytes after the size field change. The size stays, so the chain of atoms
        // before and after is unbroken.
        if (MovieStatus s = writeAt(a.offset + 4, &freeType, 4); !s.ok())
            return s;
        changed = true;
    }

    // An atom that runs to the end of the file (an open 'mdat') gets its real size, so that
    // atoms can follow it.
    if (!scanned.isEmpty() && scanned.back().openEnded) {
        const ScannedAtom& a = scanned.back();
        if (fitsU32(a.size)) {
            const uint32_t size = qToBigEndian(uint32_t(a.size));
            if (MovieStatus s = writeAt(a.offset, &size, 4); !s.ok())
                return s;
        } else if (scanned.size() >= 2 && scanned[scanned.size() - 2].type == fourCC("wide") &&
                   scanned[scanned.size() - 2].size == 8) {
            // The 8-byte 'wide' atom is given up to make room for a 16-byte header that starts 8
            // bytes earlier. An atom of 5000000000 bytes is written as 5000000008, and its payload
            // stays at the same offset, so chunk offsets remain right.
            AtomWriter w;
            w.u32(1);
            w.fourcc(a.type);
            w.u64(uint64_t(a.size + 8));
            if (MovieStatus s = writeAt(a.offset - 8, w.data().constData(), w.size()); !s.ok())
                return s;
        } else {
            return MovieStatus::failure(MovieErr::featureUnsupported,
                                        QStringLiteral("the last atom runs to the end of the file and has no room for a 64-bit size"));
        }
        changed = true;
    }

    // A torn tail (an atom cut short by a crash) is covered by 'free', or cut when too short.
    if (validEnd < fileSize) {
        // A gap of 100 bytes becomes one 'free' atom of 100 bytes, and one too large for 32 bits
        // gets the 64-bit form. A gap of 5 bytes cannot hold an atom header, so the file is cut at
        // validEnd instead.
        const int64_t gap = fileSize - validEnd;
        AtomWriter w;
        if (gap >= 8 && fitsU32(gap)) {
            w.u32(uint32_t(gap));
            w.fourcc(fourCC("free"));
        } else if (gap >= 16) {
            w.u32(1);
            w.fourcc(fourCC("free"));
            w.u64(uint64_t(gap));
        }
        if (w.size() > 0) {
            if (MovieStatus s = writeAt(validEnd, w.data().constData(), w.size()); !s.ok())
                return s;
        } else if (::ftruncate(fd_, off_t(validEnd)) != 0) {
            const int e = errno;
            return MovieStatus::failure(codeForErrno(e), stringWithFormat("cannot cut the torn end: %@", errnoText(e)));
        } else {
            fileSize = validEnd;
        }
        changed = true;
    }
    fileEnd_ = fileSize;
    // Blocks a crashed writer kept past the end are given back (they are asked for again).
    (void)!::ftruncate(fd_, off_t(fileSize));
    reservedEnd_ = fileSize;
    // A file that needed no repair is not synced, so opening it for writing costs no wait for the
    // disk.
    if (changed)
        return syncFile("repair");
    return {};
}

// Opens with recovery off, so the answer depends on whether a header parses and not on the samples
// after it. An exception of any std::exception kind counts as no.
bool MovieFile::canOpen(const QString& path)
{
    try {
        open(path, OpenMode::ReadOnly, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

MovieFile::~MovieFile()
{
    // The status of the last header write is dropped here. A caller that must know whether it
    // succeeded calls close() first, after which this does nothing.
    Lock l(mutex_);
    (void)closeLocked();
}

// ---------------------------------------------------------------------------------------------
// Properties

int32_t MovieFile::timeScale() const
{
    Lock l(mutex_);
    return timeScale_;
}

// Edits and the poster time are counted in movie units and are converted so that they keep their
// place in seconds: 300 at a scale of 600 becomes 500 at 1000. Media times have a scale of their
// own and do not change.
void MovieFile::setTimeScale(int32_t scale)
{
    if (scale <= 0)
        throwMovieError(MovieErr::paramErr, stringWithFormat("A movie time scale must be positive, got %d", scale));
    Lock l(mutex_);
    if (scale == timeScale_)
        return;
    for (auto& t : tracks_)
        t->rescaleEdits(timeScale_, scale);
    posterTime_ = rescaleTime(posterTime_, timeScale_, scale);
    timeScale_ = scale;
    markDirty();
}

// The longest track decides, and a movie without tracks lasts 0. Disabled tracks count as well,
// unlike in naturalSize.
int64_t MovieFile::duration() const
{
    Lock l(mutex_);
    int64_t d = 0;
    for (const auto& t : tracks_)
        d = std::max(d, t->durationLocked());
    return d;
}

QSizeF MovieFile::naturalSize() const
{
    Lock l(mutex_);
    double w = 0, h = 0;
    for (const auto& t : tracks_) {
        if (t->type_ != MediaType::Video || !t->enabled_)
            continue;
        const MovieMatrix& m = t->matrix_;
        w = std::max(w, m.x + t->dimensions_.width() * std::abs(m.a) + t->dimensions_.height() * std::abs(m.c));
        h = std::max(h, m.y + t->dimensions_.width() * std::abs(m.b) + t->dimensions_.height() * std::abs(m.d));
    }
    return QSizeF(w, h);
}

double MovieFile::preferredRate() const
{
    Lock l(mutex_);
    return preferredRate_;
}

void MovieFile::setPreferredRate(double rate)
{
    // The range is what a signed 16.16 field can hold. Written as a negated test so that NaN, for
    // which both comparisons are false, is refused too.
    if (!(rate > -32768 && rate < 32768))
        throwMovieError(MovieErr::paramErr, stringWithFormat("Preferred rate %g is out of range", rate));
    Lock l(mutex_);
    preferredRate_ = rate;
    markDirty();
}

double MovieFile::preferredVolume() const
{
    Lock l(mutex_);
    return preferredVolume_;
}

void MovieFile::setPreferredVolume(double volume)
{
    // The range of a signed 8.8 field; NaN is refused by the same negated form as in
    // setPreferredRate.
    if (!(volume > -128 && volume < 128))
        throwMovieError(MovieErr::paramErr, stringWithFormat("Preferred volume %g is out of range", volume));
    Lock l(mutex_);
    preferredVolume_ = volume;
    markDirty();
}

MovieMatrix MovieFile::matrix() const
{
    Lock l(mutex_);
    return matrix_;
}

void MovieFile::setMatrix(const MovieMatrix& m)
{
    Lock l(mutex_);
    matrix_ = m;
    markDirty();
}

int64_t MovieFile::posterTime() const
{
    Lock l(mutex_);
    return posterTime_;
}

void MovieFile::setPosterTime(int64_t t)
{
    Lock l(mutex_);
    posterTime_ = t;
    markDirty();
}

QVariantMap MovieFile::metadata() const
{
    Lock l(mutex_);
    return metadata_;
}

void MovieFile::setMetadata(const QVariantMap& metadata)
{
    // The whole map is checked before anything is stored, so a refused entry leaves the old user
    // data complete. buildMoov relies on the check: each key turns into an atom type there, and
    // each value is a text or bytes.
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it) {
        if (fourCCFromString(it.key()) == 0)
            throwMovieError(MovieErr::paramErr,
                            stringWithFormat("User data key \"%@\" is not a four-character type", it.key()));
        if (it.value().typeId() != QMetaType::QString && it.value().typeId() != QMetaType::QByteArray)
            throwMovieError(MovieErr::paramErr,
                            stringWithFormat("User data \"%@\" must be a text or bytes", it.key()));
    }
    Lock l(mutex_);
    metadata_ = metadata;
    markDirty();
}

// ---------------------------------------------------------------------------------------------
// Tracks

Track* MovieFile::newTrack(MediaType type, int32_t mediaTimeScale, const QSizeF& dimensions, double volume)
{
    if (mediaTimeScale <= 0)
        throwMovieError(MovieErr::paramErr, stringWithFormat("A media time scale must be positive, got %d", mediaTimeScale));
    if (type == MediaType::Video && (dimensions.width() <= 0 || dimensions.height() <= 0))
        throwMovieError(MovieErr::paramErr, QStringLiteral("Cannot create video track with zero width/height"));
    Lock l(mutex_);
    // The movie owns the track, and the track owns its medium. Both are held by pointer, so what
    // newTrack answers stays valid while tracks_ grows, until disposeTrack or the end of the
    // movie.
    std::unique_ptr<Track> t(new Track(this, nextTrackID_++, type));
    t->media_.reset(new Media(this, t.get(), type, mediaTimeScale));
    t->setDimensions(dimensions.isValid() ? dimensions : QSizeF(0, 0));
    t->setVolume(volume);
    t->creationTime_ = t->modificationTime_ = now1904();
    t->media_->creationTime_ = t->media_->modificationTime_ = t->creationTime_;
    tracks_.push_back(std::move(t));
    // The next header grows by this track even before it has samples, so the room that reserveRoom
    // keeps free grows with it.
    headerRoom_ += kTrackHeaderBound;
    markDirty();
    return tracks_.back().get();
}

MovieStatus MovieFile::disposeTrack(Track* track)
{
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    const uint32_t id = track->trackID_;
    // Other tracks may refer to this one by its ID. Those references go first, so that no header
    // names a track that is gone. The loop counts down because removeAt shifts the entries behind
    // it.
    for (auto& t : tracks_) {
        for (qsizetype i = t->references_.size() - 1; i >= 0; --i)
            if (t->references_[i].second == id)
                t->references_.removeAt(i);
    }
    // The search finds the track for certain, as checkTrack has just found it in the same list.
    // The pointer and that of its medium are invalid after this line.
    tracks_.erase(std::find_if(tracks_.begin(), tracks_.end(), [&](const auto& p) { return p.get() == track; }));
    markDirty();
    return {};
}

QList<Track*> MovieFile::tracks() const
{
    Lock l(mutex_);
    QList<Track*> list;
    for (const auto& t : tracks_)
        list.append(t.get());
    return list;
}

Track* MovieFile::trackByID(uint32_t id) const
{
    Lock l(mutex_);
    for (const auto& t : tracks_)
        if (t->trackID_ == id)
            return t.get();
    return nullptr;
}

Track* MovieFile::firstTrack(MediaType type) const
{
    Lock l(mutex_);
    for (const auto& t : tracks_)
        if (t->type_ == type)
            return t.get();
    return nullptr;
}

MovieStatus MovieFile::checkTrack(const Track* track) const
{
    // The track's movie_ is read before the list is searched, so the argument must be null or a
    // track that still exists.
    if (track && track->movie_ == this)
        for (const auto& t : tracks_)
            if (t.get() == track)
                return {};
    return MovieStatus::failure(MovieErr::invalidTrack, QStringLiteral("The track does not belong to this movie"));
}

MovieStatus MovieFile::checkMedia(const Media* media) const
{
    if (media && media->movie_ == this)
        for (const auto& t : tracks_)
            if (t->media_.get() == media)
                return {};
    return MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("The medium does not belong to this movie"));
}

// ---------------------------------------------------------------------------------------------
// Samples

MovieStatus MovieFile::beginEdits(Media* media)
{
    // Sets the flag that addMediaSample asks for; it belongs to one medium and is not counted, so
    // one endEdits ends any number of begins. Closing the movie clears it as well.
    Lock l(mutex_);
    if (MovieStatus s = checkMedia(media); !s.ok())
        return s;
    if (!writable_ || fd_ < 0)
        return MovieStatus::failure(MovieErr::dataNotOpenForWrite,
                                    stringWithFormat("The movie %@ is not open for writing", path_));
    media->editing_ = true;
    return {};
}

MovieStatus MovieFile::endEdits(Media* media)
{
    Lock l(mutex_);
    if (MovieStatus s = checkMedia(media); !s.ok())
        return s;
    media->editing_ = false;
    return {};
}

MovieStatus MovieFile::addMediaSample(Media* media, const void* data, int64_t size, int64_t decodeDurationPerSample,
                                      int64_t displayOffset, int descriptionIndex, int64_t numberOfSamples,
                                      uint32_t sampleFlags, int64_t* sampleDecodeTime)
{
    // The order matters: checks, then a header if records need one, then disk room, then the media
    // atom, then the write, and the table last. A failure before the table is touched leaves an
    // index that describes only samples present in the file.
    Lock l(mutex_);
    if (MovieStatus s = checkMedia(media); !s.ok())
        return s;
    // Nothing to add is a success even on a closed movie, and *sampleDecodeTime is not set then.
    if (size == 0 || numberOfSamples == 0)
        return {};
    if (!writable_ || fd_ < 0)
        return MovieStatus::failure(MovieErr::dataNotOpenForWrite,
                                    stringWithFormat("The movie %@ is not open for writing", path_));
    if (!media->editing_)
        return MovieStatus::failure(MovieErr::dataNotOpenForWrite,
                                    QStringLiteral("Media edits have not been begun on this medium"));
    if (!data || size < 0 || numberOfSamples < 0 || numberOfSamples > int64_t(0xFFFFFFFFu))
        return MovieStatus::failure(MovieErr::paramErr,
                                    stringWithFormat("Cannot add %lld samples of %lld bytes", (long long)numberOfSamples,
                                                     (long long)size));
    // 4096 bytes for 1024 samples are 4 bytes each; 4097 bytes are refused, since the table stores
    // one size for the whole group.
    if (size % numberOfSamples != 0 || !fitsU32(size / numberOfSamples))
        return MovieStatus::failure(MovieErr::paramErr,
                                    stringWithFormat("%lld bytes do not divide into %lld samples of equal size",
                                                     (long long)size, (long long)numberOfSamples));
    const int64_t perSample = size / numberOfSamples;
    if (MovieStatus s = checkSamples(*media, perSample, numberOfSamples, decodeDurationPerSample, displayOffset, descriptionIndex);
        !s.ok())
        return s;
    // A recording's records name their track and description by what the last header holds: a
    // sample it could not describe (the first of a track, or of a description) is preceded by
    // a header that can. When that header cannot be written, the sample is kept all the same,
    // for the next header to index, and the header is not asked for again until then.
    if (recordsSamples_ && headerLacks(media, descriptionIndex)) {
        markDirty();
        if (!updateMovieInStorage().ok())
            inHeader_[media->track_->trackID_] = descriptionIndex;
    }
    const int64_t recordSize = recordsSamples_ ? kSampleRecordSize : 0;
    // The samples are refused, not written, when the disk has no room for them and the header
    // that indexes them: what was written before stays indexable.
    const auto growth = int64_t(media->table_.stblGrowthBound(uint32_t(perSample), uint32_t(numberOfSamples),
                                                              int32_t(displayOffset), sampleFlags));
    // Besides the samples and their record this counts what openMediaData may add, at most 23
    // bytes of padding and 16 of headers, which fits in the 48. The growth is what these samples
    // add to the next header.
    if (MovieStatus s = reserveRoom(recordSize + size + 48 + growth); !s.ok())
        return s;
    // A header write closes the media atom, so the first sample after it opens a new one here.
    if (mdatHeader_ < 0)
        if (MovieStatus s = openMediaData(); !s.ok())
            return s;
    // Read after openMediaData, which moves fileEnd_ forward.
    const int64_t at = fileEnd_;
    // The table points behind the record. The record lies inside 'mdat' without a chunk referring
    // to it, so readers that follow the sample table pass over it.
    const int64_t offset = at + recordSize;
    unsigned char record[kSampleRecordSize];
    // The count is taken before the append below, so this is the number the first new sample will
    // get. Recovery compares it with the number it expects next.
    if (recordsSamples_)
        sampleRecord({media->table_.sampleCount() + 1, media->track_->trackID_, uint32_t(perSample), uint32_t(numberOfSamples),
                      uint32_t(decodeDurationPerSample), int32_t(displayOffset), sampleFlags, uint32_t(descriptionIndex)},
                     record);
    const MovieStatus written = writeAt(at, record, recordSize, data, size);
    if (!written.ok()) {
        // Leave no partial sample behind: the next one goes where this one should have.
        (void)!::ftruncate(fd_, off_t(at));
        reservedEnd_ = at;
        return written;
    }
    fileEnd_ = offset + size;
    headerRoom_ += growth;
    // Before the append, the medium's duration is the decode time of the first new sample: after
    // 10 samples of 100 units it is 1000.
    if (sampleDecodeTime)
        *sampleDecodeTime = media->table_.duration();
    media->table_.append(uint64_t(offset), uint32_t(perSample), uint32_t(numberOfSamples),
                         uint32_t(decodeDurationPerSample), int32_t(displayOffset), sampleFlags,
                         uint32_t(descriptionIndex));
    markDirty();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Edits

MovieStatus MovieFile::insertMediaIntoTrack(Track* track, int64_t trackStart, int64_t mediaTime, int64_t mediaDuration,
                                            double rate)
{
    // Turns a range of the medium into one edit of the track. Both durations are stored in it, the
    // one in movie units and the one in media units, so the range asked for is not lost to
    // rounding.
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    // Zero, negative rates and NaN fail this one test.
    if (!(rate > 0))
        return MovieStatus::failure(MovieErr::paramErr, stringWithFormat("Cannot insert media at rate %g", rate));
    if (mediaTime < 0 || trackStart < -1)
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("Cannot insert media from %lld at track time %lld",
                                                     (long long)mediaTime, (long long)trackStart));
    const SampleTable& table = track->media_->table_;
    // With reordered frames the last one can be displayed after the sum of the decode durations,
    // so the later of the two ends is the limit.
    const int64_t limit = std::max(table.duration(), table.displayEnd());
    if (mediaDuration <= 0 || mediaTime + mediaDuration > limit)
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("Media range %lld + %lld is not inside the medium (duration %lld)",
                                                     (long long)mediaTime, (long long)mediaDuration, (long long)limit));
    int64_t movieDuration = track->mediaSpanToMovie(mediaDuration, rate);
    // Rounded to the nearest movie unit, an edit that runs to the medium's end (a track that
    // ended before the others) would reach up to half a unit past it: it is rounded down then.
    const int64_t room = limit - mediaTime;
    if (rate == 1.0) {
        // Compares exactly, in 128 bits, by cross-multiplying the scales. With 1010 media units
        // left at 48000 and a movie scale of 600, the span is 12.625 and rounds to 13; 13 * 48000
        // = 624000 exceeds 1010 * 600 = 606000, so it becomes 12.
        if (__int128(movieDuration) * track->mediaScale() > __int128(room) * track->movieScale())
            movieDuration = rescaleTimeFloor(room, track->mediaScale(), track->movieScale());
    } else if (double(movieDuration) * rate * track->mediaScale() > double(room) * track->movieScale()) {
        movieDuration = int64_t(std::floor(double(room) * track->movieScale() / track->mediaScale() / rate));
    }
    // 30 media units at 48000 are 0.375 of a unit at 600 and round to 0. An edit without length is
    // refused here, since it would show nothing.
    if (movieDuration <= 0)
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("Media duration %lld is shorter than one movie time unit",
                                                     (long long)mediaDuration));
    return track->insertSegment(trackStart, Track::Edit{movieDuration, mediaTime, mediaDuration, rate});
}

MovieStatus MovieFile::insertEmptyTrackSegment(Track* track, int64_t trackStart, int64_t duration)
{
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    // A media time of -1 is the mark of an empty edit throughout this code, and in the edit list
    // on disk.
    return track->insertSegment(trackStart, Track::Edit{duration, -1, 0, 1.0});
}

MovieStatus MovieFile::deleteTrackSegment(Track* track, int64_t start, int64_t duration)
{
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    return track->deleteSegment(start, duration);
}

MovieStatus MovieFile::scaleTrackSegment(Track* track, int64_t start, int64_t oldDuration, int64_t newDuration)
{
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    return track->scaleSegment(start, oldDuration, newDuration);
}

MovieStatus MovieFile::setTrackOffset(Track* track, int64_t offset)
{
    Lock l(mutex_);
    if (MovieStatus s = checkTrack(track); !s.ok())
        return s;
    if (offset < 0)
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("A track offset cannot be negative (%lld)", (long long)offset));
    auto& e = track->edits_;
    // The offset replaces the empty edits at the front and is not added to them: leading gaps of
    // 100 and 50 with an offset of 200 leave one gap of 200. An offset of 0 just removes them.
    // Empty edits further in stay.
    while (!e.empty() && e.front().mediaTime < 0)
        e.erase(e.begin());
    if (offset > 0)
        e.insert(e.begin(), Track::Edit{offset, -1, 0, 1.0});
    markDirty();
    return {};
}

MovieStatus MovieFile::deleteMovieSegment(int64_t start, int64_t duration)
{
    Lock l(mutex_);
    // A start exactly at the movie's end is allowed and deletes nothing, as no track reaches past
    // it.
    if (start < 0 || duration < 0 || start > this->duration())
        return MovieStatus::failure(MovieErr::invalidTime,
                                    stringWithFormat("Cannot delete %lld units at %lld from a movie of %lld",
                                                     (long long)duration, (long long)start, (long long)this->duration()));
    for (auto& t : tracks_) {
        const int64_t d = t->durationLocked();
        if (start >= d)
            continue;
        // Each track loses only what it has: from a track of 500 units, deleting 300 at 400 takes
        // 100.
        if (MovieStatus s = t->deleteSegment(start, std::min(duration, d - start)); !s.ok())
            return s;
    }
    markDirty();
    return {};
}

int64_t MovieFile::nextInterestingTime(uint32_t flags, const QList<MediaType>& types, int64_t time, double rate,
                                       int64_t* duration) const
{
    Lock l(mutex_);
    int64_t best = -1, bestDur = 0;
    for (const auto& t : tracks_) {
        if (!t->enabled_ || (!types.isEmpty() && !types.contains(t->type_)))
            continue;
        int64_t d = 0;
        const int64_t r = t->nextInterestingTime(flags, time, rate, &d);
        // Forward the earliest answer wins and backward the latest; on a tie the track listed
        // first keeps its place, and with it the duration that is answered.
        if (r >= 0 && (best < 0 || (rate > 0 ? r < best : r > best))) {
            best = r;
            bestDur = d;
        }
    }
    if (best >= 0 && duration)
        *duration = bestDur;
    return best;
}

// ---------------------------------------------------------------------------------------------
// File I/O

MovieStatus MovieFile::writeAt(int64_t offset, const void* data, int64_t size)
{
    if (fd_ < 0)
        return MovieStatus::failure(MovieErr::ioErr, stringWithFormat("The movie file %@ is closed", path_));
    int err = 0;
    if (!pwriteAll(fd_, data, size, offset, &err))
        return MovieStatus::failure(codeForErrno(err),
                                    stringWithFormat("Cannot write %lld bytes at %lld of %@: %@", (long long)size,
                                                     (long long)offset, path_, errnoText(err)));
    return {};
}

MovieStatus MovieFile::writeAt(int64_t offset, const void* head, int64_t headSize, const void* data, int64_t size)
{
    if (fd_ < 0)
        return MovieStatus::failure(MovieErr::ioErr, stringWithFormat("The movie file %@ is closed", path_));
    int err = 0;
    if (!pwriteAll(fd_, head, headSize, data, size, offset, &err))
        return MovieStatus::failure(codeForErrno(err),
                                    stringWithFormat("Cannot write %lld bytes at %lld of %@: %@", (long long)(headSize + size),
                                                     (long long)offset, path_, errnoText(err)));
    return {};
}

MovieStatus MovieFile::readAt(int64_t offset, void* data, int64_t size) const
{
    if (fd_ < 0)
        return MovieStatus::failure(MovieErr::ioErr, stringWithFormat("The movie file %@ is closed", path_));
    int err = 0;
    // An err of 0 means that the file ended before the range did. It is reported as a bad sample
    // table, because the place that was asked for came from one.
    if (!preadAll(fd_, data, size, offset, &err))
        return MovieStatus::failure(err ? codeForErrno(err) : MovieErr::invalidSampleTable,
                                    stringWithFormat("Cannot read %lld bytes at %lld of %@: %@", (long long)size,
                                                     (long long)offset, path_,
                                                     err ? errnoText(err) : QStringLiteral("past the end of the file")));
    return {};
}

MovieStatus MovieFile::syncFile(const char* step)
{
    if (::fsync(fd_) != 0) {
        const int e = errno;
        return MovieStatus::failure(codeForErrno(e),
                                    stringWithFormat("Cannot sync %@ (%s): %@", path_, step, errnoText(e)));
    }
    return {};
}

MovieStatus MovieFile::openMediaData()
{
    // The 'wide' + 'mdat' header starts on a 16-byte boundary so that its later 16-byte rewrite
    // to the 64-bit form never spans two disk sectors.
    int64_t pad = (16 - fileEnd_ % 16) % 16;
    // Padding is a 'free' atom and needs at least 8 bytes. At a file end of 20 the pad is 12 and
    // 'wide' starts at 32; at 1210 it would be 6, so it grows to 22 and 'wide' starts at 1232.
    if (pad > 0 && pad < 8)
        pad += 16;
    AtomWriter w(48);
    if (pad > 0) {
        w.u32(uint32_t(pad));
        w.fourcc(fourCC("free"));
        w.zeros(pad - 8);
    }
    w.u32(8);
    w.fourcc(fourCC("wide"));
    // A size of 0 keeps the atom valid while samples are appended without touching its header
    // again. After a crash it still covers what was written, which lets scanTopLevel list it and
    // recovery read it.
    w.u32(0); // to the end of the file until the next header write
    w.fourcc(fourCC("mdat"));
    if (MovieStatus s = writeAt(fileEnd_, w.data().constData(), w.size()); !s.ok())
        return s;
    // Remembers where 'wide' starts; the 'mdat' header itself is 8 bytes further.
    mdatHeader_ = fileEnd_ + pad;
    fileEnd_ += w.size();
    return {};
}

MovieStatus MovieFile::closeMediaData()
{
    if (mdatHeader_ < 0)
        return {};
    // With 'wide' at 32 and the file end at 1048, 'mdat' starts at 40 and is 1008 bytes long.
    const int64_t mdatSize = fileEnd_ - (mdatHeader_ + 8);
    if (fitsU32(mdatSize)) {
        const uint32_t be = qToBigEndian(uint32_t(mdatSize));
        if (MovieStatus s = writeAt(mdatHeader_ + 8, &be, 4); !s.ok())
            return s;
    } else {
        // A size beyond 32 bits needs a 16-byte header. It is written over 'wide' and the old
        // header together, so it starts 8 bytes earlier and counts 8 bytes more, while the samples
        // keep their offsets.
        AtomWriter w(16);
        w.u32(1);
        w.fourcc(fourCC("mdat"));
        w.u64(uint64_t(mdatSize + 8));
        if (MovieStatus s = writeAt(mdatHeader_, w.data().constData(), w.size()); !s.ok())
            return s;
    }
    // Reset only after the size is written, so a failed write leaves the atom open and the next
    // call tries again.
    mdatHeader_ = -1;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Header writes

MovieStatus MovieFile::updateMovieInStorage()
{
    Lock l(mutex_);
    if (!writable_ || fd_ < 0)
        return MovieStatus::failure(MovieErr::dataNotOpenForWrite,
                                    stringWithFormat("The movie %@ is not open for writing", path_));
    // A clean movie is written again only when it has no header yet. After a failure below dirty_
    // is still set, so calling again writes another complete header.
    if (!dirty_ && liveMoov_ >= 0)
        return {};
    // The media atom must be closed before the header is appended: with its size of 0 it would
    // otherwise reach to the end of the file and swallow the header.
    modificationTime_ = now1904();

    // (1) the open media data gets its real size
    if (MovieStatus s = closeMediaData(); !s.ok())
        return s;
    // (2) the new header after everything it indexes
    const QByteArray moov = buildMoov([](uint64_t o) { return o; });
    // Chunk offsets are already positions in this file, so the header above was built with a
    // mapping that returns them unchanged.
    const int64_t at = fileEnd_;
    // A partly written header is cut off again. The cut also gives back the blocks reserved past
    // it, so reservedEnd_ moves to the same place.
    if (MovieStatus s = writeAt(at, moov.constData(), moov.size()); !s.ok()) {
        (void)!::ftruncate(fd_, off_t(at));
        reservedEnd_ = at;
        return s;
    }
    fileEnd_ += moov.size();
    // The next header indexes at least as much; room for it is kept while the disk has it (the
    // next samples ask for it again and are refused without it).
    headerRoom_ = moov.size();
    (void)reserveRoom(0);
    // (3) durable before any older header is retired
    if (MovieStatus s = syncFile("new header"); !s.ok()) {
        // The header is in the file but may not be durable, so it does not replace the live one.
        // It is remembered, and the next successful write retires it with the others.
        staleMoovs_.append(at);
        return s;
    }
    // (4) older headers become 'free'
    QList<int64_t> retire = staleMoovs_;
    if (liveMoov_ >= 0)
        retire.prepend(liveMoov_);
    const uint32_t freeType = qToBigEndian(fourCC("free"));
    // Set before the retiring, because from the sync on the new header is the one that open would
    // take, however far the loop below gets.
    liveMoov_ = at;
    rememberWhatTheHeaderHolds();
    staleMoovs_.clear();
    // Headers not reached because of an error are kept in staleMoovs_ for the next write. Until
    // then they do no harm to open, which searches from the end of the file.
    for (qsizetype i = 0; i < retire.size(); ++i) {
        if (MovieStatus s = writeAt(retire[i] + 4, &freeType, 4); !s.ok()) {
            staleMoovs_ = retire.mid(i);
            return s;
        }
    }
    // (5)
    if (!retire.isEmpty())
        if (MovieStatus s = syncFile("retired header"); !s.ok())
            return s;
    // (6) the next media data opens with the next sample
    dirty_ = false;
    ++headerWrites_;
    return {};
}

MovieStatus MovieFile::reserveRoom(int64_t append)
{
    if (!reserving_ || !writable_ || fd_ < 0)
        return {};
    // The end of the reservation covers the append, the next header and some slack. With a file
    // end of 10000000, 100000 bytes to append and 50000 of header room, it is 10215536; nothing is
    // asked of the system while reservedEnd_ is at or past that.
    const int64_t want = fileEnd_ + append + headerRoom_ + kHeaderSlack;
    if (want <= reservedEnd_)
        return {};
    // Starts where the held blocks end, so that no range is asked for twice, and not before the
    // file end in case writes have gone past the reservation.
    const int64_t from = std::max(reservedEnd_, fileEnd_);
    // A step ahead, so that appends rarely ask; what is needed alone when the disk has no more.
    for (const int64_t length : {want - from + kReserveStep, want - from}) {
        // FALLOC_FL_KEEP_SIZE takes blocks without changing the file's size. Readers and
        // scanTopLevel therefore see no empty tail behind the last atom.
        int rc = 0;
        do
            rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(length));
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            reservedEnd_ = from + length;
            return {};
        }
        const int e = errno;
        // Only a lack of space makes the loop try the shorter length and then fail. Other errors
        // switch reserving off for the rest of this movie's life, and the call succeeds.
        if (e != ENOSPC && e != EDQUOT) {
            // A file system that cannot allocate ahead: the movie goes on without the room (a
            // full disk then costs the samples since the last header).
            reserving_ = false;
            return {};
        }
    }
    return MovieStatus::failure(MovieErr::dskFulErr,
                                stringWithFormat("The disk holding %@ has no room for %lld more bytes of media and the header "
                                                 "that indexes them",
                                                 path_, (long long)append));
}

void MovieFile::releaseRoom()
{
    // Cutting the file at its own end gives back the blocks allocated past it.
    if (writable_ && fd_ >= 0 && reservedEnd_ > fileEnd_ && ::ftruncate(fd_, off_t(fileEnd_)) == 0)
        reservedEnd_ = fileEnd_;
}

MovieStatus MovieFile::syncMediaData()
{
    int fd = -1;
    {
        // The lock covers only the duplication of the descriptor. The sync itself can take long
        // and runs without it, so other threads can go on appending meanwhile.
        Lock l(mutex_);
        if (!writable_ || fd_ < 0)
            return {};
        // A descriptor of our own: the movie may be closed while the sync runs.
        fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) {
        const int e = errno;
        return MovieStatus::failure(codeForErrno(e), stringWithFormat("Cannot sync %@: %@", path_, errnoText(e)));
    }
    const int rc = ::fdatasync(fd);
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    if (rc != 0)
        return MovieStatus::failure(codeForErrno(e), stringWithFormat("Cannot sync %@ (media data): %@", path_, errnoText(e)));
    return {};
}

int64_t MovieFile::headerWriteCount() const
{
    Lock l(mutex_);
    return headerWrites_;
}

// ---------------------------------------------------------------------------------------------
// Recovery of the samples after the last header

void MovieFile::setRecordsSamples(bool on)
{
    // Takes effect with the next sample. Recovery stops at the first bytes of a media atom that
    // are no record, so samples added with this on are found only when those before them in the
    // same atom have records too.
    Lock l(mutex_);
    recordsSamples_ = on;
}

int64_t MovieFile::recoveredSamples() const
{
    Lock l(mutex_);
    return recoveredSamples_;
}

MovieStatus MovieFile::checkSamples(const Media& media, int64_t size, int64_t count, int64_t duration, int64_t displayOffset,
                                    int64_t descriptionIndex)
{
    // What a sample may say, for the writer and for the records read back alike: a record is
    // only ever refused for what its writer would have refused.
    if (duration <= 0 || !fitsU32(duration))
        return MovieStatus::failure(MovieErr::invalidDuration, stringWithFormat("A sample cannot last %lld units", (long long)duration));
    // Computed in 128 bits: both factors can be close to 4294967295, and their product does not
    // fit 64 signed bits. The limit keeps the medium's total duration within kMaxMovieTime.
    if (__int128(duration) * count > kMaxMovieTime - media.table_.duration())
        return MovieStatus::failure(MovieErr::invalidDuration,
                                    stringWithFormat("%lld samples of %lld units would last longer than a medium can",
                                                     (long long)count, (long long)duration));
    // The limit grows with the time scale: at 90000 units per second it is 54000000 units either
    // way. At high scales the 32-bit bounds come first, since the table stores the offset in 32
    // bits.
    if (displayOffset < -int64_t(kMaxDisplayOffsetSeconds) * media.timeScale_ ||
        displayOffset > int64_t(kMaxDisplayOffsetSeconds) * media.timeScale_ || displayOffset < INT32_MIN || displayOffset > INT32_MAX)
        return MovieStatus::failure(MovieErr::paramErr,
                                    stringWithFormat("Display offset %lld is out of range (at most %d seconds of %d units)",
                                                     (long long)displayOffset, kMaxDisplayOffsetSeconds, media.timeScale_));
    if (descriptionIndex < 1 || descriptionIndex > media.descriptions_.size())
        return MovieStatus::failure(MovieErr::invalidSampleDescIndex,
                                    stringWithFormat("Sample description %lld does not exist (the medium has %ld)",
                                                     (long long)descriptionIndex, long(media.descriptions_.size())));
    const SampleDescription& desc = media.descriptions_[descriptionIndex - 1];
    // A PCM sample is one frame, so its size must be the frame size. The comparison is skipped
    // when the description gives no frame size.
    if (desc.isLinearPCM() && desc.pcmBytesPerFrame() && size != desc.pcmBytesPerFrame())
        return MovieStatus::failure(MovieErr::paramErr,
                                    stringWithFormat("PCM samples of %lld bytes do not match frames of %u bytes",
                                                     (long long)size, desc.pcmBytesPerFrame()));
    return {};
}

// True when the track is unknown to the last header, or the index is above the number of
// descriptions it held: with 1 description written, index 2 is lacking. It works on that count
// alone because addSampleDescription only appends.
bool MovieFile::headerLacks(const Media* media, int descriptionIndex) const
{
    const auto it = inHeader_.constFind(media->track_->trackID_);
    return it == inHeader_.constEnd() || descriptionIndex > it.value();
}

void MovieFile::rememberWhatTheHeaderHolds()
{
    // Must run after a header has been taken or written, and not before, as headerLacks trusts
    // this map to match what is on disk. It also drops the entry addMediaSample sets when its
    // header could not be written.
    inHeader_.clear();
    for (const auto& t : tracks_)
        inHeader_.insert(t->trackID_, int(t->media_->descriptions_.size()));
}

void MovieFile::recoverRecordedSamples(int64_t fileSize)
{
    // The media data after the live header holds the samples it lacks. Samples of a writer that
    // kept no records begin with no record, and end the search of their media data.
    int64_t validEnd = 0;
    // Goes through the media atoms behind the live header and through their records in file order,
    // appending to the tables as if the samples were being added again. Nothing is written to the
    // file, so it works for a read-only movie too.
    const QList<ScannedAtom> atoms = scanTopLevel(fd_, fileSize, &validEnd);
    bool afterHeader = false;
    QList<Track*> grown;
    QSet<uint32_t> ended; // tracks whose records stopped following on
    for (const ScannedAtom& a : atoms) {
        if (a.offset == liveMoov_)
            afterHeader = true;
        if (!afterHeader || a.type != fourCC("mdat"))
            continue;
        const int64_t end = a.offset + a.size;
        unsigned char bytes[kSampleRecordSize];
        int err = 0;
        SampleRecord r;
        for (int64_t at = a.offset + a.headerSize;
             end - at >= kSampleRecordSize && preadAll(fd_, bytes, kSampleRecordSize, at, &err) && readSampleRecord(bytes, &r);) {
            // Size times count must fit in what is left of the atom after the record. A record
            // whose samples were cut short ends the search of this atom, because the position of a
            // next record is not known.
            const int64_t sampleBytes = int64_t(r.size) * r.count;
            if (r.count == 0 || sampleBytes <= 0 || sampleBytes > end - at - kSampleRecordSize)
                break; // cut short by the end of the file
            // Records of an unknown track, or of one that has ended, are stepped over and not
            // treated as the end: tracks are interleaved, and the others can still go on.
            Track* track = ended.contains(r.trackID) ? nullptr : trackByID(r.trackID);
            if (Media* media = track ? track->media_.get() : nullptr) {
                const uint64_t next = media->table_.sampleCount() + 1;
                // Numbers must follow on without a gap. If the table holds 40 samples, only record
                // 41 is appended; a lower one is already indexed and is passed over.
                if (r.sampleNumber == next) {
                    // A record that reads (its checksum holds) may still say what no writer
                    // wrote: its track's samples end before it.
                    if (!checkSamples(*media, r.size, r.count, r.duration, r.displayOffset, r.description).ok()) {
                        ended.insert(r.trackID);
                    } else {
                        media->table_.append(uint64_t(at + kSampleRecordSize), r.size, r.count, r.duration, r.displayOffset,
                                             r.flags, r.description);
                        recoveredSamples_ += r.count;
                        if (!grown.contains(track))
                            grown.append(track);
                    }
                } else if (r.sampleNumber > next || r.sampleNumber == 0) {
                    // A gap: what follows cannot be placed.
                    ended.insert(r.trackID);
                }
            }
            // Steps over the record and its samples: a record at 1000 with 10 samples of 200 bytes
            // is followed by the next at 1000 + 48 + 2000 = 3048.
            at += kSampleRecordSize + sampleBytes;
        }
    }
    // Edits are adjusted after all atoms are read, once for each track that gained samples, when
    // the media have their final length.
    for (Track* track : grown)
        showWholeMedium(track);
    if (!grown.isEmpty())
        markDirty();
}

void MovieFile::showWholeMedium(Track* track)
{
    // As a checkpoint leaves it: one segment showing the medium to its end, from where the
    // segment the header held began (past an encoder's lead-in), or from the first sample's
    // display time. A track edited otherwise is left as it is.
    const Media& media = *track->media_;
    const int64_t limit = std::max(media.table_.duration(), media.table_.displayEnd());
    MediaSample first;
    // Asks for the first sample without its data, as only its display offset is needed. An empty
    // medium leaves the edits alone.
    if (limit <= 0 || !media.sample(1, &first, 1, false).ok())
        return;
    int64_t mediaStart = first.displayOffset;
    // Only a single plain segment at normal speed is taken for a recording's own. Its start is
    // kept, and just its end moves.
    if (track->edits_.size() == 1 && track->edits_[0].mediaTime >= 0 && track->edits_[0].rate == 1.0)
        mediaStart = track->edits_[0].mediaTime;
    else if (!track->edits_.empty())
        return;
    // With a first display offset of 200 and 9000 units of decode time, the segment runs from 200
    // to 9200 and shows 9000 units, provided that the medium's limit is not lower.
    const int64_t end = std::min(limit, first.displayOffset + media.table_.duration());
    if (end <= mediaStart)
        return;
    // The old segment is removed before the longer one is inserted at 0; inserting first would
    // leave both on the track.
    if (const int64_t shown = track->durationLocked(); shown > 0)
        if (!deleteTrackSegment(track, 0, shown).ok())
            return;
    (void)insertMediaIntoTrack(track, 0, mediaStart, end - mediaStart);
}

QByteArray MovieFile::buildMoov(const std::function<uint64_t(uint64_t)>& mapOffset) const
{
    // Just a first size for the buffer; a wrong estimate does not change what is written.
    qsizetype estimate = 4096;
    for (const auto& t : tracks_)
        estimate += qsizetype(t->media_->table_.runs().size() * 8 + t->media_->table_.chunks().size() * 12 + 1024);
    AtomWriter w(estimate);
    const qsizetype moov = w.begin(fourCC("moov"));

    const int64_t movieDuration = duration();
    // One value beyond 32 bits switches the atom to version 1, which widens the dates and the
    // duration together. Dates count from 1904 and pass that limit in February 2040.
    const bool wide = !fitsU32(movieDuration) || !fitsU32(creationTime_) || !fitsU32(modificationTime_);
    const qsizetype mvhd = w.beginFull(fourCC("mvhd"), wide ? 1 : 0, 0);
    writeTimes(w, wide, creationTime_, modificationTime_);
    w.u32(uint32_t(timeScale_));
    if (wide)
        w.u64(uint64_t(movieDuration));
    else
        w.u32(uint32_t(movieDuration));
    w.fixed16_16(preferredRate_);
    w.fixed8_8(preferredVolume_);
    w.zeros(10);
    w.matrix(matrix_);
    // These six fields have 32 bits in either version, so they are clamped and not widened.
    for (int64_t v : {previewTime_, previewDuration_, posterTime_, selectionTime_, selectionDuration_, currentTime_})
        w.u32(clampU32(v));
    // The next ID must lie above each ID in use, whatever nextTrackID_ says, or a later track
    // could get an ID twice.
    uint32_t nextID = nextTrackID_;
    for (const auto& t : tracks_)
        nextID = std::max(nextID, t->trackID_ + 1);
    w.u32(nextID);
    w.end(mvhd);

    for (const auto& t : tracks_)
        writeTrack(w, *t, mapOffset);

    if (!metadata_.isEmpty()) {
        const qsizetype udta = w.begin(fourCC("udta"));
        for (auto it = metadata_.cbegin(); it != metadata_.cend(); ++it) {
            const FourCC key = fourCCFromString(it.key());
            const qsizetype item = w.begin(key);
            // Keys whose first byte is 0xA9 hold text with a length and a language in front: "Abc"
            // becomes 3, the language code and 3 bytes, an atom of 15 bytes. Other values are
            // written as bare bytes, and parseMoov tells the two apart by the same first byte.
            if ((key >> 24) == 0xA9 && it.value().typeId() == QMetaType::QString) {
                const QByteArray text = it.value().toString().toUtf8();
                w.u16(uint16_t(text.size()));
                w.u16(kUndeterminedLanguage);
                w.bytes(text);
            } else {
                w.bytes(it.value().toByteArray());
            }
            w.end(item);
        }
        w.end(udta);
    }
    w.end(moov);
    return w.take();
}

void MovieFile::writeTrack(AtomWriter& w, const Track& t, const std::function<uint64_t(uint64_t)>& mapOffset) const
{
    const Media& m = *t.media_;
    const qsizetype trak = w.begin(fourCC("trak"));

    const int64_t trackDuration = t.durationLocked();
    // Decided for each atom on its own: the track header can need 64 bits while the media header
    // further down does not, as they count in different time scales.
    bool wide = !fitsU32(trackDuration) || !fitsU32(t.creationTime_) || !fitsU32(t.modificationTime_);
    // Enabled, in movie, in preview, in poster.
    const uint32_t flags = (t.enabled_ ? 0x1 : 0) | 0xE;
    const qsizetype tkhd = w.beginFull(fourCC("tkhd"), wide ? 1 : 0, flags);
    writeTimes(w, wide, t.creationTime_, t.modificationTime_);
    w.u32(t.trackID_);
    w.u32(0);
    if (wide)
        w.u64(uint64_t(trackDuration));
    else
        w.u32(uint32_t(trackDuration));
    w.zeros(8);
    w.i16(t.layer_);
    w.i16(t.alternateGroup_);
    w.fixed8_8(t.volume_);
    w.u16(0);
    w.matrix(t.matrix_);
    w.fixed16_16(t.dimensions_.width());
    w.fixed16_16(t.dimensions_.height());
    w.end(tkhd);

    if (t.hasAperture_) {
        const qsizetype tapt = w.begin(fourCC("tapt"));
        const std::pair<FourCC, QSizeF> modes[] = {
            {fourCC("clef"), t.clean_}, {fourCC("prof"), t.production_}, {fourCC("enof"), t.encoded_}};
        for (const auto& [type, size] : modes) {
            const qsizetype a = w.beginFull(type, 0, 0);
            w.fixed16_16(size.width());
            w.fixed16_16(size.height());
            w.end(a);
        }
        w.end(tapt);
    }

    if (!t.edits_.empty()) {
        bool wideEdits = false;
        // The version holds for the whole list, so one long edit widens them all. The media time
        // is compared with the signed limit because its field is signed, with -1 for an empty
        // edit.
        for (const Track::Edit& e : t.edits_)
            if (!fitsU32(e.duration) || e.mediaTime > INT32_MAX)
                wideEdits = true;
        const qsizetype edts = w.begin(fourCC("edts"));
        const qsizetype elst = w.beginFull(fourCC("elst"), wideEdits ? 1 : 0, 0);
        w.u32(uint32_t(t.edits_.size()));
        for (const Track::Edit& e : t.edits_) {
            if (wideEdits) {
                w.u64(uint64_t(e.duration));
                w.u64(uint64_t(e.mediaTime));
            } else {
                w.u32(uint32_t(e.duration));
                w.i32(int32_t(e.mediaTime));
            }
            // An empty edit has no media to play at a rate, so 1.0 is written whatever it holds.
            w.fixed16_16(e.mediaTime < 0 ? 1.0 : e.rate);
        }
        w.end(elst);
        w.end(edts);
    }

    if (!t.references_.isEmpty()) {
        const qsizetype tref = w.begin(fourCC("tref"));
        // References are grouped by type in the order of first appearance, one child atom for each
        // type. Types A, B, A with the IDs 3, 4, 5 give A with 3 and 5, then B with 4.
        QList<FourCC> types;
        for (const auto& r : t.references_)
            if (!types.contains(r.first))
                types.append(r.first);
        for (FourCC type : types) {
            const qsizetype a = w.begin(type);
            for (const auto& r : t.references_)
                if (r.first == type)
                    w.u32(r.second);
            w.end(a);
        }
        w.end(tref);
    }

    const qsizetype mdia = w.begin(fourCC("mdia"));
    const int64_t mediaDuration = m.table_.duration();
    wide = !fitsU32(mediaDuration) || !fitsU32(m.creationTime_) || !fitsU32(m.modificationTime_);
    const qsizetype mdhd = w.beginFull(fourCC("mdhd"), wide ? 1 : 0, 0);
    writeTimes(w, wide, m.creationTime_, m.modificationTime_);
    w.u32(uint32_t(m.timeScale_));
    if (wide)
        w.u64(uint64_t(mediaDuration));
    else
        w.u32(uint32_t(mediaDuration));
    w.u16(m.language_);
    w.u16(m.quality_);
    w.end(mdhd);

    auto handler = [&](FourCC componentType, FourCC subtype, const QString& name) {
        const qsizetype hdlr = w.beginFull(fourCC("hdlr"), 0, 0);
        w.fourcc(componentType);
        w.fourcc(subtype);
        w.u32(0); // manufacturer
        w.u32(0); // flags
        w.u32(0); // flags mask
        // The name is preceded by a one-byte count, hence the cut to 255 bytes of UTF-8.
        // parseTrack removes that count when it reads the name.
        const QByteArray text = name.toUtf8().left(255);
        w.u8(uint8_t(text.size()));
        w.bytes(text);
        w.end(hdlr);
    };
    // Used twice: here for the handler of the medium and below, inside 'minf', for the data
    // handler.
    handler(fourCC("mhlr"), FourCC(m.type_), m.handlerName_);

    const qsizetype minf = w.begin(fourCC("minf"));
    // The first child of 'minf' depends on the kind of medium: 'vmhd' for video, 'smhd' for sound,
    // and for time code a 'gmhd' that holds a general part and a 'tmcd' part.
    switch (m.type_) {
    case MediaType::Video: {
        const qsizetype a = w.beginFull(fourCC("vmhd"), 0, 1);
        w.u16(0x40); // dither copy
        w.u16(0x8000);
        w.u16(0x8000);
        w.u16(0x8000);
        w.end(a);
        break;
    }
    case MediaType::Sound: {
        const qsizetype a = w.beginFull(fourCC("smhd"), 0, 0);
        w.i16(0);
        w.u16(0);
        w.end(a);
        break;
    }
    case MediaType::TimeCode: {
        const qsizetype gmhd = w.begin(fourCC("gmhd"));
        const qsizetype gmin = w.beginFull(fourCC("gmin"), 0, 0);
        w.u16(0x40);
        w.u16(0x8000);
        w.u16(0x8000);
        w.u16(0x8000);
        w.i16(0);
        w.u16(0);
        w.end(gmin);
        const qsizetype tmcd = w.begin(fourCC("tmcd"));
        const qsizetype tcmi = w.beginFull(fourCC("tcmi"), 0, 0);
        w.u16(0);  // font
        w.u16(0);  // face
        w.u16(12); // size
        w.u16(0);
        for (int i = 0; i < 3; ++i)
            w.u16(0xFFFF);
        for (int i = 0; i < 3; ++i)
            w.u16(0);
        w.u8(0); // font name
        w.end(tcmi);
        w.end(tmcd);
        w.end(gmhd);
        break;
    }
    }
    handler(fourCC("dhlr"), fourCC("alis"), QStringLiteral("DataHandler"));
    const qsizetype dinf = w.begin(fourCC("dinf"));
    const qsizetype dref = w.beginFull(fourCC("dref"), 0, 0);
    w.u32(1);
    const qsizetype alis = w.beginFull(fourCC("alis"), 0, 1); // data in this file
    w.end(alis);
    w.end(dref);
    w.end(dinf);

    QList<QByteArray> descriptions;
    for (const SampleDescription& d : m.descriptions_)
        descriptions.append(d.serialize());
    // The table writes the descriptions and passes its chunk offsets through mapOffset. This is
    // the only place where file positions enter the header, which is what lets flatten reuse this
    // code for another layout.
    m.table_.writeStbl(w, descriptions, mapOffset);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
}

MovieStatus MovieFile::readFragments(const QByteArray& moov, const AtomRef& mvex, int64_t fileSize, MovieFragments* out) const
{
    out->setDefaults(moov, mvex);
    out->setFileSize(fileSize);
    int64_t validEnd = 0, total = 0;
    for (const ScannedAtom& a : scanTopLevel(fd_, fileSize, &validEnd)) {
        if (a.type != fourCC("moof"))
            continue;
        // The sizes are summed and checked before the buffer is allocated, so the fragment headers
        // together stay within the bound that holds for one movie header.
        total += a.size;
        if (total > kMaxMoovSize)
            return MovieStatus::failure(MovieErr::invalidMovie,
                                        stringWithFormat("the fragment headers are too large (over %lld bytes)", (long long)kMaxMoovSize));
        QByteArray atom(a.size, Qt::Uninitialized);
        int err = 0;
        if (!preadAll(fd_, atom.data(), atom.size(), a.offset, &err))
            return MovieStatus::failure(MovieErr::ioErr, stringWithFormat("cannot read a fragment header: %@",
                                                                          err ? errnoText(err) : QStringLiteral("end of file")));
        // The atom is handed over with its own header and its place in the file. A fragment cut
        // short at the end of the file is not in the scan and is left out.
        out->addFragment(a.offset, std::move(atom));
    }
    return {};
}

MovieStatus MovieFile::parseMoov(const QByteArray& moov, int64_t fileSize)
{
    AtomReader r(moov);
    const QList<AtomRef> kids = r.children();
    const AtomRef mvhd = AtomReader::find(kids, fourCC("mvhd"));
    if (!mvhd.type)
        return MovieStatus::failure(MovieErr::invalidMovie, QStringLiteral("the movie header has no 'mvhd'"));
    AtomReader h(moov, mvhd);
    const uint8_t version = h.u8();
    h.u24();
    if (version == 1) {
        creationTime_ = int64_t(h.u64());
        modificationTime_ = int64_t(h.u64());
        timeScale_ = int32_t(h.u32());
        // The stored duration is read past and not kept, since duration() works it out from the
        // edits of the tracks.
        h.u64();
    } else {
        creationTime_ = h.u32();
        modificationTime_ = h.u32();
        timeScale_ = int32_t(h.u32());
        h.u32();
    }
    preferredRate_ = h.fixed16_16();
    preferredVolume_ = h.fixed8_8();
    h.skip(10);
    matrix_ = h.matrix();
    previewTime_ = h.u32();
    previewDuration_ = h.u32();
    posterTime_ = h.u32();
    selectionTime_ = h.u32();
    selectionDuration_ = h.u32();
    currentTime_ = h.u32();
    nextTrackID_ = std::max<uint32_t>(1, h.u32());
    // One test after all the reads is enough, as the reader remembers that it ran out of bytes.
    // The time scale must be positive because later code divides by it.
    if (h.failed() || timeScale_ <= 0)
        return MovieStatus::failure(MovieErr::invalidMovie, QStringLiteral("the 'mvhd' atom is malformed"));

    // A fragmented movie: the header's tracks hold few samples or none, its fragments the rest.
    MovieFragments fragments;
    // Fragments are collected before the tracks are parsed, as parseTrack appends their samples to
    // the tables. A header that has 'mvex' but no fragments behind it is treated as an ordinary
    // movie and can be changed.
    if (const AtomRef mvex = AtomReader::find(kids, fourCC("mvex")); mvex.type) {
        if (MovieStatus s = readFragments(moov, mvex, fileSize, &fragments); !s.ok())
            return s;
        fragmented_ = !fragments.isEmpty();
    }
    for (const AtomRef& a : kids) {
        if (a.type != fourCC("trak"))
            continue;
        if (MovieStatus s = parseTrack(moov, a.payload, a.end(), fragmented_ ? &fragments : nullptr); !s.ok())
            return s;
    }

    if (const AtomRef udta = AtomReader::find(kids, fourCC("udta")); udta.type) {
        AtomReader u(moov, udta);
        for (const AtomRef& item : u.children()) {
            if (item.type == 0)
                continue;
            const QString key = fourCCString(item.type);
            AtomReader ir(moov, item);
            if ((item.type >> 24) == 0xA9 && item.size >= 4) {
                const uint16_t len = ir.u16();
                const uint16_t lang = ir.u16();
                const QByteArray text = ir.bytes(std::min<qsizetype>(len, ir.remaining()));
                // Language codes from 0x400 up are packed ISO codes, and the text is read as
                // UTF-8; lower ones are Macintosh codes, and the text is read as Latin-1. The
                // stated length is cut to the bytes present.
                metadata_.insert(key, lang >= 0x400 ? QString::fromUtf8(text) : QString::fromLatin1(text));
            } else {
                metadata_.insert(key, moov.mid(item.payload, item.size));
            }
        }
    }
    return {};
}

MovieStatus MovieFile::parseTrack(const QByteArray& data, qsizetype begin, qsizetype end, const MovieFragments* fragments)
{
    AtomReader r(data, begin, end);
    const QList<AtomRef> kids = r.children();
    const AtomRef tkhd = AtomReader::find(kids, fourCC("tkhd"));
    const AtomRef mdia = AtomReader::find(kids, fourCC("mdia"));
    if (!tkhd.type || !mdia.type)
        return MovieStatus::failure(MovieErr::invalidTrack, QStringLiteral("a track lacks its header or medium"));

    AtomReader th(data, tkhd);
    const uint8_t version = th.u8();
    const uint32_t flags = th.u24();
    int64_t created = 0, modified = 0;
    if (version == 1) {
        created = int64_t(th.u64());
        modified = int64_t(th.u64());
    } else {
        created = th.u32();
        modified = th.u32();
    }
    const uint32_t trackID = th.u32();
    th.u32();
    if (version == 1)
        th.u64();
    else
        th.u32();
    th.skip(8);
    const int16_t layer = th.i16();
    const int16_t group = th.i16();
    const double volume = th.fixed8_8();
    th.u16();
    const MovieMatrix matrix = th.matrix();
    const double width = th.ufixed16_16();
    const double height = th.ufixed16_16();
    if (th.failed())
        return MovieStatus::failure(MovieErr::invalidTrack, QStringLiteral("a track header is malformed"));
    // Done before a track of another kind is left out below, so that its ID is not given to a new
    // track either.
    nextTrackID_ = std::max(nextTrackID_, trackID + 1);

    AtomReader mr(data, mdia);
    const QList<AtomRef> mkids = mr.children();
    const AtomRef mdhd = AtomReader::find(mkids, fourCC("mdhd"));
    const AtomRef hdlr = AtomReader::find(mkids, fourCC("hdlr"));
    const AtomRef minf = AtomReader::find(mkids, fourCC("minf"));
    if (!mdhd.type || !hdlr.type || !minf.type)
        return MovieStatus::failure(MovieErr::invalidMedia,
                                    stringWithFormat("the medium of track %u lacks its header, handler or information", trackID));
    AtomReader hr(data, hdlr);
    hr.u32();
    hr.u32();
    const FourCC subtype = hr.u32();
    hr.skip(12);
    QByteArray handlerName = hr.bytes(hr.remaining());
    // Two spellings of the name are accepted. For "VideoHandler" in the counted form there are 13
    // bytes and the first is 12, so it is dropped; a name that ends in zeros loses them in the
    // next step.
    if (!handlerName.isEmpty() && uint8_t(handlerName[0]) == handlerName.size() - 1)
        handlerName.remove(0, 1); // counted form
    while (handlerName.endsWith('\0'))
        handlerName.chop(1);
    bool known = false;
    const MediaType type = mediaTypeFor(subtype, &known);
    if (!known)
        return {}; // a kind of track this layer does not handle (text, chapters, ...) is left out

    AtomReader dh(data, mdhd);
    const uint8_t mversion = dh.u8();
    dh.u24();
    int64_t mcreated = 0, mmodified = 0;
    if (mversion == 1) {
        mcreated = int64_t(dh.u64());
        mmodified = int64_t(dh.u64());
    } else {
        mcreated = dh.u32();
        mmodified = dh.u32();
    }
    const int32_t mediaScale = int32_t(dh.u32());
    if (mversion == 1)
        dh.u64();
    else
        dh.u32();
    const uint16_t language = dh.u16();
    const uint16_t quality = dh.u16();
    if (dh.failed() || mediaScale <= 0)
        return MovieStatus::failure(MovieErr::invalidMedia, stringWithFormat("the media header of track %u is malformed", trackID));

    // Built aside and moved into the movie at the very end. An error on the way destroys it and
    // leaves tracks_ as it was.
    std::unique_ptr<Track> t(new Track(this, trackID, type));
    t->media_.reset(new Media(this, t.get(), type, mediaScale));
    t->enabled_ = flags & 0x1;
    t->headerFlags_ = flags;
    t->creationTime_ = created;
    t->modificationTime_ = modified;
    t->layer_ = layer;
    t->alternateGroup_ = group;
    t->volume_ = volume;
    t->matrix_ = matrix;
    t->dimensions_ = QSizeF(width, height);
    // The fields are set directly, because the medium's setters would mark the movie dirty
    // although nothing in it has been changed.
    Media& m = *t->media_;
    m.creationTime_ = mcreated;
    m.modificationTime_ = mmodified;
    m.language_ = language;
    m.quality_ = quality;
    m.handlerName_ = QString::fromUtf8(handlerName);

    AtomReader ir(data, minf);
    const AtomRef stbl = AtomReader::find(ir.children(), fourCC("stbl"));
    if (!stbl.type)
        return MovieStatus::failure(MovieErr::invalidSampleTable, stringWithFormat("track %u has no sample table", trackID));
    QList<QByteArray> entries;
    QString why;
    if (!SampleTable::parseStbl(data, stbl.payload, stbl.end(), &m.table_, &entries, &why))
        return MovieStatus::failure(MovieErr::invalidSampleTable,
                                    stringWithFormat("the sample table of track %u is malformed: %@", trackID, why));
    for (const QByteArray& e : entries) {
        SampleDescription d;
        if (!SampleDescription::parse(e, type, &d))
            return MovieStatus::failure(MovieErr::invalidSampleDescription,
                                        stringWithFormat("a sample description of track %u is malformed", trackID));
        m.descriptions_.append(d);
    }
    // Checked once here, for the samples of the header itself. A chunk that names description 3 of
    // 2 refuses the track.
    for (const SampleTable::Chunk& c : m.table_.chunks())
        if (c.descIndex < 1 || c.descIndex > uint32_t(m.descriptions_.size()))
            return MovieStatus::failure(MovieErr::invalidSampleTable,
                                        stringWithFormat("track %u refers to sample description %u of %ld", trackID,
                                                         c.descIndex, long(m.descriptions_.size())));
    // Where the fragments' samples begin on the medium's own time line; the table counts from 0.
    int64_t fragmentStart = 0;
    // Runs before the edits are read, since their checks need the full length of the medium.
    if (fragments)
        if (MovieStatus s = fragments->appendSamples(trackID, int(m.descriptions_.size()), &m.table_, &fragmentStart); !s.ok())
            return s;

    if (const AtomRef tapt = AtomReader::find(kids, fourCC("tapt")); tapt.type) {
        AtomReader ar(data, tapt);
        for (const AtomRef& a : ar.children()) {
            AtomReader v(data, a);
            v.u32();
            const double w = v.ufixed16_16(), hgt = v.ufixed16_16();
            // An aperture atom that is too short is ignored, and the track keeps whatever others
            // were read.
            if (v.failed())
                continue;
            if (a.type == fourCC("clef"))
                t->clean_ = QSizeF(w, hgt);
            else if (a.type == fourCC("prof"))
                t->production_ = QSizeF(w, hgt);
            else if (a.type == fourCC("enof"))
                t->encoded_ = QSizeF(w, hgt);
            else
                continue;
            t->hasAperture_ = true;
        }
    }

    const int64_t mediaLimit = std::max(m.table_.duration(), m.table_.displayEnd());
    const AtomRef edts = AtomReader::find(kids, fourCC("edts"));
    const AtomRef elst = edts.type ? AtomReader::find(AtomReader(data, edts).children(), fourCC("elst")) : AtomRef{};
    if (elst.type) {
        AtomReader er(data, elst);
        const uint8_t ev = er.u8();
        er.u24();
        const uint32_t n = er.u32();
        // An entry has 20 bytes in version 1 (8 + 8 + 4) and 12 otherwise. Three short entries
        // need 36 bytes, and a count that does not fit is refused before the loop relies on it.
        if (uint64_t(n) * (ev == 1 ? 20 : 12) > uint64_t(er.remaining()))
            return MovieStatus::failure(MovieErr::badEditList, stringWithFormat("the edit list of track %u is cut short", trackID));
        int64_t total = 0;
        for (uint32_t i = 0; i < n; ++i) {
            Track::Edit e;
            e.duration = ev == 1 ? int64_t(er.u64()) : int64_t(er.u32());
            e.mediaTime = ev == 1 ? int64_t(er.u64()) : int64_t(er.i32());
            e.rate = er.fixed16_16();
            // Compared with what is left of the limit, so the running total cannot overflow
            // however large the single durations are.
            if (e.duration < 0 || e.duration > kMaxMovieTime - total || e.mediaTime > kMaxMovieTime)
                return MovieStatus::failure(MovieErr::badEditList,
                                            stringWithFormat("the edit list of track %u holds a time out of range", trackID));
            total += e.duration;
            // A negative media time of any value means an empty edit and is brought to -1, so that
            // it is written back in one form.
            if (e.mediaTime < 0) {
                e.mediaTime = -1;
                e.rate = 1.0;
            } else {
                if (e.rate <= 0)
                    e.rate = 1.0;
                if (fragments) {
                    // Edits count on the medium's own time line, while the table starts at 0. With
                    // fragments that begin at 900, an edit at 1000 becomes 100, and one before the
                    // first sample becomes 0.
                    e.mediaTime = std::max<int64_t>(0, e.mediaTime - fragmentStart);
                    // A fragmented movie's header is written before its samples: its last edit
                    // without a duration shows the rest of the medium.
                    if (e.duration == 0 && i + 1 == n) {
                        const int64_t rest = std::max<int64_t>(0, mediaLimit - e.mediaTime);
                        if (__int128(rest) * timeScale_ / mediaScale > kMaxMovieTime - total)
                            return MovieStatus::failure(MovieErr::invalidMedia,
                                                        stringWithFormat("track %u lasts longer than a movie can", trackID));
                        e.duration = t->mediaSpanToMovie(rest, e.rate);
                        total += e.duration;
                    }
                }
                const int64_t asked = t->movieSpanToMedia(e.duration, e.rate);
                e.mediaDuration = std::clamp<int64_t>(asked, 0, std::max<int64_t>(0, mediaLimit - e.mediaTime));
                // An edit that runs past the end of its media (a damaged header: a sound edit
                // of days over seconds of sound) lasts as long as the media it shows; within a
                // unit of the movie's time scale it is rounding and stays as written.
                if (e.mediaDuration < asked) {
                    // Take a movie scale of 600 and 2 seconds of sound, 1200 movie units. An edit
                    // of 600000 units from the start is cut to 1200, and total drops by the
                    // difference; one of 1201 units is within one unit and stays.
                    const int64_t shown = t->mediaSpanToMovie(e.mediaDuration, e.rate);
                    if (shown + 1 < e.duration) {
                        total -= e.duration - shown;
                        e.duration = shown;
                    }
                }
            }
            t->edits_.push_back(e);
        }
    } else if (m.table_.duration() > 0) {
        // Without an edit list the track shows the whole medium from time 0, or from where its
        // fragments begin.
        if (__int128(mediaLimit + fragmentStart) * timeScale_ / mediaScale > kMaxMovieTime)
            return MovieStatus::failure(MovieErr::invalidMedia,
                                        stringWithFormat("track %u lasts longer than a movie can", trackID));
        // Fragments that begin later than 0 are preceded by an empty edit of that length, so the
        // track stays in step with the others.
        if (fragmentStart > 0)
            t->edits_.push_back(Track::Edit{t->mediaSpanToMovie(fragmentStart, 1.0), -1, 0, 1.0});
        // A fragmented track shows its frames to the end of the last one displayed (frames
        // reordered for decoding end after their decode times).
        const int64_t shown = fragments ? mediaLimit : m.table_.duration();
        t->edits_.push_back(Track::Edit{t->mediaSpanToMovie(shown, 1.0), 0, shown, 1.0});
    }

    if (const AtomRef tref = AtomReader::find(kids, fourCC("tref")); tref.type) {
        AtomReader rr(data, tref);
        for (const AtomRef& a : rr.children()) {
            AtomReader ids(data, a);
            // Bytes left over after the last whole ID are ignored.
            while (ids.remaining() >= 4)
                t->references_.append({a.type, ids.u32()});
        }
    }
    tracks_.push_back(std::move(t));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Flatten

std::pair<uint64_t, uint64_t> MovieFile::samplesShown(const Track& t)
{
    // Answers a half-open range of 0-based sample indexes, [first, end). It is one span from the
    // first sample needed to the last, so samples between two edits are kept even when no edit
    // shows them.
    const SampleTable& table = t.media_->table_;
    const uint64_t count = table.sampleCount();
    // Without an edit list a track shows its whole medium.
    if (t.edits_.empty() || count == 0)
        return {0, count};
    // Starts as an empty range turned inside out, so the first call of shows sets both ends. If no
    // edit shows a sample, first stays at or above end.
    uint64_t first = count, end = 0;
    auto shows = [&](uint64_t a, uint64_t b) {
        first = std::min(first, a);
        end = std::max(end, b);
    };
    if (!table.hasDisplayOffsets()) {
        for (const Track::Edit& e : t.edits_) {
            const int64_t stop = std::min(e.mediaTime + e.mediaDuration, table.duration());
            if (e.mediaTime < 0 || e.mediaTime >= stop)
                continue;
            // The end of an edit is exclusive, hence the look at stop - 1. With samples of 100
            // units, an edit from 250 over 200 units has its stop at 450 and needs the indexes 2
            // to 4, so the range is [2, 5).
            shows(uint64_t(table.indexAtDecodeTime(e.mediaTime)), uint64_t(table.indexAtDecodeTime(stop - 1)) + 1);
        }
    } else {
        // Frames shown out of decode order: every frame whose display interval meets an edit,
        // and every frame decoded before the last of them (those may be its references). The
        // frames before the first one shown stay as well: with display offsets the time line of
        // the edits does not follow the decode times of the frames.
        for (const SampleTable::Run& r : table.runs())
            for (uint32_t k = 0; k < r.count; ++k) {
                const int64_t shownAt = r.firstTime + int64_t(k) * r.duration + r.displayOffset;
                for (const Track::Edit& e : t.edits_)
                    if (e.mediaTime >= 0 && e.mediaDuration > 0 && shownAt < e.mediaTime + e.mediaDuration &&
                        shownAt + int64_t(r.duration) > e.mediaTime) {
                        // Starts at 0 so that the frames before this one stay, and ends one past
                        // it. A single edit that shows the frame settles it, so the others are not
                        // looked at.
                        shows(0, r.firstSample + k + 1);
                        break;
                    }
            }
    }
    if (first >= end)
        return {0, 0};
    // If the first sample needed is 57 and the sync sample before it is 50, the range begins at
    // 50. Without a sync sample the walk ends at 0.
    SampleTable::SampleInfo s;
    // A frame that depends on others decodes only from the sync sample before it.
    while (first > 0 && table.sampleInfo(first, &s) && (s.flags & SampleFlag::NotSync))
        --first;
    // A compressed sound packet decodes right only after the packets before it (the decoder's
    // overlap and priming).
    constexpr uint64_t kSoundPreroll = 2;
    const bool compressedSound =
        t.type_ == MediaType::Sound &&
        std::any_of(t.media_->descriptions_.cbegin(), t.media_->descriptions_.cend(),
                    [](const SampleDescription& d) { return !d.isLinearPCM(); });
    // A start of 10 becomes 8, and a start of 0 or 1 becomes 0. Without the test the unsigned
    // subtraction would wrap around.
    if (compressedSound)
        first = first > kSoundPreroll ? first - kSoundPreroll : 0;
    return {first, end};
}

MovieStatus MovieFile::flatten(const QString& destination, const std::function<bool(double)>& progress)
{
    // Writes a copy with the header in front and only the needed samples behind it. The lock is
    // held throughout, so the tables and edits cannot change between planning and copying, and
    // progress is called while it is held. The destination is not touched before the finished copy
    // has been checked.
    Lock l(mutex_);
    if (fd_ < 0)
        return MovieStatus::failure(MovieErr::ioErr, stringWithFormat("The movie file %@ is closed", path_));
    const QFileInfo destInfo(destination);
    const QString ownPath = QFileInfo(path_).canonicalFilePath();
    if (destination.isEmpty() || (destInfo.exists() && destInfo.canonicalFilePath() == ownPath))
        return MovieStatus::failure(MovieErr::paramErr,
                                    stringWithFormat("Cannot flatten %@ onto itself", path_));

    // What each track keeps, and its edits on the kept samples' time line.
    std::vector<SampleTable> kept(tracks_.size());
    std::vector<std::vector<Track::Edit>> keptEdits(tracks_.size());
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = *tracks_[i];
        const SampleTable& table = t.media_->table_;
        const auto [first, end] = samplesShown(t);
        kept[i] = table.slice(first, end);
        SampleTable::SampleInfo s;
        // The kept table starts again at 0, so the edits move back by the decode time of the first
        // kept sample. If that is 5000, an edit at 5200 becomes 200. Empty edits keep their -1.
        const int64_t shift = first < end && table.sampleInfo(first, &s) ? s.decodeTime : 0;
        keptEdits[i] = t.edits_;
        for (Track::Edit& e : keptEdits[i])
            if (e.mediaTime >= 0)
                e.mediaTime -= shift;
    }
    // The kept chunks of every medium, in file order; touching chunks are copied as one range.
    struct Range {
        uint64_t src, end, dst;
    };
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (const SampleTable& table : kept)
        for (size_t c = 0; c < table.chunks().size(); ++c)
            pieces.emplace_back(table.chunks()[c].offset, table.chunks()[c].offset + table.chunkBytes(c));
    // Sorting brings neighbours from different tracks together and lets mapOffset search the
    // ranges by their source offset.
    std::sort(pieces.begin(), pieces.end());
    std::vector<Range> ranges;
    uint64_t total = 0;
    for (const auto& [s, e] : pieces) {
        if (e <= s)
            continue;
        // Pieces that touch or overlap join. 100-200, 200-300 and 500-600 give the ranges 100-300
        // at 0 and 500-600 at 200, 300 bytes in total. A byte that two chunks share is copied
        // once.
        if (!ranges.empty() && s <= ranges.back().end) {
            if (e > ranges.back().end) {
                total += e - ranges.back().end;
                ranges.back().end = e;
            }
            continue;
        }
        ranges.push_back(Range{s, e, total});
        total += e - s;
    }

    const QByteArray ftyp = ftypAtom();
    // Decides between the 8-byte and the 16-byte form of the 'mdat' header before the offsets are
    // worked out, since they count from its end.
    const int mdatHeader = fitsU32(int64_t(total) + 8) ? 8 : 16;
    uint64_t base = 0;
    auto mapOffset = [&](uint64_t o) -> uint64_t {
        // Finds the last range that starts at or before the offset. In the example above with a
        // base of 1000, offset 550 lies 50 into the range at 200 and maps to 1250.
        auto it = std::upper_bound(ranges.begin(), ranges.end(), o, [](uint64_t v, const Range& r) { return v < r.src; });
        const Range& r = *(it - 1);
        return base + r.dst + (o - r.src);
    };
    QByteArray moov;
    qsizetype moovSize = 0;
    {
        // The header is built from the kept samples and edits, in place of the movie's own
        // for that span; the movie gets its own back on every way out.
        auto exchange = [&] {
            // A swap undoes itself when it is done twice. Once the block is left, kept again holds
            // the slices, which the check of the copy below needs.
            for (size_t i = 0; i < tracks_.size(); ++i) {
                std::swap(tracks_[i]->media_->table_, kept[i]);
                std::swap(tracks_[i]->edits_, keptEdits[i]);
            }
        };
        exchange();
        struct Restore {
            decltype(exchange)& back;
            ~Restore() { back(); }
        } restore{exchange};
        // The offsets in the header depend on its own size, and its size can depend on the
        // offsets. The first pass, with a size of 0, finds the size; a later pass that comes out
        // equally long was built with the right base and ends the loop.
        for (int pass = 0; pass < 8; ++pass) {
            base = uint64_t(ftyp.size() + moovSize + mdatHeader);
            moov = buildMoov(mapOffset);
            if (moov.size() == moovSize)
                break;
            moovSize = moov.size();
        }
    }
    if (moov.size() != moovSize)
        return MovieStatus::failure(MovieErr::internalQuickTimeError, QStringLiteral("The flattened header did not settle"));

    // The scratch file lies in the destination's folder, so the final rename stays within one file
    // system and replaces the destination in one step.
    const QString dir = destInfo.absolutePath();
    // Created with the mode any saved file gets (mkstemp would leave the movie private).
    QByteArray tmpl;
    // The destination's name may take all the folder allows: the scratch's copy of it is cut.
    const QString scratchTail = QStringLiteral(".flatten-");
    // 12 digits in base 36 are too few for 64 bits and 13 are enough.
    constexpr int kScratchDigits = 13; // createUniqueFile's 64 random bits in base 36
    // Leaves room for the leading dot, the tail and the digits. In a folder that allows 255 bytes
    // the name keeps at most 255 - 1 - 9 - 13 = 232.
    const QString scratchName = FileNames::fitting(
        destInfo.fileName(), FileNames::limitIn(dir) - 1 - FileNames::bytesOf(scratchTail) - kScratchDigits);
    const int out = createUniqueFile(QFile::encodeName(dir + QStringLiteral("/.") + scratchName + scratchTail), &tmpl);
    if (out < 0) {
        const int e = errno;
        return MovieStatus::failure(codeForErrno(e),
                                    stringWithFormat("Cannot create a temporary file beside %@: %@", destination, errnoText(e)));
    }
    const QString tmpPath = QFile::decodeName(tmpl);
    // The way out for errors while the scratch file is open; it closes and removes it, and the
    // destination stays as it was.
    auto fail = [&](MovieStatus s) {
        ::close(out);
        ::unlink(tmpl.constData());
        s.message = stringWithFormat("Cannot flatten %@ to %@: %@", path_, destination, s.message);
        return s;
    };
    auto writeOut = [&](int64_t at, const char* p, int64_t n) -> MovieStatus {
        int err = 0;
        if (!pwriteAll(out, p, n, at, &err))
            return MovieStatus::failure(codeForErrno(err), stringWithFormat("cannot write %@: %@", tmpPath, errnoText(err)));
        return {};
    };

    AtomWriter head(ftyp.size() + moov.size() + 16);
    head.bytes(ftyp);
    head.bytes(moov);
    if (mdatHeader == 8) {
        head.u32(uint32_t(total + 8));
        head.fourcc(fourCC("mdat"));
    } else {
        head.u32(1);
        head.fourcc(fourCC("mdat"));
        head.u64(total + 16);
    }
    if (MovieStatus s = writeOut(0, head.data().constData(), head.size()); !s.ok())
        return fail(s);
    // Reported once before the copying, so a caller can cancel before much is written. A false
    // answer ends the flatten at this and at each later report, except the last.
    if (progress && !progress(0.0))
        return fail(MovieStatus::failure(MovieErr::userCanceledErr, QStringLiteral("cancelled")));

    QByteArray buffer(kCopyBlock, Qt::Uninitialized);
    uint64_t copied = 0;
    for (const Range& r : ranges) {
        for (uint64_t at = r.src; at < r.end;) {
            const int64_t n = int64_t(std::min<uint64_t>(uint64_t(kCopyBlock), r.end - at));
            if (MovieStatus s = readAt(int64_t(at), buffer.data(), n); !s.ok())
                return fail(s);
            // The target position is worked out as in mapOffset, so the bytes land where the
            // header already written says they are.
            if (MovieStatus s = writeOut(int64_t(base + r.dst + (at - r.src)), buffer.constData(), n); !s.ok())
                return fail(s);
            at += uint64_t(n);
            copied += uint64_t(n);
            if (progress && !progress(total ? double(copied) / double(total) : 1.0))
                return fail(MovieStatus::failure(MovieErr::userCanceledErr, QStringLiteral("cancelled")));
        }
    }
    // Synced before the rename below. Otherwise a crash could leave the destination's name on a
    // file whose data had not reached the disk.
    if (::fsync(out) != 0) {
        const int e = errno;
        return fail(MovieStatus::failure(codeForErrno(e), stringWithFormat("cannot sync %@: %@", tmpPath, errnoText(e))));
    }

    // The copy must read back as the same movie before it replaces anything.
    try {
        const std::unique_ptr<MovieFile> check = open(tmpPath, OpenMode::ReadOnly);
        QString mismatch;
        if (check->tracks_.size() != tracks_.size())
            mismatch = stringWithFormat("%ld tracks instead of %ld", long(check->tracks_.size()), long(tracks_.size()));
        else if (check->duration() != duration() || check->timeScale_ != timeScale_)
            mismatch = stringWithFormat("duration %lld/%d instead of %lld/%d", (long long)check->duration(),
                                        check->timeScale_, (long long)duration(), timeScale_);
        // Compares with the kept slices and not with the movie's own tables, as the copy may hold
        // fewer samples. The movie duration must be the same, because edits are shifted in the
        // media and not in the movie's time.
        for (size_t i = 0; mismatch.isEmpty() && i < tracks_.size(); ++i) {
            const Track& a = *tracks_[i];
            const Track& b = *check->tracks_[i];
            if (a.trackID_ != b.trackID_ || a.type_ != b.type_ || a.durationLocked() != b.durationLocked() ||
                kept[i].sampleCount() != b.media_->table_.sampleCount() || kept[i].duration() != b.media_->table_.duration() ||
                a.media_->descriptions_.size() != b.media_->descriptions_.size())
                mismatch = stringWithFormat("track %u differs", a.trackID_);
        }
        const QList<FileAtom> atoms = scanAtoms(tmpPath);
        if (mismatch.isEmpty() && (atoms.size() != 3 || atoms[1].type != fourCC("moov") || atoms[2].type != fourCC("mdat")))
            mismatch = QStringLiteral("the layout is not ftyp, moov, mdat");
        if (!mismatch.isEmpty())
            return fail(MovieStatus::failure(MovieErr::invalidMovie, stringWithFormat("the copy does not match: %@", mismatch)));
    } catch (const std::exception& e) {
        return fail(MovieStatus::failure(movieErrorCode(e), stringWithFormat("the copy does not open: %s", e.what())));
    }

    // From here on the descriptor is closed, so the errors below remove the scratch file
    // themselves and do not go through fail, which would close it again.
    if (::close(out) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        return MovieStatus::failure(codeForErrno(e), stringWithFormat("Cannot flatten %@: %@", path_, errnoText(e)));
    }
    if (::rename(tmpl.constData(), QFile::encodeName(destination).constData()) != 0) {
        const int e = errno;
        ::unlink(tmpl.constData());
        return MovieStatus::failure(codeForErrno(e), stringWithFormat("Cannot move the flattened movie to %@: %@",
                                                                      destination, errnoText(e)));
    }
    // Makes the rename itself durable. It is a best effort: the copy is complete by now, and a
    // folder that cannot be opened or synced does not turn the result into a failure.
    const int dirfd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    if (progress)
        progress(1.0);
    return {};
}

MovieStatus MovieFile::replaceKeepingBackup(const QString& path, const QString& replacement, const QString& backup)
{
    const QByteArray target = QFile::encodeName(path), from = QFile::encodeName(replacement),
                     keep = QFile::encodeName(backup);
    auto failure = [](const QString& what, int e) { return MovieStatus::failure(codeForErrno(e), stringWithFormat("%@: %@", what, errnoText(e))); };
    // The backup is made as a second name for the old file, and the replacement is then renamed
    // over the first name. In this way the path holds a whole file at each moment, the old one or
    // the new one.
    int linked = ::link(target.constData(), keep.constData());
    if (linked != 0 && errno == EEXIST) {
        // The name may hold the empty file that reserved it.
        struct stat st {};
        // Only an empty regular file counts as a reservation and is removed; lstat looks at a link
        // itself and not at its target. In the other case errno is set back, since these calls may
        // have changed it.
        if (::lstat(keep.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(keep.constData()) == 0)
            linked = ::link(target.constData(), keep.constData());
        else
            errno = EEXIST;
    }
    if (linked == 0) {
        if (::rename(from.constData(), target.constData()) != 0) {
            const int e = errno;
            ::unlink(keep.constData());
            return failure(stringWithFormat("Unable to move %@ to %@", replacement, path), e);
        }
    } else {
        const int linkError = errno;
        // Only a file system without hard links takes the exchange; other errors stand.
        if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != EMLINK && linkError != ENOSYS)
            return failure(stringWithFormat("Unable to keep %@ as the backup %@", path, backup), linkError);
        // Without hard links the two files trade names in one step. The old movie then sits under
        // the replacement's name and moves on to the backup name, where RENAME_NOREPLACE refuses
        // to overwrite a file.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) != 0)
            return failure(stringWithFormat("Unable to exchange %@ and %@", replacement, path), errno);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, keep.constData(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            // Back as it was, so that the caller's clean-up of the replacement removes the copy.
            (void)::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE);
            return failure(stringWithFormat("Unable to keep %@ as the backup %@", path, backup), e);
        }
    }
    const int dirfd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Closing

MovieStatus MovieFile::closeLocked()
{
    // A second close is a success without effect, which lets the destructor follow an explicit
    // close.
    if (fd_ < 0)
        return {};
    MovieStatus s;
    // Both conditions count: a movie opened read-only is dirty after a recovery but must not be
    // written.
    if (writable_ && dirty_)
        s = updateMovieInStorage();
    // Comes after the header write, which may use the reserved blocks, and before the descriptor
    // is closed, which the cut needs.
    releaseRoom();
    for (auto& t : tracks_)
        t->media_->editing_ = false;
    closeDescriptor();
    // The status of the header write is answered although the file is closed either way, so a
    // failed write cannot be repeated on this object.
    return s;
}

MovieStatus MovieFile::close()
{
    Lock l(mutex_);
    return closeLocked();
}

bool MovieFile::isClosed() const
{
    Lock l(mutex_);
    return fd_ < 0;
}

void MovieFile::closeDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The value -1 is what the other methods test to see that the movie is closed, and it makes a
    // second call harmless.
    fd_ = -1;
}

QString MovieFile::description() const
{
    Lock l(mutex_);
    return stringWithFormat("<MovieFile %@, %ld tracks, duration %lld/%d>", path_, long(tracks_.size()),
                            (long long)duration(), timeScale_);
}
