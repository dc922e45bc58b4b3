#pragma once
// Small value types shared by the movie file layer: four-character codes, status codes, matrices,
// sample flags and time rescaling. Plain values; thread-safe.

#include <QString>
#include <cstdint>

struct VMRError;

using FourCC = uint32_t;

constexpr FourCC fourCC(const char (&s)[5])
{
    return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) | (FourCC(uint8_t(s[2])) << 8) |
           FourCC(uint8_t(s[3]));
}
// The four characters of a code ("avc1"); bytes outside printable ASCII become '?' (0xA9 becomes
// the copyright sign, as in user-data keys).
QString fourCCString(FourCC code);
// Inverse of fourCCString for four-character texts (Latin-1, the copyright sign included);
// 0 when the text is not four characters.
FourCC fourCCFromString(const QString& text);

// Status codes. The values are the classic movie toolbox's numbers, so callers that print or
// compare them keep working; 0 is success.
namespace MovieErr {
constexpr int noErr = 0;
constexpr int paramErr = -50;
constexpr int ioErr = -36;
constexpr int dskFulErr = -34;
constexpr int fnfErr = -43;
constexpr int dupFNErr = -48;
constexpr int permErr = -54;
constexpr int memFullErr = -108;
constexpr int userCanceledErr = -128;
constexpr int invalidMedia = -2008;
constexpr int invalidTrack = -2009;
constexpr int invalidMovie = -2010;
constexpr int invalidSampleTable = -2011;
constexpr int invalidDuration = -2014;
constexpr int invalidTime = -2015;
constexpr int badEditList = -2017;
constexpr int progressProcAborted = -2019;
constexpr int invalidEditState = -2023;
constexpr int trackIDNotFound = -2029;
constexpr int timeNotInTrack = -2031;
constexpr int timeNotInMedia = -2032;
constexpr int invalidSampleNum = -2037;
constexpr int invalidSampleDescIndex = -2039;
constexpr int invalidSampleDescription = -2041;
constexpr int dataNotOpenForWrite = -2043;
constexpr int noMovieFound = -2048;
constexpr int featureUnsupported = -2053;
constexpr int internalQuickTimeError = -2034;
} // namespace MovieErr

// userInfo key under which exceptions of this layer carry their status code.
inline const QString kMovieErrorCodeKey = QStringLiteral("MovieErrorCode");
// Name of every exception this layer throws.
inline const QString kMovieExceptionName = QStringLiteral("MovieFile");

// Result of an operation that can fail: a code (MovieErr) and a sentence saying what went wrong.
struct [[nodiscard]] MovieStatus {
    int code = MovieErr::noErr;
    QString message;

    bool ok() const { return code == MovieErr::noErr; }
    static MovieStatus success() { return {}; }
    static MovieStatus failure(int code, QString message) { return {code, std::move(message)}; }
    // "message (code)", or "OK".
    QString description() const;
    // The same as an error of the OSStatus domain, the message under the description key.
    VMRError toError() const;
};

// Throws VMRException(kMovieExceptionName, message, {kMovieErrorCodeKey: code}).
[[noreturn]] void throwMovieError(int code, const QString& message);
// The code of an exception thrown by this layer; paramErr for any other exception.
int movieErrorCode(const std::exception& e);

enum class MediaType : FourCC {
    Video = fourCC("vide"),
    Sound = fourCC("soun"),
    TimeCode = fourCC("tmcd"),
};

// A track or movie transformation: [a b u; c d v; x y w], as stored (a,b,c,d,x,y in 16.16,
// u,v,w in 2.30).
struct MovieMatrix {
    double a = 1, b = 0, u = 0;
    double c = 0, d = 1, v = 0;
    double x = 0, y = 0, w = 1;
    bool operator==(const MovieMatrix&) const = default;
};

// Sample flags of addMediaSample (0 = a sync sample that says nothing about dependencies).
namespace SampleFlag {
constexpr uint32_t NotSync = 1u << 0;
constexpr uint32_t PartialSync = 1u << 16;
constexpr uint32_t HasRedundantCoding = 1u << 24;
constexpr uint32_t HasNoRedundantCoding = 1u << 25;
constexpr uint32_t IsDependedOnByOthers = 1u << 26;
constexpr uint32_t IsNotDependedOnByOthers = 1u << 27; // droppable
constexpr uint32_t DependsOnOthers = 1u << 28;
constexpr uint32_t DoesNotDependOnOthers = 1u << 29;
constexpr uint32_t DependencyMask = HasRedundantCoding | HasNoRedundantCoding | IsDependedOnByOthers |
                                    IsNotDependedOnByOthers | DependsOnOthers | DoesNotDependOnOthers;
} // namespace SampleFlag

// Flags of the next-interesting-time searches.
namespace NextTime {
constexpr uint32_t MediaSample = 1u << 0;
constexpr uint32_t MediaEdit = 1u << 1;
constexpr uint32_t TrackEdit = 1u << 2;
constexpr uint32_t SyncSample = 1u << 3;
constexpr uint32_t Step = 1u << 4;
constexpr uint32_t EdgeOK = 1u << 14;
} // namespace NextTime

// The longest time or duration a file may state (a medium's samples, a track's edits): 2^60
// units, 36 years at a nanosecond scale. Larger values are damage, and refusing them keeps the
// sums and products of times below the 64-bit range.
constexpr int64_t kMaxMovieTime = int64_t(1) << 60;

// value × to ÷ from, rounded to the nearest integer (halves away from zero), without overflow
// for any 64-bit value and 32-bit scales.
int64_t rescaleTime(int64_t value, int64_t from, int64_t to);
// The same, rounded toward minus infinity.
int64_t rescaleTimeFloor(int64_t value, int64_t from, int64_t to);

// ISO 639-2/T code ("eng") packed as the media header stores it; 0x7FFF ("und") for a bad code.
uint16_t packLanguage(const QString& iso639);
// Inverse of packLanguage; Macintosh language codes (below 0x400) give "eng" for 0 and "und"
// for the others.
QString unpackLanguage(uint16_t packed);
