#pragma once
// Running work on the main (GUI) thread.

#include <functional>

namespace platform {

// True on the thread that runs the application's event loop.
bool isMainThread();

// Runs fn on the main thread. Without wait it is queued and the call returns at
// once. With wait the caller blocks until fn has run; a waiting call made on the
// main thread runs fn inline. A waiting call gives up (returns false, fn not
// run) when the application is shutting down or has no event loop object, so a
// worker thread can never deadlock against a main thread that is joining it.
bool runOnMain(std::function<void()> fn, bool wait);

// Runs fn on the main thread after delayMs milliseconds (a single-shot timer).
void runOnMainAfter(int delayMs, std::function<void()> fn);

// Marks the start of shut-down: waiting calls from now on give up, and those
// already waiting are released. Called from QCoreApplication::aboutToQuit.
void beginShutdown();
bool isShuttingDown();
// Tests that run several applications one after another reset the flag.
void resetShutdownForTesting();

} // namespace platform
