/*
 * Builds a statistics window in code by layout name. load() creates the charts of that layout,
 * each entered in the caller's outlet table under its name, and puts the shared control row below
 * them. The buttons call straight into the owner, while the check box and the spin box only get
 * object names here, by which the owner finds and binds them. The returned window owns the
 * widgets; the outlet table holds bare pointers that end with it.
 */
#include "StatisticsViewLayouts.h"

#include "Log.h"
#include "StatisticsChartView.h"
#include "StatisticsViewController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

namespace StatisticsViewLayouts {
namespace {

// Uses the controller's translation context, so the texts are looked up under that class and not
// under this namespace.
QString tr(const char* text) { return QCoreApplication::translate("StatisticsViewController", text); }

QPushButton* button(QHBoxLayout* row, const char* title, StatisticsViewController* owner, void (*action)(StatisticsViewController*))
{
    auto* b = new QPushButton(tr(title));
    b->setAutoDefault(false);
    // With the owner as context, the connection ends when the owner is destroyed, so the bare
    // pointer is not used after that.
    QObject::connect(b, &QPushButton::clicked, owner, [owner, action] { action(owner); });
    row->addWidget(b);
    return b;
}

// The control row shared by every window: refresh, clear, export, snapshot, the automatic
// refresh switch and the history length.
QHBoxLayout* controlRow(StatisticsViewController* owner)
{
    auto* row = new QHBoxLayout;
    button(row, "Refresh", owner, [](StatisticsViewController* o) { o->refreshView(); });
    button(row, "Clear", owner, [](StatisticsViewController* o) { o->clear(); });
    button(row, "Save to Desktop", owner, [](StatisticsViewController* o) { o->writeToDesktop(); });
    button(row, "Snapshot", owner, [](StatisticsViewController* o) { o->snapshot(); });
    row->addStretch(1);
    auto* autoRefresh = new QCheckBox(tr("Refresh every 5 seconds"));
    autoRefresh->setObjectName(kAutoRefreshCheckBox);
    row->addWidget(autoRefresh);
    auto* historyLabel = new QLabel(tr("History (seconds):"));
    row->addWidget(historyLabel);
    auto* history = new QSpinBox;
    history->setObjectName(kHistorySpinBox);
    // Assistive tools name the field by itself (its label sits beside it in the row).
    history->setAccessibleName(tr("History (seconds)"));
    historyLabel->setBuddy(history);
    // Up to 86400 s, one day. The special text shows at the minimum, so 0 reads as "All".
    history->setRange(0, 24 * 3600);
    history->setSpecialValueText(tr("All"));
    row->addWidget(history);
    return row;
}

StatisticsChartView* chart(const QString& outlet, QHash<QString, StatisticsChartView*>* outlets)
{
    // Created without a parent; the layout it is added to makes it a child of the window.
    auto* c = new StatisticsChartView;
    c->setObjectName(outlet);
    c->setMinimumSize(320, 200);
    outlets->insert(outlet, c);
    return c;
}

} // namespace

std::unique_ptr<QWidget> load(const QString& name, StatisticsViewController* owner,
                              QHash<QString, StatisticsChartView*>* outlets)
{
    auto window = std::make_unique<QWidget>();
    window->setObjectName(name);
    auto* column = new QVBoxLayout(window.get());
    if (name == QLatin1String("VideoStatisticsView")) {
        window->setWindowTitle(tr("Capture Pipeline Statistics"));
        // Equal stretch shares the height among the charts, and the control row, added without
        // stretch, keeps its own.
        column->addWidget(chart(QStringLiteral("rateChart"), outlets), 1);
        column->addWidget(chart(QStringLiteral("averagesChart"), outlets), 1);
        column->addWidget(chart(QStringLiteral("keyChart"), outlets), 1);
        window->resize(900, 900);
    } else if (name == QLatin1String("SoundStatisticsView")) {
        window->setWindowTitle(tr("Sound Statistics"));
        auto* grid = new QGridLayout;
        grid->addWidget(chart(QStringLiteral("micSampleChart"), outlets), 0, 0);
        grid->addWidget(chart(QStringLiteral("micQueueChart"), outlets), 0, 1);
        grid->addWidget(chart(QStringLiteral("sysSampleChart"), outlets), 1, 0);
        grid->addWidget(chart(QStringLiteral("sysQueueChart"), outlets), 1, 1);
        // Rows and columns alike whatever each chart holds (a legend below the plot, a message).
        for (int i = 0; i < 2; ++i) {
            grid->setRowStretch(i, 1);
            grid->setColumnStretch(i, 1);
        }
        column->addLayout(grid, 1);
        window->resize(1100, 760);
    } else if (name == QLatin1String("StatisticsView")) {
        window->setWindowTitle(tr("Statistics"));
        column->addWidget(chart(QStringLiteral("chart"), outlets), 1);
        window->resize(800, 500);
    } else {
        VMR_LOG_ERROR(Legacy, "No window layout named %@", name);
        // No chart was made on this path, so outlets is unchanged, and the empty window is
        // destroyed on return.
        return nullptr;
    }
    column->addLayout(controlRow(owner));
    return window;
}

} // namespace StatisticsViewLayouts
