/*
 * Shows the facts of the selected movie in a tool window, or a notice when none or several are
 * selected. The constructor builds three stacked pages and a label per field, found again by key
 * in fields_. showSelection() hands the selection to the controller, then copies its page and
 * texts into the widgets. The window's geometry is restored on construction and stored whenever
 * the panel is hidden.
 */
#include "VMRInfoPanel.h"

#include "UserDefaults.h"
#include "VMRMedia.h"

#include <QFormLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

VMRInfoPanel::VMRInfoPanel(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setWindowTitle(tr("Info"));
    pages_ = new QStackedWidget(this);
    auto* one = new QWidget;
    auto* form = new QFormLayout(one);
    title_ = new QLabel(one);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    form->addRow(title_);
    // These keys must be the same as those in showSelection(), since a label whose key is missing
    // there is filled with empty text.
    const std::pair<const char*, QString> rows[] = {
        {"codecs", tr("Codecs:")},   {"duration", tr("Duration:")}, {"dimensions", tr("Dimensions:")},  {"audioInfo", tr("Audio:")},
        {"size", tr("Size:")},       {"where", tr("Where:")},       {"created", tr("Created:")},        {"modified", tr("Modified:")},
        {"publishDate", tr("Published:")}, {"frameRate", tr("Frame rate:")},
    };
    for (const auto& [key, label] : rows) {
        auto* value = new QLabel(one);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        fields_.insert(QString::fromLatin1(key), value);
        form->addRow(label, value);
    }
    pages_->addWidget(one);
    // The pages are added in the order of VMRInfoController::Page: the form is 0, no selection 1,
    // several 2. showSelection() uses the enum value as the index, so another order would show the
    // wrong page.
    for (const QString& text : {tr("No Selection"), tr("Multiple Selection")}) {
        auto* notice = new QLabel(text);
        notice->setAlignment(Qt::AlignCenter);
        notice->setEnabled(false);
        pages_->addWidget(notice);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    resize(340, 320);
    // With nothing stored yet the byte array is empty, restoreGeometry() does nothing, and the
    // size set just before stays.
    restoreGeometry(UserDefaults::standard().objectForKey(kVMRInfoPanelFrameKey).toByteArray());
    showSelection({});
}

void VMRInfoPanel::showSelection(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    // The controller must take the selection before its page, item and texts are read below.
    info_.updateSelection(selection);
    pages_->setCurrentIndex(int(info_.page()));
    const auto media = info_.media();
    title_->setText(media ? media->title() : QString());
    const QHash<QString, QString> values{
        {"codecs", info_.codecs()},   {"duration", info_.duration()}, {"dimensions", info_.dimensions()}, {"audioInfo", info_.audioInfo()},
        {"size", info_.size()},       {"where", info_.where()},       {"created", info_.created()},       {"modified", info_.modified()},
        {"publishDate", info_.publishDate()}, {"frameRate", info_.frameRate()},
    };
    for (auto it = fields_.begin(); it != fields_.end(); ++it)
        it.value()->setText(media ? values.value(it.key()) : QString());
}

int VMRInfoPanel::currentPage() const
{
    return pages_->currentIndex();
}

QString VMRInfoPanel::fieldText(const QString& field) const
{
    // An unknown field gives a null pointer from the hash, answered with an empty string.
    const QLabel* l = fields_.value(field);
    return l ? l->text() : QString();
}

void VMRInfoPanel::hideEvent(QHideEvent* event)
{
    // Closing the panel hides it too, so its place is stored in both cases.
    UserDefaults::standard().setObject(kVMRInfoPanelFrameKey, saveGeometry());
    QWidget::hideEvent(event);
}
