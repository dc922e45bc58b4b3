/*
 * Gives each test a presets store whose surroundings it controls. SetUp replaces parts of the
 * system's PresetServices with closures over one shared FakeMachine and then opens the store, so a
 * test that changes machine_ is seen by the model at its next question. Calling save() and then
 * open() shows what survives in the file.
 */
#pragma once
// A presets store of the real model in a fresh folder, with chosen screens and a pointer and a
// clock that the test moves, and the application's undo history.

#include "support/CatalogueEnvironment.h"
#include "ObjectContext.h"
#include "support/StoreContext.h"
#include "Preset.h"
#include "PresetServices.h"
#include "VMRUndoManager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace preset_test {

struct FakeMachine {
    QList<QRectF> screens{QRectF(0, 0, 1440, 900)};
    QPointF pointer;
    int pointerAsked = 0; // each one a round trip to the X server in the program
    double now = 1000.0;
    bool captured = false;
    // Asks for the real devices unless a test puts its own lookup here, which it can do after
    // SetUp too.
    std::function<std::optional<CameraDevice>(const QString&)> cameras = [](const QString& id) {
        return CameraDevices::deviceWithUniqueID(id);
    };
};

class PresetStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Preset::registerClasses();
        Preset::setSharedUndoManager(&undo_);
        // The closures hold this shared pointer and not the fixture, so the machine lives as long
        // as the services that read it.
        auto machine = machine_;
        PresetServices s = PresetServices::system();
        catalogue_test::Machine cat;
        cat.screens = machine->screens;
        // Built once from the screens as they are now; later changes to machine_->screens reach
        // the screen frames below but not this environment.
        s.outputs = catalogue_test::environmentFor(cat);
        s.screenFrames = [machine] { return machine->screens; };
        s.pointerLocation = [machine] {
            ++machine->pointerAsked;
            return machine->pointer;
        };
        s.clock = [machine] { return machine->now; };
        s.displayCaptured = [machine] { return machine->captured; };
        s.capturedRect = [] { return QRectF(0, 0, 1440, 900); };
        s.screensFrameOrCapturedArea = [machine] {
            // Starts null, which united() ignores: screens (0,0 1440x900) and (1440,0 1920x1080)
            // give (0,0 3360x1080), and no screens give a null rectangle.
            QRectF u;
            for (const QRectF& r : machine->screens)
                u = u.united(r);
            return u;
        };
        s.cameraWithUniqueID = [machine](const QString& id) { return machine->cameras(id); };
        PresetServices::install(std::make_shared<const PresetServices>(s));
        open();
    }
    void TearDown() override
    {
        // The context goes first, while the undo manager and the services its objects may use are
        // still in place.
        context_.reset();
        Preset::setSharedUndoManager(nullptr);
        PresetServices::install(nullptr);
    }

    QString storePath() const { return dir_.path() + QStringLiteral("/GlimtraHD.xml"); }

    // (Re)opens the store file in a new context.
    void open() { store_test::open(QStringLiteral("DataModel.momd"), storePath(), context_); }
    void save() { store_test::save(*context_); }
    QList<Preset*> presets() { return store_test::fetchAll<Preset>(*context_, QStringLiteral("Preset"), QStringLiteral("name")); }
    Preset* newPreset(const QString& name = QStringLiteral("Demo"), const QString& video = QStringLiteral("H264"))
    {
        return Preset::createNew(name, video, false, context_.get());
    }
    UndoManager& undo() { return *undo_.undoManager(); }

    // Declared before context_ and so destroyed after it: the folder is removed once the store is
    // closed.
    QTemporaryDir dir_;
    std::shared_ptr<FakeMachine> machine_ = std::make_shared<FakeMachine>();
    VMRUndoManager undo_;
    std::unique_ptr<ObjectContext> context_;
};

// Compares the four values separately, so a failure names each one that is off; with the default
// tolerance a width of 1440.00005 passes for 1440 and 1440.001 does not.
inline void expectRect(const QRectF& actual, const QRectF& expected, double tolerance = 1e-4)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.width(), expected.width(), tolerance);
    EXPECT_NEAR(actual.height(), expected.height(), tolerance);
}

} // namespace preset_test
