#pragma once
// The desktop's alert sound. It is rung through the X server's bell, which a desktop's sound
// server plays as its bell sample (PulseAudio's module-x11-bell, PipeWire's x11-bell); without
// one the server's own bell sounds. Without an X server it is silent.
//
// Threads: any thread (each uses its own connection); the call does not wait for the sound.

namespace SystemBeep {

// Rings the bell once at the user's bell volume.
void beep();

} // namespace SystemBeep
