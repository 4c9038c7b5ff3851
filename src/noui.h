// Headless handlers for the node's UI notifications: messages go to the log and standard error.
#ifndef ZELTAR_NOUI_H
#define ZELTAR_NOUI_H

/** Connects the console handlers to the UI notification signals. */
void noui_connect();

#endif // ZELTAR_NOUI_H
