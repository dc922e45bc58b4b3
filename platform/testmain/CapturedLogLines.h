#pragma once
// Log lines captured for a test: an output of the logging package that keeps every line written
// through it. Header-only, for test programs whose library links platform_foundation.
//
//   static auto lines = testsupport::CapturedLogLines::install();
//   lines->clear(); ... ; EXPECT_TRUE(lines->take().contains("..."));

#include "LogPackage.h"

#include <QStringList>
#include <memory>
#include <mutex>

namespace testsupport {

class CapturedLogLines : public LogOutput {
public:
    // A new output, added to the logging package for the rest of the process.
    static std::shared_ptr<CapturedLogLines> install()
    {
        auto output = std::make_shared<CapturedLogLines>();
        LogPackage::shared().addOutput(output);
        return output;
    }
    // Every line written so far (queued lines included).
    QStringList take()
    {
        LogPackage::shared().flush();
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        LogPackage::shared().flush();
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void write(const QString& line, int) override
    {
        std::lock_guard lock(mutex_);
        lines_.append(line);
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

} // namespace testsupport
