#pragma once
// Makes the shared uploader (the account's media-server client) ready, so that the operations
// queued after it find it; fails with "Unable to log in" when there is none.

#include "VMROperation.h"

class InstantiateSharedUploaderOperation : public VMROperation {
public:
    QString className() const override { return QStringLiteral("InstantiateSharedUploaderOperation"); }

protected:
    void vmrMain() override;
};
