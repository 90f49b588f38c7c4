#pragma once
// Set-up of the message library, shared by every part of link sharing (the
// server, the client stream, the beacons and the discovery of servers).

// One-time set-up of the message library for this process: CZMQ's own
// SIGINT/SIGTERM handler is switched off, so that the library never takes
// Ctrl+C away from the application. Called before any socket is made.
void qServer_InitMessaging(void);
