#pragma once

#include <functional>
#include <memory>

class LoginBackend;
class QWidget;

// Builds the rest of the client in this process, in place of loading the client's module.
using LinkedClient = std::unique_ptr<LoginBackend> (*)();

// The whole program: process-wide settings that must come before the application object,
// the application, the log-in window and the event loop; the rest of the client (services,
// main window) is loaded once the window is shown. Returns the loop's exit code, 1 when the
// client's module cannot be loaded. afterShow, when set, is called with the log-in window
// right after it was shown (the benchmarks use it; the program passes nothing). linkedClient,
// when set, is used instead of the module (by a program that links the client in).
int runParlox(int argc, char* argv[], const std::function<void(QWidget*)>& afterShow = {},
    LinkedClient linkedClient = nullptr);
