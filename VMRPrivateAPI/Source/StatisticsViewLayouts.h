#pragma once
// The window layouts of the statistics chart windows, by name: "VideoStatisticsView" (three
// charts), "SoundStatisticsView" (four charts), "StatisticsView" (one chart). Each window has a
// control row under its charts whose buttons call the owner. The charts are answered by their
// outlet names. Main thread.

#include <QHash>
#include <QString>

#include <memory>

class QWidget;
class StatisticsChartView;
class StatisticsViewController;

namespace StatisticsViewLayouts {

// Object names of the controls that the owner binds to its settings.
inline const QString kAutoRefreshCheckBox = QStringLiteral("autoRefreshCheckBox");
inline const QString kHistorySpinBox = QStringLiteral("historySpinBox");

// Null (with an error line) for an unknown name.
std::unique_ptr<QWidget> load(const QString& name, StatisticsViewController* owner,
                              QHash<QString, StatisticsChartView*>* outlets);

} // namespace StatisticsViewLayouts
