#pragma once
// Capture textures: OpenGL rectangle textures handed out by the texture manager of a context
// set, each deleted on the context in which it was made. A texture is valid while it has a
// context and a non-zero name.
//
// Threads: allocateNewTexture() and returnTexture() lock the texture list; a texture's
// cleanUp() may run on any thread (it switches to the texture's own context under that
// context's lock and makes current again whatever the thread had before).

#include <QSizeF>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class GLContext;
class ContextManager;
class TextureManager;

class Texture {
public:
    virtual ~Texture() = default;
    virtual uint32_t textureID() const = 0;
    virtual bool valid() const = 0;
    virtual GLContext* context() const = 0;
    virtual std::shared_ptr<TextureManager> manager() const = 0;
    virtual void deleteTexture() = 0;
    virtual void bindToTextureRectangleExt() = 0;
    virtual void cleanUp() = 0;
    virtual QString description() const = 0;
};

class TextureManager {
public:
    virtual ~TextureManager() = default;
    virtual QSizeF maxTextureSize() const = 0;
    virtual int numberOfTexturesAllocated() const = 0;
    virtual bool ownsTexture(const std::shared_ptr<Texture>& texture) const = 0;
    virtual void cleanUp() = 0;
    virtual void returnTexture(const std::shared_ptr<Texture>& texture) = 0;
    // Null after cleanUp().
    virtual std::shared_ptr<Texture> allocateNewTexture() = 0;
};

class TextureManagerImpl : public TextureManager, public std::enable_shared_from_this<TextureManagerImpl> {
public:
    // Raises "NoGlContext" for a null context.
    static std::shared_ptr<TextureManagerImpl> initWithContext(GLContext* context, const ContextManager& manager);
    ~TextureManagerImpl() override;

    QSizeF maxTextureSize() const override { return maxTextureSize_; }
    int numberOfTexturesAllocated() const override;
    bool ownsTexture(const std::shared_ptr<Texture>& texture) const override;
    void cleanUp() override;
    void returnTexture(const std::shared_ptr<Texture>& texture) override;
    std::shared_ptr<Texture> allocateNewTexture() override;

private:
    TextureManagerImpl() = default;
    mutable std::recursive_mutex lock_;      // the manager itself
    mutable std::recursive_mutex listLock_;  // the texture list
    std::vector<std::shared_ptr<Texture>> textures_;
    bool haveList_ = true;
    QSizeF maxTextureSize_;
};

class TextureImpl : public Texture, public std::enable_shared_from_this<TextureImpl> {
public:
    // One new name on the current context, which is recorded.
    static std::shared_ptr<TextureImpl> textureWithManager(const std::shared_ptr<TextureManager>& manager);
    ~TextureImpl() override;

    uint32_t textureID() const override { return textureID_; }
    bool valid() const override { return context_ && textureID_ != 0; }
    GLContext* context() const override { return context_; }
    std::shared_ptr<TextureManager> manager() const override;
    void deleteTexture() override;
    void bindToTextureRectangleExt() override;
    void cleanUp() override;
    QString description() const override;
    // Same kind, same context, same name.
    bool isEqual(const Texture& other) const;

private:
    TextureImpl() = default;
    mutable std::mutex managerLock_;
    std::shared_ptr<TextureManager> manager_;
    uint32_t textureID_ = 0;
    GLContext* context_ = nullptr;
};
