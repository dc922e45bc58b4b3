#pragma once
// What the operations and their controller need of a media item: its publishing plan and the
// counters of the work queued for it. The media item implements it. Thread-safe.

#include <QList>

class VMRMediaTasks {
public:
    // Encoding variants: the worker's export types.
    enum Variant : int { H264 = 0, iPhone = 1, iPad = 2 };

    virtual ~VMRMediaTasks() = default;
    virtual bool hasMediaKey() const = 0;
    // Only the chosen variants, in the order iPhone, iPad, H.264 (published in that order).
    virtual QList<int> encodingVariants() const = 0;
    virtual void prepareForEncodingAndUploadSpecification() = 0;
    // Two more tasks (an encode and its upload) are expected.
    virtual void expectEncodeAndUploadOperation() = 0;
    virtual void encodeOrUploadStateChange() = 0;
};
