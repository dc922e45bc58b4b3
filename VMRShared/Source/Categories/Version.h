#pragma once
// A system, QuickTime or bundle version (major.minor.build) and the system tests that pick code
// paths for each system the product knows. A value type; any thread.

#include <QString>

#include <optional>

class Version {
public:
    Version() = default;
    Version(int major, int minor, int build = 0) : major_(major), minor_(minor), build_(build) {}

    // "10.6.8": the first three parts at the dots, each read by its leading digits; missing
    // parts are 0. A null text logs "Couldn't build version string from %@. Didn't contain any .
    // chars" and answers nothing.
    static std::optional<Version> initWithVersionString(const QString& text);
    // The "CFBundleShortVersionString" of "<bundle>/Contents/Info.plist"; nothing (after the log
    // line "No bundle at path %@") when the file is missing.
    static std::optional<Version> initWithBundlePath(const QString& bundlePath);
    static std::optional<Version> versionForBundle(const QString& bundlePath) { return initWithBundlePath(bundlePath); }

    // "%d.%d.%d"
    QString description() const;

    // Each is true only for a major version of 10.
    bool isTiger() const { return major_ == 10 && minor_ == 4; }
    bool isLeopard() const { return major_ == 10 && minor_ == 5; }
    bool isSnowLeopard() const { return major_ == 10 && minor_ == 6; }
    bool isLion() const { return major_ == 10 && minor_ == 7; }
    bool isTenFiveOrAbove() const { return major_ == 10 && minor_ > 4; }
    bool isLionOrAbove() const { return major_ == 10 && minor_ > 6; }

    int major() const { return major_; }
    void setMajor(int v) { major_ = v; }
    int minor() const { return minor_; }
    void setMinor(int v) { minor_ = v; }
    int build() const { return build_; }
    void setBuild(int v) { build_ = v; }
    // The packed number of a source that has one (QuickTime), else 0.
    qint64 version() const { return version_; }
    void setVersion(qint64 v) { version_ = v; }

    bool operator==(const Version&) const = default;

private:
    int major_ = 0;
    int minor_ = 0;
    int build_ = 0;
    qint64 version_ = 0;
};
