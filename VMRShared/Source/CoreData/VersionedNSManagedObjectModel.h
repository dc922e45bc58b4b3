#pragma once
// One model file paired with its version number (read from the file's name by the upgrader).

#include "ObjectModel.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

class VersionedNSManagedObjectModel {
public:
    // Loads the model from the file; model() is nullptr when the file does not load.
    explicit VersionedNSManagedObjectModel(const QUrl& url);
    static std::shared_ptr<VersionedNSManagedObjectModel> modelWithVersion(int32_t version, const QUrl& url);

    int32_t version() const { return version_; }
    void setVersion(int32_t version) { version_ = version; }
    std::shared_ptr<const ObjectModel> model() const { return model_; }
    void setModel(std::shared_ptr<const ObjectModel> model) { model_ = std::move(model); }
    QUrl url() const { return url_; }
    QString description() const;

private:
    int32_t version_ = 0;
    QUrl url_;
    std::shared_ptr<const ObjectModel> model_;
};
