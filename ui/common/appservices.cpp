/*
 * Builds the account and conversation services on one shared server connection and deletes them
 * before it, so that neither outlives the connection it was given.
 */
#include "ui/common/appservices.h"

#include "account/account.h"
#include "config/appconfig.h"
#include "conversation/conversation.h"
#include "net/serverconnection.h"

#include <QtGlobal>

AppConfig* globalConfig = nullptr;
ServerConnection* globalConnection = nullptr;
Account* globalAccount = nullptr;
Conversation* globalConversation = nullptr;

AppServices::AppServices()
{
    // In debug builds this stops a second instance, which would overwrite the pointers and leak
    // the first set of objects.
    Q_ASSERT(!globalConfig && !globalConnection && !globalAccount && !globalConversation);
    globalConfig = new AppConfig;
    globalConnection = new ServerConnection;
    globalAccount = new Account(globalConnection);
    globalConversation = new Conversation(globalConnection);
}

AppServices::~AppServices()
{
    delete globalConversation;
    globalConversation = nullptr;
    delete globalAccount;
    globalAccount = nullptr;
    delete globalConnection;
    globalConnection = nullptr;
    delete globalConfig;
    globalConfig = nullptr;
}
