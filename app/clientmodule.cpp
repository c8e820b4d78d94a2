// The entry of the client's module: everything after the log-in window (services, network,
// storage, the main window and its notifier) lives in this shared library, which the program
// loads once its log-in window is on the screen.
#include "clientmodule.h"

#include "clientbackend.h"

extern "C" Q_DECL_EXPORT LoginBackend* parlox_create_client(int interfaceVersion)
{
    if (interfaceVersion != LoginBackend::InterfaceVersion)
        return nullptr;
    return ClientBackend::createForProgram().release();
}
