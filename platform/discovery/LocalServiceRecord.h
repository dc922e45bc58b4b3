#pragma once
// Services published on this machine for the user's own processes: one record file per service
// in a folder of the user's runtime directory ($XDG_RUNTIME_DIR/glimtra-services, mode 0700;
// each file 0600), so that only the user can read what a record carries (such as a service's
// access token). This stands where a desktop would use multicast DNS: nothing leaves the machine.
//
// A record names a service by name, type and domain ("local.", "_http._tcp."), says where it
// listens (host and port) and which process serves it, and carries a small text dictionary.
// Records of processes that have ended are skipped and removed when browsing.
//
// All functions are thread-safe; a publish is atomic (a reader sees the whole record or none).

#include <QList>
#include <QString>
#include <QVariantMap>

#include <sys/types.h>

struct ServiceRecord {
    QString name;
    QString type;
    QString domain;
    QString host;
    int port = 0;
    pid_t pid = 0;
    QVariantMap txt;
    QString path; // the record's file, set by publish() and browse()
};

class LocalServiceRecord {
public:
    // The records folder, created 0700 when missing. Refused (null, with *error) when the runtime
    // directory is missing, is not a folder owned by the user, or can be entered by others, and
    // when the records folder exists but is not the user's own private folder.
    static QString directory(QString* error = nullptr);
    // Writes the record of `record.pid` (the calling process when 0). Answers the file's path,
    // null with *error when it cannot be written.
    static QString publish(ServiceRecord record, QString* error = nullptr);
    // Removes a record that publish() answered. False when it was not there.
    static bool unpublish(const QString& path);
    // The live records of a type (any type when empty), oldest process first.
    static QList<ServiceRecord> browse(const QString& type = QString());
    // The record in one file; false when the file is not a readable record.
    static bool read(const QString& path, ServiceRecord* record);
};
