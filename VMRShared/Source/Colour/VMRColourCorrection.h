#pragma once
// Loads the colour-correction plug-in of this system once per process and hands out its
// colour methods for the main display (see VMRColourMethods.h for the plug-in contract). The
// plug-in is "Colours_SnowLeopard" on a 10.6 system and "Colours_Leopard" on every other one,
// looked up in the application's plug-in folder: $GLIMTRA_PLUGINS when set, else
// <folder of the executable>/../lib/glimtra-hd/plugins.
//
// Threads: the grabber asks from its OpenGL setup, one caller at a time; the state is locked
// all the same. A loaded plug-in stays loaded for the life of the process.

#include "VMRColourMethods.h"
#include "Version.h"

#include <QString>

#include <memory>
#include <mutex>

// One load attempt and its outcome; the process has one (VMRColourCorrection), tests make
// their own.
class ColourPlugInLoader {
public:
    ColourPlugInLoader(const QString& plugInFolder, const Version& systemVersion);

    // The first call loads; later calls only say what the first found.
    void loadCorrectColoursBundle();
    // Null, after an error line, when the plug-in did not load or has no factory.
    std::unique_ptr<VMRColourMethods> defaultInstanceForMainDisplay();

    QString bundlePath() const;
    bool loadAttempted() const;
    bool loaded() const;
    QString factoryName() const;

private:
    QString folder_;
    Version system_;
    mutable std::mutex lock_;
    bool loadAttempted_ = false;
    bool loaded_ = false;
    QString factoryName_;
    VMRColourMethodsFactory factory_ = nullptr;
};

class VMRColourCorrection {
public:
    static std::unique_ptr<VMRColourMethods> defaultInstanceForMainDisplay();
    static void loadCorrectColoursBundle();
    static QString plugInFolder();
};
