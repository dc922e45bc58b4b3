#pragma once
// The form poster of the store service: replies are property-list dictionaries, and requests go
// over https only (with the certificate checked), except to a loopback host, where plain http
// never leaves the machine.

#include "HTTPPoster.h"

class StoreHTTPPoster : public HTTPPoster {
public:
    using HTTPPoster::HTTPPoster;

    // Copies the reply's dictionary into result; a body that is not a property-list dictionary
    // gives "status" "error", a "message" and the body text under "payload".
    void handleReceivedData(const QByteArray& data, QVariantMap& result) override;

    // True for 127.0.0.0/8, ::1 and "localhost".
    static bool isLoopbackHost(const QString& host);

protected:
    bool allowsURL(const QUrl& url, QString* why) const override;
};
