#pragma once
// The ways to the maker's support: a PNG snapshot of a window, the support information list on
// the maker's web site, the diagnostics tool started with the product's name and versions, and a
// summary of a system profile. Main thread for the snapshot (it draws a widget); the rest from
// any thread.
//
// The support information comes over https only, with the server's certificate and name
// checked; redirects may lead to https addresses only. Its "fallbackURL" is opened only when it
// is an https address.

#include <QImage>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <optional>

class QWidget;

class Support {
public:
    // The setting of the support information address; the default is
    // "https://www.velmarook.com/store/support.info.plist".
    static QUrl supportDataURL();
    static void setSupportDataURL(const QUrl& url); // empty: the default
    // A PEM file of certificate authorities that every request of the process trusts instead of
    // the system's (empty: the system's).
    static void setCertificateAuthorityFile(const QString& path);
    static QString certificateAuthorityFile();
    // The diagnostics tool's executable: the auxiliary program "VMRDiagnostics" by default.
    static QString diagnosticsToolPath();
    static void setDiagnosticsToolPath(const QString& path); // empty: the default

    // The view drawn into an image of its size.
    static QImage createImageFromView(QWidget* view);
    // Writes the view's image as PNG to "<Desktop>/<executable name>_screenshot.png" (atomically)
    // and answers that path; empty when nothing could be written.
    static QString snapshotOfView(QWidget* view);
    // The support information dictionary, read now; nothing when it cannot be fetched or read.
    static std::optional<QVariantMap> supportData();
    // True when the diagnostics tool is there and can be run.
    static bool vmrDiagnosticsIsPresent();
    // Starts the diagnostics tool (without waiting) with "-productName", "-shortVersion",
    // "-longVersion" and, when a window was given and its snapshot written, "-imagePath";
    // without the tool, opens the support information's https "fallbackURL". False when neither
    // happened (the tool could not be started, or there is no usable fallback page).
    static bool kickOffSupportTicket(QWidget* window);
    // The profile lines that carry one of the support information's "systemProfilerKeys"
    // followed by ": ", each ending in "\n" (once per matching key); the whole profile when the
    // list has no keys.
    static QString extractSummaryFrom(const QString& profile, const QVariantMap& supportData);
};
