#pragma once
// Another program's widgets as assistive tools see them, through the accessibility bus of the
// test session (AT-SPI): the bus is started here when the session has none (and stopped again),
// a Qt program started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 registers on it, and its objects
// answer their roles, names, descriptions, screen rectangles and actions.

#include <QDBusConnection>
#include <QProcess>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace testsupport {

struct AtSpiNode {
    QString service;
    QString path;
};

class AtSpiClient {
public:
    AtSpiClient();
    ~AtSpiClient();
    AtSpiClient(const AtSpiClient&) = delete;
    AtSpiClient& operator=(const AtSpiClient&) = delete;

    // Whether the launcher program exists (else the tests that need it skip).
    static bool available();
    bool connected() const { return connected_; }
    // The root object of the program with this process ID; nothing until it has registered.
    std::optional<AtSpiNode> application(qint64 pid);

    QList<AtSpiNode> children(const AtSpiNode& node);
    QString roleName(const AtSpiNode& node);
    QString name(const AtSpiNode& node);
    QString description(const AtSpiNode& node);
    QString text(const AtSpiNode& node);  // of a text field, a label ...
    QRect extents(const AtSpiNode& node); // on the screen
    // The state bits (AT-SPI's state numbers: bit n of the 64 for state n).
    quint64 states(const AtSpiNode& node);
    static constexpr int kEnabled = 8;
    static constexpr int kPressed = 20;
    static constexpr int kSelectable = 22;
    static constexpr int kSelected = 23;
    static constexpr int kShowing = 25;
    bool doAction(const AtSpiNode& node, int index = 0);
    double currentValue(const AtSpiNode& node); // of a slider, a progress bar ...
    // The first object below root, depth first, for which pred holds.
    std::optional<AtSpiNode> find(const AtSpiNode& root, const std::function<bool(const AtSpiNode&)>& pred);
    // One line per object (role, name, description, rectangle), for failure messages.
    QString dump(const AtSpiNode& root);

private:
    QVariant property(const AtSpiNode& node, const QString& interface, const QString& name);

    std::unique_ptr<QProcess> launcher_;
    QString connectionName_;
    bool connected_ = false;
};

} // namespace testsupport
