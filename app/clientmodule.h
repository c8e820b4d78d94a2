#pragma once

#include <QtGlobal>

class LoginBackend;

// The one function the client's module exports, with C linkage so that the program finds
// it by this name: builds the program's backend (see ClientBackend::createForProgram) and
// hands it over, or returns null when the module was built for another interface version.
extern "C" Q_DECL_EXPORT LoginBackend* parlox_create_client(int interfaceVersion);
#define PARLOX_CLIENT_ENTRY "parlox_create_client"
using ParloxCreateClient = LoginBackend* (*)(int interfaceVersion);
