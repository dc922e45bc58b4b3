#pragma once
// Mixes a movie's sound down to one AAC stereo track (request type 9) with the media library's
// audio muxer. The mix runs on the main thread while the job's thread waits. A failed mix
// leaves no new file: one the mix put at the destination goes to the Trash, a file that was
// there before the job is left alone.

#include "OperationImplementationBase.h"
#include "QTConverterBase.h"

class AudioMuxerImplementation : public OperationImplementationBase, public MuxProgressDelegate {
public:
    void performOnMainThread();
    bool muxProcessingPercentage(double fraction) override;
    bool testingMode() const { return testingMode_; }
    void setTestingMode(bool testingMode) { testingMode_ = testingMode; }

protected:
    void perform() override;

private:
    bool testingMode_ = false;
};
