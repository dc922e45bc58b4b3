#pragma once
// Tells the X server that the user is active, so that its screen saver and display power
// saving start counting again (the X screen-saver reset).

// False when there is no X server.
bool resetScreenSaver();
