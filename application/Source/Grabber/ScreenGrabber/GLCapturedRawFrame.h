#pragma once
// The frame that the capture pipeline pools and the grabber grabs into: a RawFrame whose pixel
// buffer is made, locked and cleared once at construction, and which OpenGL sees as a rectangle
// texture of the same pixels. On Mesa a texture cannot use client memory as its storage, so the
// texture holds a copy, filled from the buffer when it is made; the grabber renders into it and
// reads the result back into the buffer. Each frame keeps a short trail of what the pipeline did
// to it, for diagnostics.
//
// Threads: the texture calls run on the capture thread inside the grabber's OpenGL section, or
// under the pipeline's frame-pool lock; the idle age is changed under that lock. The trail has a
// lock of its own (the capture, disk-stage and compressor threads all write it).
//
// The frame owns nothing in OpenGL beyond the texture name: the grabber's deletion queue deletes
// the texture, never the frame.

#include "RawFrame.h"

#include <QDateTime>
#include <QString>
#include <mutex>

class GLCapturedRawFrame : public RawFrame {
public:
    // A texture name that stands for no texture; deletion queues ignore it.
    static constexpr uint32_t kNoTexture = 0xFFFFFFFFu;
    // Ageing passes after which an idle frame is retired (at the pass after this many).
    static constexpr int kMaximumIdleAge = 20;

    // Raises "RawFrameException" when the buffer cannot be made or locked.
    GLCapturedRawFrame(const QSizeF& size, bool yuv, int32_t uid);
    // A frame that is only ever painted and drawn from, never read back: its texture without a
    // pixel buffer (the grabber's copy of a still picture).
    static std::shared_ptr<GLCapturedRawFrame> textureOnly(const QSizeF& size, bool yuv);

    // Makes the backing texture on first use in the current context and answers its name; the
    // texture is left bound to the rectangle target. The hint is the storage the grabber would
    // like; Mesa has no storage hints, so it is only kept for the log.
    uint32_t backingTextureWithStorage(uint32_t storageHint);
    // Forgets the texture without an OpenGL call (its context is gone or it is queued for
    // deletion); the next backingTextureWithStorage makes a new one.
    void throwAwayTexture();
    // Lending a texture between frames of the same shape: the grabber takes a frame's texture
    // back once the frame is read back (the queues after the grabber read only the pixel
    // buffer) and lends it to the next frame it paints, so that textures do not grow with the
    // frames waiting downstream. What the texture holds does not matter: every painting clears
    // or overwrites all of it. releaseTexture answers kNoTexture when there is none.
    uint32_t releaseTexture();
    // picture: the one the texture still holds (0: none known).
    void adoptTexture(uint32_t name, uint64_t creationTime, uint64_t picture = 0);
    // The picture's size, also without a pixel buffer.
    int pictureWidth() const { return width_; }
    int pictureHeight() const { return height_; }
    // A 4:2:2 frame carries two pixels in every 32-bit texel.
    // A 4:2:2 texel holds two pixels; at an odd width the last one holds the last pixel and
    // the codec's padding column.
    int textureWidth() const { return yuv() ? (width_ + 1) / 2 : width_; }
    bool texCreated() const { return texCreated_; }
    uint32_t texName() const { return texName_; }
    uint64_t textureCreationTime() const { return textureCreationTime_; }

    // Which picture of the grabber's the frame carries, so that a pooled buffer is brought up to
    // date by reading back only the rows that changed since the picture it still holds. The
    // grabber numbers every picture it paints (0: none); the texture's picture is set when it is
    // painted, the buffer's when the texture is read back into it; a texture given away or thrown
    // away takes its picture with it. Capture thread only.
    uint64_t picture() const { return picture_; }
    void setPicture(uint64_t picture) { picture_ = picture; }
    uint64_t bufferPicture() const { return bufferPicture_; }
    void setBufferPicture(uint64_t picture) { bufferPicture_ = picture; }

    // Idle-pile ageing (under the pool lock).
    void justPlacedInIdle();
    void beOneFrameOlder() { ++timeInIdle_; }
    bool isTooOld() const { return timeInIdle_ > kMaximumIdleAge; }
    int32_t timeInIdle() const { return timeInIdle_; }

    // The activity trail: words joined by ", ".
    void doSomethingToFrame(const QString& activity);
    void finishedWithActivity();
    QString stuffDoneToUs() const;
    QDateTime lastTimeSomethingDone() const;

    float millis_to_capture() const { return millis_to_capture_; }
    void setMillis_to_capture(float ms) { millis_to_capture_ = ms; }
    float load_factor() const { return load_factor_; }
    void setLoad_factor(float f) { load_factor_ = f; }

private:
    struct NoPixels {};
    GLCapturedRawFrame(const QSizeF& size, bool yuv, int32_t uid, NoPixels);

    int width_ = 0;
    int height_ = 0;
    bool texCreated_ = false;
    uint32_t texName_ = 0;
    uint64_t textureCreationTime_ = 0;
    float millis_to_capture_ = 0;
    float load_factor_ = 0;
    int32_t timeInIdle_ = 0;
    uint64_t picture_ = 0;
    uint64_t bufferPicture_ = 0;
    mutable std::mutex trailLock_;
    QDateTime lastTimeSomethingDone_;
    QString stuffDoneToUs_;
};
