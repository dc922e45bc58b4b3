#pragma once
// The info panel of the library window: for one selected item the movie's codecs, duration,
// dimensions, sound, size, place, dates and frame rate; a notice for no selection and for several.
// A tool window that follows the selection it is given and keeps its place ("VMRInfoControllerWindow").
// Main thread.

#include "VMRInfoController.h"

#include <QHash>
#include <QWidget>

class QLabel;
class QStackedWidget;

inline const QString kVMRInfoPanelFrameKey = QStringLiteral("VMRInfoControllerWindow");

class VMRInfoPanel : public QWidget {
    Q_OBJECT
public:
    explicit VMRInfoPanel(QWidget* parent = nullptr);
    void showSelection(const QList<std::shared_ptr<VMRMedia>>& selection);
    const VMRInfoController& info() const { return info_; }
    // The page shown (VMRInfoController::Page).
    int currentPage() const;
    // A field's text on the one-item page: "codecs", "duration", "dimensions", "audioInfo", "size",
    // "where", "created", "modified", "publishDate", "frameRate".
    QString fieldText(const QString& field) const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    VMRInfoController info_;
    QStackedWidget* pages_ = nullptr;
    QLabel* title_ = nullptr;
    QHash<QString, QLabel*> fields_;
};
