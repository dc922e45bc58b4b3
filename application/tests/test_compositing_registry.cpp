// The pipeline's compositor registry: registration, the planes' order, and the per-frame
// decision which overlays are drawn, with the areas to grab again. The drawing itself needs
// OpenGL and is covered by the integration tests; here a frame records what it would draw.

#include "BaseCompositor.h"
#include "CompositedImage.h"
#include "CompositorRegistry.h"
#include "RawFrame.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

class FakePipeline : public CompositorRegistryHost, public CompositionManagement {
public:
    bool hasGrabber() override { return grabber; }
    void queueTextureForDeletion(uint32_t name) override { queued.push_back(name); }
    bool stopCalled() const override { return stopped; }
    CompositionManagement& compositionManagement() override { return *this; }
    QSizeF outputSize() const override { return {640, 480}; }
    QSizeF roundedOutputSize() const override { return {640, 480}; }
    void addCompositor(const std::shared_ptr<Compositor>&) override {}
    void removeCompositor(const std::shared_ptr<Compositor>&) override {}

    bool grabber = true;
    bool stopped = false;
    std::vector<uint32_t> queued;
};

// An overlay at a fixed output position that redraws when told to.
class Overlay : public BaseCompositor {
public:
    Overlay(const QString& name, QPointF at, int z = 1) : BaseCompositor(name), at_(at)
    {
        setSize(QSizeF(20, 20));
        setOrder(z);
    }
    void preRenderCallbackFrom(CompositedImage& image) override
    {
        if (changed()) {
            image.getBitmapContext();
            image.freeBitmapContext();
            setChanged(false);
        }
        image.setOriginOnly(at_, opacity);
    }
    void managedByController(CompositionManagement&) override { ++managed; }
    void noLongerManagedBy(CompositionManagement&) override { ++released; }
    QPointF at_;
    float opacity = 1;
    int managed = 0, released = 0;
};

struct Registry {
    FakePipeline pipeline;
    CompositorRegistry registry{pipeline};
    const IntRect area = MakeIntRect(0, 0, 640, 480);
    // A delta frame of one display: the whole capture area is painted from the screen.
    std::vector<PaintedRect> painted{PaintedRect(QRectF(0, 0, 640, 480), RenderCoords(), QVariant())};
    uint32_t nextTexture = 1;

    // One frame: the names of the overlays drawn, in order. What rendering does to the images'
    // state (upload done, state recorded) is done here without OpenGL.
    QStringList frame(bool keyframe = false, const QList<QRectF>& updates = {})
    {
        QList<ChangedCompositor> changed;
        OutputToCapture o;
        o.coeff = 1;
        registry.performCompositing(area, keyframe, false, &updates, o, painted, changed);
        QStringList names;
        for (const ChangedCompositor& cc : changed) {
            names << cc.image->name();
            if (cc.image->textureName() == CompositedImage::kNoTexture)
                cc.image->adoptTexture(nextTexture++);
            cc.image->current()->setNeedsUpload(false);
            cc.image->overwritePreviousState();
        }
        return names;
    }
};

QString reasonOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name() + QStringLiteral(": ") + e.reason();
    }
    return {};
}

} // namespace

