/*
 * Ties tests to the rig through environment variables, files in a control folder and a blocking
 * call on the session bus.
 */
#include "WaylandRig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>

#include <gtest/gtest.h>

namespace waylandrig {

bool inside()
{
    return qEnvironmentVariable("GLIMTRA_WAYLAND_RIG") == QLatin1String("1");
}

QString controlFile(const char* name)
{
    return qEnvironmentVariable("GLIMTRA_TEST_PORTAL_DIR") + QLatin1Char('/') + QLatin1String(name);
}

int askCount()
{
    QFile f(controlFile("asks"));
    // Each newline counts as one ask, so a last line without its newline adds nothing; a file that
    // cannot be opened gives 0.
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

void movePointer(double x, double y)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.glimtratest"),
                                                       QStringLiteral("/org/glimtra/TestPortal"), QStringLiteral("org.glimtra.TestPortal"),
                                                       QStringLiteral("MovePointer"));
    call.setArguments({x, y});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // A failed ASSERT_NE returns from this function alone: the calling test is marked failed but
    // goes on.
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

} // namespace waylandrig
