#pragma once
// The screen grabber's OpenGL contexts: one per active display of the renderer it captures
// from, all in one share group, so a texture made on any of them is valid on every one. The
// context manager owns them, knows the largest texture a grab may use and serialises access to
// each context; its texture manager hands out the capture textures.
//
// Threads: every operation that touches the context slots runs under the manager's own lock,
// so a tear-down cannot run while another thread looks a context up. lockContext() takes the
// context's own lock, which the grabber holds across a whole grab on that display.

#include <QList>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class GLContext;
class DisplaysProvider;
class TextureManager;

class ContextManager {
public:
    virtual ~ContextManager() = default;
    virtual std::shared_ptr<TextureManager> textureManager() const = 0;
    virtual int numberOfContexts() const = 0;
    virtual uint32_t rendererID() const = 0;
    // The largest texture a grab of the screens uses: the limit below cut to the screens' frame.
    virtual QSizeF maximumTextureSize() const = 0;
    // The largest picture the grabber makes of a grab (an output frame, which may be larger than
    // the screens): the driver's rectangle-texture limit, at most kLargestPictureSide.
    virtual QSizeF largestPictureSize() const = 0;
    // Larger rectangle textures are never used, whatever the driver reports.
    static constexpr int kLargestPictureSide = 4096;
    virtual void unlockContext(int index) = 0;
    // 0 on success.
    virtual int makeContextCurrent(int index) = 0;
    virtual void lockContext(int index) = 0;
    virtual bool hasSignificantChangeInRenderer(uint32_t rendererID) = 0;
    virtual bool selectAnyAvailableSharedOpenGLContext() = 0;
    virtual GLContext* getContext(int index) = 0;
    virtual void cleanUp() = 0;
    virtual QString description() const = 0;
};

class ContextManagerImpl : public ContextManager {
public:
    // Builds the whole context set or raises: "Grabber" without a provider or without active
    // displays, "OpenGL" when a context cannot be made, "NoGlContext" from the texture manager.
    static std::shared_ptr<ContextManagerImpl> contextManagerForRenderer(uint32_t rendererID,
                                                                         DisplaysProvider* provider);
    ContextManagerImpl(uint32_t rendererID, DisplaysProvider* provider);
    ~ContextManagerImpl() override;

    std::shared_ptr<TextureManager> textureManager() const override;
    int numberOfContexts() const override;
    uint32_t rendererID() const override;
    QSizeF maximumTextureSize() const override { return maximumTextureSize_; }
    QSizeF largestPictureSize() const override { return largestPictureSize_; }
    QList<QVariantMap> screenConfiguration() const;

    void unlockContext(int index) override;
    int makeContextCurrent(int index) override;
    void lockContext(int index) override;
    bool hasSignificantChangeInRenderer(uint32_t rendererID) override;
    bool selectAnyAvailableSharedOpenGLContext() override;
    GLContext* getContext(int index) override;
    void cleanUp() override;
    QString description() const override;

    // "[%ld screen(s), 1: W x H, ...]": two configurations are the same when these are equal.
    static QString configurationSummary(const QList<QVariantMap>& displays);
    // The reported rectangle-texture limit (at most 4096) cut to the frame's size.
    static QSizeF maximumTextureSizeFor(int reportedMaximum, const QRectF& allScreensFrame);

private:
    void checkIndex(int index, const char* format) const;

    mutable std::recursive_mutex lock_;
    std::vector<std::unique_ptr<GLContext>> glContextObjs_;
    bool haveSlots_ = false;
    QList<QVariantMap> screenConfiguration_;
    uint32_t rendererID_ = 0;
    QSizeF maximumTextureSize_;
    QSizeF largestPictureSize_;
    int numberOfContexts_ = 0;
    std::shared_ptr<TextureManager> textureManager_;
    DisplaysProvider* provider_ = nullptr;
};