TEST(CompositorRegistry, RegistrationAndNames)
{
    Registry r;
    auto a = std::make_shared<Overlay>("pointer", QPointF(10, 10));
    r.registry.addCompositor(a);
    r.registry.addCompositor(a);
    EXPECT_EQ(a->managed, 1);
    EXPECT_EQ(reasonOf([&] { r.registry.addCompositor(std::make_shared<Overlay>("pointer", QPointF())); }),
              "Compositing: A compositor with the name pointer already exists");
    EXPECT_EQ(reasonOf([&] { r.registry.addCompositor(std::make_shared<Overlay>("", QPointF())); }),
              "Compositing: Cannot add a compositor that does not have a name");
    r.frame();
    EXPECT_EQ(r.registry.numberOfCompositors(), 1);

    // Enabled with zero size: not made, still registered, made once it has a size.
    auto empty = std::make_shared<Overlay>("caption", QPointF(100, 100));
    empty->setSize(QSizeF(0, 0));
    r.registry.addCompositor(empty);
    r.frame();
    EXPECT_EQ(r.registry.numberOfCompositors(), 1);
    empty->setSize(QSizeF(8, 8));
    r.frame();
    EXPECT_EQ(r.registry.numberOfCompositors(), 2);
    EXPECT_TRUE(r.registry.findCompositedImageFor(empty));

    // Equal order: the image added later comes first in its plane.
    auto b = std::make_shared<Overlay>("watermark", QPointF(300, 300));
    r.registry.addCompositor(b);
    r.frame();
    const auto plane = r.registry.outputPlane();
    ASSERT_EQ(plane.size(), 3);
    EXPECT_EQ(plane[0]->name(), "watermark");

    // After stop nothing more is taken.
    r.pipeline.stopped = true;
    r.registry.addCompositor(std::make_shared<Overlay>("late", QPointF()));
    r.pipeline.stopped = false;
    r.frame();
    EXPECT_EQ(r.registry.numberOfCompositors(), 3);

    r.registry.releasePlanes();
    r.registry.shutdownCompositors();
    EXPECT_EQ(a->released, 1);
    EXPECT_EQ(b->released, 1);
    EXPECT_FALSE(r.registry.findCompositedImageFor(a));
}

