#pragma once
// The desktop's short named sounds ("Pop" for a click, "Glass" when a recording is complete),
// played through the sound server's default output without waiting. Each sound is a small
// generated WAV file in the user's temporary folder, handed to the sound server's player
// (paplay); where no player or server is there, nothing is heard and nothing fails.
//
// Threads: any.

#include <QString>

class SystemSound {
public:
    // Answers whether a player was started; an unknown name plays the "Pop".
    static bool play(const QString& name);
    // The file the name plays (made at the first call); null when it cannot be written.
    static QString fileFor(const QString& name);
};
