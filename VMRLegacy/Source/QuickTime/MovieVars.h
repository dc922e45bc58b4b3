#pragma once
// One movie file written through movie storage: the file's reference (its path), the open
// storage and the movie, with the pixel aspect ratio and clean aperture of its video tracks.
// A standalone helper; not thread-safe (one thread at a time, like the movie it holds).
//
// On the movie layer the storage and the movie are one MovieFile: setupMovieStorage() and
// openExistingMovieStorage() open it as storage, movie() opens it from the reference when no
// storage is open. Failures raise "MovieVars", "NoMovie", "NoDataRefs", "NoMovieFile" or
// "CantDoThis".

#include "MovieFile.h"

#include <QString>
#include <cstdint>
#include <memory>

struct PixelAspectRatio {
    uint32_t hSpacing = 0;
    uint32_t vSpacing = 0;
    bool operator==(const PixelAspectRatio&) const = default;
};

struct CleanAperture {
    int32_t cleanApertureWidthN = 0, cleanApertureWidthD = 0;
    int32_t cleanApertureHeightN = 0, cleanApertureHeightD = 0;
    int32_t horizOffN = 0, horizOffD = 0;
    int32_t vertOffN = 0, vertOffD = 0;
    bool operator==(const CleanAperture&) const = default;
};

class MovieVars {
public:
    // Storage creation flags.
    static constexpr uint32_t kNewMovieActive = 1u << 0;
    static constexpr uint32_t kCreateMovieFileDontCreateResFile = 1u << 28;
    static constexpr uint32_t kCreateMovieFileDeleteCurFile = 1u << 31;
    static constexpr uint32_t kDataRefTypeFile = 0x616C6973; // 'alis'

    MovieVars() = default;
    explicit MovieVars(const QString& path) : pathToMovie_(path) {}
    ~MovieVars();
    MovieVars(const MovieVars&) = delete;
    MovieVars& operator=(const MovieVars&) = delete;

    // A new empty movie file at the path (made in the temporary folder, then copied over any
    // file there), its storage open.
    static std::unique_ptr<MovieVars> allocNewMovie(const QString& path);

    // The reference to a file; a missing file raises "MovieVars" unless notFoundOK.
    void setupReferencesTo(const QString& path, bool notFoundOK = false);
    // Storage at the reference: a new movie file (replacing one with kCreateMovieFileDeleteCurFile,
    // else opening one that exists).
    void setupMovieStorage(uint32_t flags);
    void openExistingMovieStorage(uint32_t flags);
    // Closes the storage (writing the header) and the movie this object owns.
    void closeMovieStorage();
    // Writes the movie's header into its storage.
    void addMovieToStorage();

    // The movie, opened from the reference on first use ("NoDataRefs" without one).
    MovieFile* movie();
    void setupMovieFromDataRefs();
    void setMovie(MovieFile* movie) { movie_ = movie; }

    // The movie layer is thread-safe; attaching only checks there is a movie.
    void detachFromCurrentThread() {}
    void attachToCurrentThread();

    void extendVideoToEnd();
    void removeMovieFromDisk();

    // Of the last video sample description that has one; zeros without.
    PixelAspectRatio pixelAspectRatio();
    CleanAperture cleanAperture();

    QString movieDataRef() const { return movieDataRef_; }
    void setMovieDataRef(const QString& ref) { movieDataRef_ = ref; }
    uint32_t movieDataRefType() const { return movieDataRefType_; }
    void setMovieDataRefType(uint32_t type) { movieDataRefType_ = type; }
    MovieFile* movieDataHandler() const { return storage_.get(); }
    short movieResId() const { return movieResId_; }
    bool deallocMovie() const { return deallocMovie_; }
    bool canOperateOnAThread() const { return canOperateOnAThread_; }
    QString pathToMovie() const { return pathToMovie_; }
    void setPathToMovie(const QString& path) { pathToMovie_ = path; }

private:
    short movieResId_ = 0;
    QString movieDataRef_;
    uint32_t movieDataRefType_ = 0;
    std::unique_ptr<MovieFile> storage_; // the open storage
    std::unique_ptr<MovieFile> opened_;  // a movie opened from the reference without storage
    MovieFile* movie_ = nullptr;
    bool deallocMovie_ = true;
    bool canOperateOnAThread_ = true;
    QString pathToMovie_;
};
