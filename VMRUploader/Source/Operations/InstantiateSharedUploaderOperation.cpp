/*
 * Shows a connecting message, then asks the default factory for the shared uploader, failing the
 * operation when it gets none.
 */
#include "InstantiateSharedUploaderOperation.h"

#include "VMRUploaderFactory.h"

#include <QCoreApplication>

void InstantiateSharedUploaderOperation::vmrMain()
{
    if (auto fb = feedback())
        fb->provideUserFeedback(QCoreApplication::translate("VMROperation", "Connecting to velmarook..."));
    if (!VMRUploaderFactory::defaultFactory().sharedUploader())
        operationFailedWithString(QCoreApplication::translate("VMROperation", "Unable to log in"));
}
