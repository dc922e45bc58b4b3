#pragma once
// The desktop's screen-capture service on a Wayland session: the ScreenCast portal
// (org.freedesktop.portal.ScreenCast on the session bus). open() runs the portal's dialogue
// (CreateSession, SelectSources, Start, OpenPipeWireRemote) and hands back what a PipeWire
// consumer needs; the session ends with the object.
//
// A restore token from an earlier grant lets the portal skip asking the user; the grant carries
// the next token to keep (each token is good for one use).
//
// Threads: any thread, one call at a time per object; open() blocks until the portal answers
// (the user may be choosing a screen). It runs no event loop on the calling thread meanwhile
// (it waits on a thread of its own, over a bus connection of its own): the caller's timers and
// queued calls wait until open() has returned. A quit asked meanwhile (TerminationSignals) ends
// the wait for the user at once.

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>

struct ScreenCastSource {
    uint32_t nodeId = 0;   // the PipeWire node of the stream
    QPoint position;       // where the source lies in the compositor's space (monitors)
    QSize size;            // in pixels, as the portal reports it
    uint32_t sourceType = 0;
};

struct ScreenCastGrant {
    int pipeWireFd = -1;   // owned by the ScreenCastPortal that answered
    QList<ScreenCastSource> sources;
    QString restoreToken;  // keep it for the next open(); empty when the portal gave none
    bool cursorAsMetadata = false; // false: the compositor draws the pointer into the frames
};

class ScreenCastPortal {
public:
    enum SourceType : uint32_t { Monitor = 1, Window = 2 };

    ScreenCastPortal();
    ~ScreenCastPortal(); // closes the session and the PipeWire connection

    // True on a Wayland session (XDG_SESSION_TYPE or WAYLAND_DISPLAY).
    static bool waylandSession();
    // True when the session bus has a portal that offers ScreenCast. Blocks on the bus briefly.
    static bool available();

    // Asks for one source of the given types. Raises VMRException "ScreenCastRefused" when the
    // user or the portal says no, "ScreenCastUnavailable" when there is no portal, and
    // "ScreenCastFailed" for anything else, "ScreenCastCancelled" when the program is asked to
    // quit while the portal has not answered; the message says which step failed.
    const ScreenCastGrant& open(uint32_t sourceTypes, const QString& restoreToken, int timeoutMs = 120000);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
