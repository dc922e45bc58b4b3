#pragma once
// The info panel's content for the library's selection: which page shows (one item, none,
// several) and the texts of the one item's movie metadata.

#include <QList>
#include <QString>

#include <memory>

class VMRMedia;

class VMRInfoController {
public:
    enum Page { OneItem = 0, NoItem = 1, SeveralItems = 2 };
    void updateSelection(const QList<std::shared_ptr<VMRMedia>>& selection);
    Page page() const { return page_; }
    std::shared_ptr<VMRMedia> media() const { return media_; }

    QString codecs() const;
    QString duration() const;
    QString dimensions() const; // "640 x 480"
    QString audioInfo() const;
    QString size() const;       // describeValueInBytes of the file size
    QString where() const;
    QString created() const;
    QString modified() const;
    QString publishDate() const;
    QString frameRate() const;  // "%2.2f"

    // "%2.2f %@" with "b" up to 1024 bytes, "Kb" up to 1024 kilobytes, "Mb" above that, "Gb" above
    // 1024 megabytes.
    static QString describeValueInBytes(double bytes);

private:
    QString metadataText(const QString& key) const;
    Page page_ = NoItem;
    std::shared_ptr<VMRMedia> media_;
};
