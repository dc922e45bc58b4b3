/*
 * Sets up one run of the controller against a local https server and puts the process-wide
 * settings back afterwards. SetUp installs the scripted alerts, the termination counter, the test
 * certificate and the configuration address; start() then builds the controller over fresh
 * defaults and launches it. A test waits with collected(), fills in the ticket with type() and
 * reads the outcome from server_, alerts_ and terminations_. The hooks are global and point into
 * the fixture, so TearDown has to unset them before the fixture goes.
 */
#pragma once
// The diagnostics tool's controller, in this process, against a loopback https support server:
// the configuration it serves, and a fixture that starts the controller with a command line,
// waits for its collection and fills in the ticket as a user would. Alerts are answered by
// script and termination is counted instead of done.

#include "AppController.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "PropertyList.h"
#include "Support.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "support/SupportServer.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <memory>

inline QVariantList ticketTestApplications()
{
    return {QVariantMap{{"bundleID", "com.velmarook.Braskel"}, {"filenamePrefix", "Braskel"}},
            QVariantMap{{"bundleID", "com.velmarook.Glimtra HD"}, {"filenamePrefix", "Glimtra HD"}}};
}

// The entries ending in Name give the form fields the ticket is posted under: "subjectName" makes
// the server receive a field "subject". The attachment name gets a number, as in attachment0 and
// attachment1, and the autoFill pairs are posted as they stand.
inline QVariantMap ticketTestConfiguration(const QString& base, const QVariantList& applications = ticketTestApplications())
{
    return {{"applications", applications},
            {"helpURL", "https://www.velmarook.com/help"},
            {"systemProfilerKeys", QVariantList{"Architecture", "Model name"}},
            {"supportURL", base + "/ticket"},
            {"attachmentName", "attachment"},
            {"autoFill", QVariantMap{{"queue", "diagnostics"}, {"product_line", "recorders"}}},
            {"subjectName", "subject"},
            {"emailName", "email"},
            {"usernameName", "name"},
            {"versionName", "version"},
            {"descriptionName", "description"}};
}

inline void writeTestFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

class TicketFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also skips the test body, but TearDown still runs, with no controller made
        // yet.
        if (!SupportServer::makeCertificate(dir_.path(), &cert_, &key_))
            GTEST_SKIP() << "no openssl to make a test certificate";
        VMRAlert::setPresenter(&alerts_);
        NSApplicationAdditions::setTerminationHandler([this](const void*) { ++terminations_; });
        Support::setCertificateAuthorityFile(cert_);
        server_ = std::make_unique<SupportServer>(QByteArray(), cert_, key_);
        ASSERT_TRUE(server_->begin());
        // The configuration contains the server's own address, so it is built once the server has
        // begun.
        server_->setConfiguration(ticketTestConfiguration(server_->base()));
        Support::setSupportDataURL(QUrl(server_->base() + "/store/support.info.plist"));
    }
    void TearDown() override
    {
        // The controller goes while the presenter and the termination handler are still in place.
        controller_.reset();
        VMRAlert::setPresenter(nullptr);
        NSApplicationAdditions::setTerminationHandler({});
        Support::setSupportDataURL({});
        Support::setCertificateAuthorityFile({});
    }

    AppController& start(const QStringList& arguments, bool knowsTheDeal = true)
    {
        // The old controller refers to the old defaults, so it is destroyed before they are
        // replaced. The arguments are set before the new controller is built on them.
        controller_.reset();
        defaults_ = std::make_unique<UserDefaults>("com.velmarook.VMRDiagnostics", dir_.path() + "/defaults.plist");
        defaults_->setArgumentDomain(arguments);
        defaults_->setBool("knowsTheDeal", knowsTheDeal);
        controller_ = std::make_unique<AppController>(*defaults_);
        controller_->awakeFromNib();
        controller_->applicationDidFinishLaunching();
        return *controller_;
    }

    bool collected() { return testsupport::waitUntil([this] { return controller_->dataEntryEnabled(); }, 60000); }

    static void type(AppController& c, const QString& message, const QString& email)
    {
        c.messageView->setPlainText(message);
        c.emailField->setText(email);
        c.setEmail(email);
    }

    QTemporaryDir dir_;
    QString cert_, key_;
    ScriptedAlertPresenter alerts_;
    int terminations_ = 0;
    std::unique_ptr<SupportServer> server_;
    std::unique_ptr<UserDefaults> defaults_;
    // Declared last so that it is destroyed first, before the defaults it refers to.
    std::unique_ptr<AppController> controller_;
};
