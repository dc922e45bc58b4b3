#pragma once
// What a colour-correction plug-in offers the screen grabber for one display.
//
// A plug-in is a folder "<name>.bundle" in the application's plug-in folder holding
// "Info.plist" (a property list with "CFBundleExecutable", the shared object's file name, and
// "FactoryClass") and the shared object, which exports
//     extern "C" VMRColourMethods* <FactoryClass>_defaultInstance(uint32_t displayID);
// answering a new object that the caller owns. The plug-in is built against this header and
// VMRShared (for Matrix).

#include "Matrix.h"

#include <cstdint>
#include <memory>

class VMRColourMethods {
public:
    virtual ~VMRColourMethods() = default;
    // The display's gamma; 0 when the plug-in has no correction data (the grabber then
    // records without correction).
    virtual float gammaForMainDisplay() = 0;
    // Each a new matrix, the caller's.
    virtual std::unique_ptr<Matrix<float>> displayMatrix() = 0;
    virtual std::unique_ptr<Matrix<float>> rec709MatrixInv() = 0;
    virtual std::unique_ptr<Matrix<float>> smtpecMatrixInv() = 0;
    virtual std::unique_ptr<Matrix<float>> chromaticAdaptationMatrix() = 0;
};

using VMRColourMethodsFactory = VMRColourMethods* (*)(uint32_t displayID);

// The suffix of the factory's symbol after the factory class name.
inline constexpr const char* kColourFactorySymbolSuffix = "_defaultInstance";
