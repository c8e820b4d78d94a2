/*
 * Out-of-line virtual destructor, through which a backend can be destroyed as a Store.
 */
#include "server/store.h"

Store::~Store() = default;
