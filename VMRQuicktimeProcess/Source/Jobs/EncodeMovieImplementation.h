#pragma once
// Encodes or flattens a movie for publishing (request type 6) with the media library's video
// converter. The converter writes a temporary file beside the destination and renames it into
// place, so a failed or cancelled encode never leaves a partial movie there.
//
// A destination that is busy (another job of this worker writes it, or another program holds a
// lock on the existing file) is tried again after 0.2 s, at most six times in all. Every other
// failure is reported in the message's error unless the job was cancelled.

#include "OperationImplementationBase.h"
#include "QTConverterBase.h"

class EncodeMovieImplementation : public OperationImplementationBase, public MuxProgressDelegate {
public:
    // Wait between attempts on a busy destination; a reader usually lets go within this.
    static constexpr int kBusyRetryDelayMs = 200;
    static constexpr int kMaxAttempts = 6;

    bool muxProcessingPercentage(double fraction) override;

protected:
    void perform() override;

private:
    // One attempt; raises as the converter does, and "CouldNotConvertMovie" with the file-busy
    // status (-47) as the underlying error when the destination is busy.
    void convertOnce(const VMROperationBase& op);
};