TEST(CompositorRegistry, PerFrameDecision)
{
    Registry r;
    auto low = std::make_shared<Overlay>("low", QPointF(10, 10), 1);
    auto high = std::make_shared<Overlay>("high", QPointF(200, 200), 5);
    auto hidden = std::make_shared<Overlay>("hidden", QPointF(5000, 10), 2); // outside the output
    for (const auto& c : {high, low, hidden})
        r.registry.addCompositor(c);

    struct Step {
        const char* what;
        std::function<void()> before;
        bool keyframe;
        QList<QRectF> updates;
        QStringList drawn;
    };
    const Step steps[] = {
        {"new images are drawn (changed), in z-order", [] {}, false, {}, {"low", "high"}},
        {"nothing changed: nothing drawn", [] {}, false, {}, {}},
        {"a keyframe draws all, the clipped-away one too", [] {}, true, {}, {"low", "hidden", "high"}},
        {"a screen update under one image", [] {}, false, {QRectF(205, 205, 2, 2)}, {"high"}},
        {"moving one onto the other draws both", [&] { low->at_ = QPointF(195, 195); }, false, {}, {"low", "high"}},
        // Its old place is grabbed again, and with it the part of the other that lay there.
        {"moving away draws the one moved and the one it left", [&] { low->at_ = QPointF(100, 100); }, false, {}, {"low", "high"}},
        {"switched off: drawn once more", [&] { high->setEnabled(false); }, false, {}, {"high"}},
        {"then not any more", [] {}, false, {}, {}},
        {"turned transparent: drawn once, so that its area is grabbed again", [&] { low->opacity = 0; }, false, {},
         {"low"}},
        {"transparent: not drawn", [] {}, false, {}, {}},
        {"transparent: drawn under an update", [] {}, false, {QRectF(105, 105, 1, 1)}, {"low"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        EXPECT_EQ(r.frame(s.keyframe, s.updates), s.drawn);
    }
}

TEST(CompositorRegistry, RemovalAsksForTheAreaAgainAndFreesTheTextureOnce)
{
    Registry r;
    auto a = std::make_shared<Overlay>("camera", QPointF(40, 30));
    r.registry.addCompositor(a);
    r.frame();
    r.frame();
    EXPECT_TRUE(r.registry.copyAndClearAreasRequiringCapture().isEmpty());
    r.registry.removeCompositor(a);
    EXPECT_EQ(a->released, 1);
    EXPECT_EQ(r.registry.copyAndClearAreasRequiringCapture(), QList<QRectF>{QRectF(40, 30, 20, 20)});
    EXPECT_TRUE(r.registry.copyAndClearAreasRequiringCapture().isEmpty());
    EXPECT_EQ(r.pipeline.queued.size(), 1u);
    EXPECT_FALSE(r.registry.hasCompositingJobs());

    // A switched-off overlay whose size changed: its old image is taken out once, not at every pass.
    auto b = std::make_shared<Overlay>("keys", QPointF(100, 100));
    r.registry.addCompositor(b);
    r.frame();
    r.pipeline.queued.clear();
    b->setEnabled(false);
    b->setSize(QSizeF(30, 30));
    for (int i = 0; i < 4; ++i)
        r.frame();
    EXPECT_EQ(r.pipeline.queued.size(), 1u);
    EXPECT_EQ(r.registry.copyAndClearAreasRequiringCapture().size(), 1);
    // Switched on again, it gets a new image of the new size.
    b->setEnabled(true);
    r.frame();
    ASSERT_TRUE(r.registry.findCompositedImageFor(b));
    EXPECT_EQ(r.registry.findCompositedImageFor(b)->width(), 30);

    // A rebuilt OpenGL set-up: textures forgotten, every overlay redraws.
    b->setChanged(false);
    r.registry.throwAwayAllCompositorResources();
    EXPECT_TRUE(b->changed());
}

// An overlay whose drawing ends its own life (a finished click animation) removes itself while
// the registry is in the middle of the frame.
TEST(CompositorRegistry, AnOverlayRemovingItselfWhileItDrawsLeavesTheFrameWhole)
{
    Registry r;
    struct SelfRemoving : Overlay {
        using Overlay::Overlay;
        CompositorRegistry* registry = nullptr;
        std::weak_ptr<SelfRemoving> self;
        void preRenderCallbackFrom(CompositedImage& image) override
        {
            Overlay::preRenderCallbackFrom(image);
            if (auto me = self.lock())
                registry->removeCompositor(me);
        }
    };
    auto done = std::make_shared<SelfRemoving>("MouseAnimation-1", QPointF(10, 10));
    done->registry = &r.registry;
    done->self = done;
    auto other = std::make_shared<Overlay>("keys", QPointF(100, 100));
    r.registry.addCompositor(done);
    r.registry.addCompositor(other);
    r.frame();
    EXPECT_EQ(done->released, 1);
    EXPECT_FALSE(r.registry.findCompositedImageFor(done));
    EXPECT_EQ(r.frame(true), QStringList{QStringLiteral("keys")});
}

TEST(CompositorRegistry, UncoveredTest)
{
    CompositedImage image(20, 20, 1, true);
    // movieOutputSize is 0 x 0 without a registry: nothing is inside.
    image.setThisPaintedAreaOnOutput(QRectF(110, 60, 10, 10));
    EXPECT_FALSE(CompositorRegistry::imageWithinRectButNotIn(image, MakeIntRect(100, 50, 640, 480), {}));
    FakePipeline p;
    CompositedImage in(20, 20, 1, true, &p);
    in.setThisPaintedAreaOnOutput(QRectF(110, 60, 10, 10));
    const IntRect r = MakeIntRect(100, 50, 640, 480);
    EXPECT_TRUE(CompositorRegistry::imageWithinRectButNotIn(in, r, {}));
    std::vector<PaintedRect> half{PaintedRect(QRectF(10, 10, 5, 10), {}, {})};
    EXPECT_TRUE(CompositorRegistry::imageWithinRectButNotIn(in, r, half));
    half.emplace_back(QRectF(15, 10, 5, 10), RenderCoords(), QVariant());
    EXPECT_FALSE(CompositorRegistry::imageWithinRectButNotIn(in, r, half));
}

// An image drawn again has its area grabbed again, which wipes every overlay there: each of those
// is drawn again, and the ones over them in turn, so that the order holds however far the
// overlaps reach.
TEST(CompositorRegistry, OverlapsAreFollowedToTheirEnd)
{
    Registry r;
    auto a = std::make_shared<Overlay>("a", QPointF(10, 10), 1);
    auto b = std::make_shared<Overlay>("b", QPointF(25, 10), 3); // over a
    auto c = std::make_shared<Overlay>("c", QPointF(40, 10), 5); // over b, clear of a
    auto d = std::make_shared<Overlay>("d", QPointF(300, 10), 2); // on its own
    for (const auto& o : {a, b, c, d})
        r.registry.addCompositor(o);
    EXPECT_EQ(r.frame(), (QStringList{"a", "d", "b", "c"}));
    EXPECT_EQ(r.frame(), QStringList());
    a->at_ = QPointF(12, 10);
    EXPECT_EQ(r.frame(), (QStringList{"a", "b", "c"}));
}
