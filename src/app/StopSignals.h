#pragma once
// An orderly stop on SIGTERM (systemd's stop), SIGINT (Ctrl-C) and SIGHUP (the
// terminal went away): the handler only records the request, and the frame
// loop, which looks at it after every camera read and every iteration, leaves
// through the same shutdown as the quit key.

// Installs the handler for the three stop signals; call it before anything
// else starts. A signal that was ignored when the program started (nohup, a
// background job) stays ignored.
void install_stop_signals();

// True once a stop signal has arrived.
bool stop_requested();

// The first stop signal that arrived, 0 while none has.
int stop_signal();
