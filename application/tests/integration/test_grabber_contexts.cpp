// The grabber's context set and capture textures on Mesa: one shared context per display,
// index checks, textures deleted on their own context, and what is left after clean-up.
#include "ContextManager.h"
#include "DisplaysProvider+VMR_Legacy_Additions.h"
#include "DisplaysProvider.h"
#include "GLCalls.h"
#include "GLContext.h"
#include "GLRenderers.h"
#include "ScreenDisplays.h"
#include "TextureManager.h"
#include "VMRException.h"
#include "support/XTestClient.h"

#include <gtest/gtest.h>

namespace {

// Exercises the life of the grabber's OpenGL objects: a context manager is obtained for the
// default renderer, hands out contexts by display index, and lends a texture manager whose
// textures live on its contexts. The fixture finds the provider and renderer that both tests start
// from. Each test ends by cleaning up, and the first also checks how the manager answers
// afterwards. nameOf turns a thrown VMRException into its name, so that the failure cases can be
// compared as strings.
std::string nameOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name().toStdString();
    }
    // Reached only when f returns normally; an exception of another type passes through to the
    // test.
    return "";
}

class GrabberContexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the bodies can use provider
        // without a null check.
        if (!ScreenDisplays::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server and OpenGL (run under scripts/with-session)";
        provider = DisplaysProvider::defaultProvider();
        renderer = DisplaysProviderVMRLegacyAdditions::defaultRenderer(*provider);
    }
    XSessionLock lock;
    DisplaysProvider* provider = nullptr;
    uint32_t renderer = 0;
};

} // namespace

TEST_F(GrabberContexts, OneSharedContextPerDisplayWithIndexChecks)
{
    auto m = ContextManagerImpl::contextManagerForRenderer(renderer, provider);
    const int n = m->numberOfContexts();
    ASSERT_EQ(n, int(provider->activeDisplaysOnRenderer(renderer).size()));
    ASSERT_GE(n, 1);
    EXPECT_EQ(m->rendererID(), renderer);
    EXPECT_GT(m->maximumTextureSize().width(), 0);
    EXPECT_LE(m->maximumTextureSize().width(), 4096);
    // Both places in the text take the same count: with one display it begins "ContextMgr with 1
    // contexts, config: [1 screen(s)".
    EXPECT_TRUE(m->description().startsWith(QStringLiteral("ContextMgr with %1 contexts, config: [%1 screen(s)").arg(n)));
    EXPECT_FALSE(m->hasSignificantChangeInRenderer(renderer));
    EXPECT_EQ(nameOf([&] { m->getContext(-1); }), "InvalidContext");
    // Valid indices run from 0 to n - 1, so n is the first one past the end.
    EXPECT_EQ(nameOf([&] { m->getContext(n); }), "InvalidContext");
    EXPECT_EQ(nameOf([&] { m->lockContext(n); }), "InvalidContext");
    EXPECT_EQ(nameOf([&] { m->makeContextCurrent(n); }), "InvalidContext");
    m->lockContext(0);
    EXPECT_EQ(m->makeContextCurrent(0), 0);
    m->unlockContext(0);
    EXPECT_EQ(nameOf([] { ContextManagerImpl::contextManagerForRenderer(12345, DisplaysProvider::defaultProvider()); }), "Grabber");
    EXPECT_EQ(nameOf([] { ContextManagerImpl::contextManagerForRenderer(1, nullptr); }), "Grabber");

    m->cleanUp();
    // With the contexts gone, even index 0 fails, and under a different name from a bad index;
    // making current and locking do not throw.
    EXPECT_EQ(nameOf([&] { m->getContext(0); }), "NoContexts");
    EXPECT_EQ(m->makeContextCurrent(0), 0);
    m->lockContext(0); // "Oh oh", nothing else
    EXPECT_EQ(m->textureManager(), nullptr);
}

TEST_F(GrabberContexts, TexturesComeFromTheManagerAndGoBackOnTheirContext)
{
    auto m = ContextManagerImpl::contextManagerForRenderer(renderer, provider);
    ASSERT_EQ(m->makeContextCurrent(0), 0);
    auto tm = m->textureManager();
    ASSERT_TRUE(tm);
    auto a = tm->allocateNewTexture();
    auto b = tm->allocateNewTexture();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->valid());
    EXPECT_EQ(a->description(), QStringLiteral("texture:%1").arg(a->textureID()));
    EXPECT_EQ(tm->numberOfTexturesAllocated(), 2);
    EXPECT_TRUE(tm->ownsTexture(a));

    // Deleted from a thread whose current context is another one: that one stays current.
    auto other = GLContext::create({renderer, nullptr});
    // Makes a foreign context current, so that deleting the texture has to switch to the texture's
    // own context and back.
    other->makeCurrent();
    a->deleteTexture();
    EXPECT_EQ(GLContext::current(), other.get());
    EXPECT_FALSE(a->valid());
    EXPECT_EQ(a->description(), QStringLiteral("(INVALID)texture:0"));
    // Deleting through the texture itself also updates the manager's count, from 2 to 1.
    EXPECT_EQ(tm->numberOfTexturesAllocated(), 1);
    other->doneCurrent();

    // The thread has no current context after doneCurrent, and the binding queries below read the
    // current one.
    ASSERT_EQ(m->makeContextCurrent(0), 0);
    a->bindToTextureRectangleExt(); // deleted: binds nothing
    EXPECT_EQ(GLContext::integer(GL_TEXTURE_BINDING_RECTANGLE), 0);
    b->bindToTextureRectangleExt();
    EXPECT_EQ(uint32_t(GLContext::integer(GL_TEXTURE_BINDING_RECTANGLE)), b->textureID());

    // Cleaning up the manager deletes b, which was still allocated, and from then on it gives out
    // no textures.
    tm->cleanUp();
    EXPECT_FALSE(b->valid());
    EXPECT_EQ(tm->allocateNewTexture(), nullptr);
    GLContext::clearCurrent();
    m->cleanUp();
}
