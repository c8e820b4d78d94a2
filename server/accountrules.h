#pragma once

// The server checks IDs and passwords by the same rules as the client.
#include "protocol/accountrules.h"
