#pragma once

class AppConfig;
class ServerConnection;
class Account;
class Conversation;

// The four service objects shared by every window. They are plain pointers so that the
// entry (and each widget test) decides when they live: created after the application
// object, destroyed before it. No window may delete them.
extern AppConfig* globalConfig;
extern ServerConnection* globalConnection;
extern Account* globalAccount;
extern Conversation* globalConversation;

// Owns the four service objects for one scope: builds them in dependency order and
// publishes them through the globals above; the destructor tears them down in reverse
// order and clears the globals. Only one may exist at a time.
class AppServices {
public:
    AppServices();
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;
};
