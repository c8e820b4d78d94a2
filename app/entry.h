#pragma once

#include <functional>

class QWidget;

// The whole program: process-wide settings that must come before the application object,
// the application, the shared services, the log-in window and the event loop. Returns the
// loop's exit code. afterShow, when set, is called with the log-in window right after it
// was shown (the start-up benchmark uses it; the program passes nothing).
int runParlox(int argc, char* argv[], const std::function<void(QWidget*)>& afterShow = {});
