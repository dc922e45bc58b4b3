// Colour methods that change nothing: X servers give no display gamma or colour matrices that
// the grabber could undo, so the grabber is told to record without correction.

#include "VMRColourMethods.h"

namespace {

std::unique_ptr<Matrix<float>> identity3()
{
    const float e[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return std::make_unique<Matrix<float>>(3, 3, e);
}

class VMRColourMethodsImpl : public VMRColourMethods {
public:
    float gammaForMainDisplay() override { return 0.0f; }
    std::unique_ptr<Matrix<float>> displayMatrix() override { return identity3(); }
    std::unique_ptr<Matrix<float>> rec709MatrixInv() override { return identity3(); }
    std::unique_ptr<Matrix<float>> smtpecMatrixInv() override { return identity3(); }
    std::unique_ptr<Matrix<float>> chromaticAdaptationMatrix() override { return identity3(); }
};

} // namespace

extern "C" __attribute__((visibility("default"))) VMRColourMethods* VMRColourMethodsImpl_defaultInstance(uint32_t)
{
    return new VMRColourMethodsImpl();
}
