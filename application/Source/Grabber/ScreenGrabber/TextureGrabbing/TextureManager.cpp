/*
 * Hands out rectangle textures and tracks them in a list that owns them, while each texture owns
 * its manager in return. That cycle ends when a texture is cleaned up: it deletes its name on its
 * own context, then lets go of the manager. A caller finishes with a texture through
 * deleteTexture(), which passes through the manager's returnTexture() to leave the list and comes
 * back to the texture's cleanUp(). The manager's cleanUp() empties the list for good.
 */
#include "TextureManager.h"

#include "ContextManager.h"
#include "GLCalls.h"
#include "GLContext.h"
#include "Log.h"
#include "VMRException.h"

#include <algorithm>

std::shared_ptr<TextureManagerImpl> TextureManagerImpl::initWithContext(GLContext* context, const ContextManager& manager)
{
    if (!context)
        throw VMRException(QStringLiteral("NoGlContext"), QStringLiteral("Cannot initialize a text manager with a nil context"));
    std::shared_ptr<TextureManagerImpl> m(new TextureManagerImpl);
    m->maxTextureSize_ = manager.maximumTextureSize();
    return m;
}

TextureManagerImpl::~TextureManagerImpl() { cleanUp(); }

int TextureManagerImpl::numberOfTexturesAllocated() const
{
    // The manager lock comes before the list lock, as in ownsTexture() and cleanUp(); the opposite
    // order elsewhere could deadlock.
    std::lock_guard guard(lock_);
    std::lock_guard list(listLock_);
    return int(textures_.size());
}

static bool sameTexture(const Texture& a, const Texture& b)
{
    // Textures match by context and name, not by address, so a distinct object for the same name
    // counts as the same texture.
    auto* ia = dynamic_cast<const TextureImpl*>(&a);
    return ia && ia->isEqual(b);
}

bool TextureManagerImpl::ownsTexture(const std::shared_ptr<Texture>& texture) const
{
    if (!texture)
        return false;
    std::lock_guard guard(lock_);
    std::lock_guard list(listLock_);
    return std::any_of(textures_.begin(), textures_.end(), [&](const auto& t) { return sameTexture(*t, *texture); });
}

void TextureManagerImpl::cleanUp()
{
    // The list is swapped out under the locks and cleaned after their release, so no context lock
    // is waited for while the list is held.
    std::vector<std::shared_ptr<Texture>> gone;
    {
        std::lock_guard guard(lock_);
        std::lock_guard list(listLock_);
        gone.swap(textures_);
        haveList_ = false;
    }
    for (auto& t : gone)
        t->cleanUp();
}

void TextureManagerImpl::returnTexture(const std::shared_ptr<Texture>& texture)
{
    if (!texture)
        return;
    // Keeps the listed object alive past the erase; if this is its last reference, its destructor
    // runs after the list lock is released.
    std::shared_ptr<Texture> found;
    {
        std::lock_guard list(listLock_);
        auto it = std::find_if(textures_.begin(), textures_.end(), [&](const auto& t) { return sameTexture(*t, *texture); });
        if (it != textures_.end()) {
            found = *it;
            textures_.erase(it);
        }
    }
    // Runs even for a texture that was not in the list.
    texture->cleanUp();
}

std::shared_ptr<Texture> TextureManagerImpl::allocateNewTexture()
{
    std::lock_guard list(listLock_);
    if (!haveList_)
        return nullptr;
    auto t = TextureImpl::textureWithManager(shared_from_this());
    textures_.push_back(t);
    return t;
}

std::shared_ptr<TextureImpl> TextureImpl::textureWithManager(const std::shared_ptr<TextureManager>& manager)
{
    std::shared_ptr<TextureImpl> t(new TextureImpl);
    t->manager_ = manager;
    // With no current context the texture keeps name 0 and is invalid, yet it is still returned
    // and listed.
    t->context_ = GLContext::current();
    if (t->context_)
        t->textureID_ = GLCalls::genTexture();
    return t;
}

TextureImpl::~TextureImpl() { cleanUp(); }

std::shared_ptr<TextureManager> TextureImpl::manager() const
{
    std::lock_guard guard(managerLock_);
    return manager_;
}

void TextureImpl::deleteTexture()
{
    // The local copy keeps the manager alive during returnTexture(), although the texture's
    // cleanUp() drops its own reference on the way.
    if (auto m = manager())
        m->returnTexture(shared_from_this());
    else
        cleanUp();
}

void TextureImpl::bindToTextureRectangleExt()
{
    if (valid())
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, textureID_);
}

void TextureImpl::cleanUp()
{
    GLContext* previous = GLContext::current();
    if (context_) {
        try {
            if (previous != context_)
                context_->makeCurrent();
            std::lock_guard contextLock(context_->lock());
            if (textureID_) {
                GLCalls::deleteTexture(textureID_);
                textureID_ = 0;
            }
        } catch (const VMRException& e) {
            // The context is busy on another thread: the name is left to the share group.
            VMR_LOG_ERROR(Application, "Unable to delete texture %d: %@", textureID_, e.description());
            textureID_ = 0;
        }
        // Forgetting the context makes a repeat call, such as the destructor's after
        // deleteTexture(), skip the OpenGL work.
        context_ = nullptr;
        // The destructor comes through here, and an exception leaving it would end the program, so
        // a failed switch back is swallowed.
        try {
            if (previous)
                previous->makeCurrent();
            else
                GLContext::clearCurrent();
        } catch (const VMRException&) {
        }
    }
    // The reference is dropped after managerLock_ is released, as it may be the last one and run
    // the manager's destructor.
    std::shared_ptr<TextureManager> m;
    {
        std::lock_guard guard(managerLock_);
        m.swap(manager_);
    }
}

QString TextureImpl::description() const
{
    return valid() ? stringWithFormat("texture:%d", textureID_) : stringWithFormat("(INVALID)texture:%d", textureID_);
}

bool TextureImpl::isEqual(const Texture& other) const
{
    auto* o = dynamic_cast<const TextureImpl*>(&other);
    return o && o->context_ == context_ && o->textureID_ == textureID_;
}
