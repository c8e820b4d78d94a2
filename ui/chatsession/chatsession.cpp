#include "ui/chatsession/chatsession.h"

#include "config/appconfig.h"
#include "live/heldpollloop.h"
#include "ui/chatlogic/connectionwatch.h"
#include "ui/chatlogic/messagerenderer.h"

#include <QDir>
#include <QEventLoop>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QTimer>

namespace {

constexpr int TickMs = 1000;
// Several changes in a row (a send and its answer, a tab switch) make one write.
constexpr int SaveDelayMs = 2000;
// While the server is lost it is asked this often, so it is found again soon after it is
// back.
constexpr int LostProbeTicks = 5;
// The wait of a message-list poll sent before the server has said it holds them.
constexpr int ProbeWaitSeconds = 1;

struct FriendQuery {
    ChatSession::FriendRequestKind kind = ChatSession::FriendRequestKind::Add;
    QString peer;
};

// An own message whose transfer has not ended yet.
struct PendingSend {
    QString peer;
    int recordID = 0;
};

} // namespace

class ChatSessionPrivate {
public:
    ChatSessionPrivate(ChatSession* q, const ChatSession::Services& services)
        : q(q)
        , services(services)
        , messagePoll([this] { return startMessagePoll(); })
        , friendPoll([this] { return startFriendPoll(); })
    {
    }

    ChatSession* q;
    ChatSession::Services services;
    QString ownID;
    QString userDir;
    QString corruptFile;
    int interrupted = 0;

    UserSession sessionStore;
    PeerSession peerSessionStore;
    bool peerSessionsLoaded = false;

    UnreadCounts unread;
    FriendMap friends;
    RemarkQueries remarkQueries;
    PendingFriendEvents pendingRequests;
    PendingFriendEvents pendingRemovals;

    TaskSchedule tasks;
    QTimer tick;
    QTimer saveTimer;
    int lostTicks = 0;
    ConnectionWatch connection;
    int chosenState = Account::Online;
    int recordLoginState = 0; // 0 not logged in, 1 requested, 2 logged in
    bool exiting = false;
    bool held = false;
    bool started = false;
    bool historyWarned = false;
    bool keysWarned = false;

    // Held polls, one per service, back to back; while a server holds them, the schedule's
    // message-list and friend-list tasks are dropped and what they bring is acted on at once.
    HeldPollLoop messagePoll;
    HeldPollLoop friendPoll;
    bool heldPollsEnabled = true;

    // One map per number space: account request IDs, conversation query IDs of fetches and
    // sends, transport request IDs of repairs. Each entry is taken when its answer comes.
    QHash<int, FriendQuery> friendQueries;
    QHash<int, QString> infoQueries;
    QHash<int, QString> remarkChanges; // set-remark requests in flight: query -> friend
    QMap<int, QString> receiveQueries;
    QMap<int, PendingSend> sendQueries;
    QHash<int, QString> repairQueries;
    QStringList brokenPeers;

    void connectServices();
    void onTick();
    void runTask(MainTask task);
    void ensureRecordLogin();
    void repairConnection();
    void queryAllRemarks();
    void noteNetworkFailure();
    void noteServerAnswered();
    bool startSend(const QString& peer, const QByteArray& content, int& queryID);
    void saveInBackground();
    HeldPollJob* startMessagePoll();
    HeldPollJob* startFriendPoll();
    // (Re)starts the loops: at the start, after a record log-in, when the server is back.
    void restartMessagePoll();
    void restartFriendPoll();
    // The schedule's share: its own list tasks exactly while the loops' polls are not held
    // (and while the server is lost, when the schedule's probes find it again sooner).
    void updateSchedule();
    bool messagesLive() const;
    bool friendsLive() const;
    // A view task: at once while live, else at the schedule's pace.
    void viewTaskDue(MainTask task, bool live);

    // Account answers.
    void onFriendList(const QList<Account::AccountListEntry>& entries);
    void onFriendRemarks(int queryID, const QList<QString>& remarks);
    void onRemarksSet(int queryID, bool successful);
    void onFriendRequestAnswer(int queryID, bool successful);
    void onFriendInfo(int queryID, const QList<Account::AccountInfoEntry>& info);
    void onAccountError(int queryID, Account::QueryError error);
    // Conversation answers.
    void onRecordLogin(Conversation::VerifyError error);
    void onConversationError(int queryID, Conversation::QueryError error);
    void onMessageList(const QList<Conversation::MessageListEntry>& entries);
    void onMessages(int queryID, const QList<Conversation::MessageEntry>& messages);
    void onSendFinished(int queryID, bool successful);
};

void ChatSessionPrivate::connectServices()
{
    if (Account* account = services.account) {
        QObject::connect(account, &Account::resetSessionFinished, q, [this](int, bool ok) {
            if (!ok)
                tasks.enqueue(MainTask::RenewSession);
        });
        QObject::connect(
            account, &Account::setStateFinished, q, [this](int, bool ok, Account::OnlineState) {
                noteServerAnswered();
                if (ok)
                    tasks.enqueue(MainTask::UpdateOwnState);
                emit q->ownStateAnswered(ok);
            });
        QObject::connect(account, &Account::queryFriendListFinished, q,
            [this](int, QList<Account::AccountListEntry> entries) { onFriendList(entries); });
        QObject::connect(account, &Account::queryFriendRemarksFinished, q,
            [this](int queryID, QList<QString> remarks) { onFriendRemarks(queryID, remarks); });
        QObject::connect(account, &Account::setFriendRemarksFinished, q,
            [this](int queryID, bool successful) { onRemarksSet(queryID, successful); });
        QObject::connect(account, &Account::addFriendFinished, q,
            [this](int queryID, bool ok) { onFriendRequestAnswer(queryID, ok); });
        QObject::connect(account, &Account::removeFriendFinished, q,
            [this](int queryID, bool ok) { onFriendRequestAnswer(queryID, ok); });
        QObject::connect(account, &Account::queryFriendInfoFinished, q,
            [this](int queryID, QList<Account::AccountInfoEntry> info) {
                onFriendInfo(queryID, info);
            });
        QObject::connect(account, &Account::queryError, q,
            [this](int queryID, Account::QueryError error) { onAccountError(queryID, error); });
        QObject::connect(account, &Account::friendRequest, q, [this](QString ID) {
            // Reported with every friend-list answer until answered: one event per request.
            if (!pendingRequests.report(ID))
                return;
            emit q->friendRequested(ID);
            if (friendsLive() && !exiting)
                emit q->taskDue(MainTask::ProcessNotes);
        });
        QObject::connect(account, &Account::friendRequestDeclined, q, [this](QString ID) {
            emit q->friendRequestDeclined(ID);
            if (friendsLive() && !exiting)
                emit q->taskDue(MainTask::ProcessNotes);
        });
        QObject::connect(account, &Account::friendRemoved, q, [this](QString ID) {
            if (!pendingRemovals.report(ID))
                return;
            emit q->friendRemovedBy(ID);
            if (friendsLive() && !exiting)
                emit q->taskDue(MainTask::ProcessNotes);
        });
    }
    if (Conversation* conversation = services.conversation) {
        QObject::connect(conversation, &Conversation::verifyFinished, q,
            [this](int, Conversation::VerifyError error) { onRecordLogin(error); });
        QObject::connect(conversation, &Conversation::queryError, q,
            [this](int queryID, Conversation::QueryError error) {
                onConversationError(queryID, error);
            });
        QObject::connect(
            conversation, &Conversation::resetSessionFinished, q, [this](int, bool ok) {
                if (!ok)
                    tasks.enqueue(MainTask::RecordLogin);
            });
        QObject::connect(conversation, &Conversation::connectionBroken, q, [this](QString ID) {
            if (!brokenPeers.contains(ID))
                brokenPeers << ID;
            tasks.enqueue(MainTask::RepairConnection);
        });
        QObject::connect(conversation, &Conversation::fixBrokenConnectionFinished, q,
            [this](int requestID, bool) { repairQueries.remove(requestID); });
        QObject::connect(conversation, &Conversation::sendMessageFinished, q,
            [this](int queryID, bool ok) { onSendFinished(queryID, ok); });
        QObject::connect(conversation, &Conversation::getMessageListFinished, q,
            [this](
                int, QList<Conversation::MessageListEntry>& entries) { onMessageList(entries); });
        QObject::connect(conversation, &Conversation::receiveMessageFinished, q,
            [this](int queryID, QList<Conversation::MessageEntry>& messages) {
                onMessages(queryID, messages);
            });
    }
    QObject::connect(
        &messagePoll, &HeldPollLoop::holdingGrantedChanged, q, [this](bool) { updateSchedule(); });
    QObject::connect(
        &friendPoll, &HeldPollLoop::holdingGrantedChanged, q, [this](bool) { updateSchedule(); });
    QObject::connect(&tick, &QTimer::timeout, q, [this] { onTick(); });
    QObject::connect(&saveTimer, &QTimer::timeout, q, [this] { saveInBackground(); });
}

void ChatSessionPrivate::onTick()
{
    if (exiting || held)
        return;
    if (connection.isLost() && ++lostTicks % LostProbeTicks == 0)
        tasks.enqueue(MainTask::QueryFriendList);
    const MainTask task = tasks.onTick();
    if (task == MainTask::None)
        return;
    // A task may open a box with a nested event loop in which this timer keeps firing; the
    // scope makes those ticks queue work without starting a second task.
    const TaskSchedule::RunningScope running(tasks);
    runTask(task);
}

void ChatSessionPrivate::runTask(MainTask task)
{
    switch (task) {
    case MainTask::QueryFriendList:
        if (services.account) {
            int queryID = 0;
            services.account->queryFriendList(queryID);
        }
        break;
    case MainTask::PollMessages:
        ensureRecordLogin();
        if (services.conversation && recordLoginState == 2)
            services.conversation->getMessageList();
        break;
    case MainTask::RepairConnection:
        repairConnection();
        break;
    case MainTask::RecordLogin:
        ensureRecordLogin();
        break;
    case MainTask::QueryFriendRemarks:
        queryAllRemarks();
        break;
    case MainTask::UpdateOwnState:
    case MainTask::ProcessNotes:
    case MainTask::RefreshFriendList:
        emit q->taskDue(task);
        break;
    default:
        break;
    }
}

HeldPollJob* ChatSessionPrivate::startMessagePoll()
{
    Conversation* conversation = services.conversation;
    if (!conversation || exiting || !heldPollsEnabled)
        return nullptr;
    ensureRecordLogin();
    // Before the record log-in ends there is nothing to poll: the loop tries again later, or
    // is restarted by the log-in's answer.
    if (recordLoginState != 2)
        return nullptr;
    // An empty list is held for the whole wait, and only its answer says whether the server
    // holds polls at all: until one said so, a hold of a second asks the question quickly.
    return conversation->pollMessageList(
        messagePoll.holdingGranted() ? Conversation::HeldPollWait : ProbeWaitSeconds);
}

HeldPollJob* ChatSessionPrivate::startFriendPoll()
{
    if (!services.account || exiting || !heldPollsEnabled)
        return nullptr;
    return services.account->pollFriendList();
}

void ChatSessionPrivate::restartMessagePoll()
{
    if (exiting || !heldPollsEnabled || !services.conversation || !started)
        return;
    // A poll still out stays the one out; the next leaves when it ends.
    messagePoll.stop();
    messagePoll.start();
}

void ChatSessionPrivate::restartFriendPoll()
{
    if (exiting || !heldPollsEnabled || !services.account || !started)
        return;
    friendPoll.stop();
    friendPoll.start();
}

bool ChatSessionPrivate::messagesLive() const
{
    return messagePoll.holdingGranted() && !connection.isLost();
}

bool ChatSessionPrivate::friendsLive() const
{
    return friendPoll.holdingGranted() && !connection.isLost();
}

void ChatSessionPrivate::updateSchedule()
{
    tasks.setPeriodicDropped(MainTask::PollMessages, messagesLive());
    tasks.setPeriodicDropped(MainTask::QueryFriendList, friendsLive());
}

void ChatSessionPrivate::viewTaskDue(MainTask task, bool live)
{
    if (live && !exiting)
        emit q->taskDue(task);
    else
        tasks.enqueue(task);
}

void ChatSessionPrivate::ensureRecordLogin()
{
    Conversation* conversation = services.conversation;
    Account* account = services.account;
    if (recordLoginState != 0 || !conversation || !account || exiting)
        return;
    // Set before the call: the answer can arrive from inside it.
    recordLoginState = 1;
    if (!conversation->verify(account->sessionID(), account->sessionKey())) {
        // Refused: no answer follows, so the next poll tries again.
        if (recordLoginState == 1)
            recordLoginState = 0;
    }
}

void ChatSessionPrivate::repairConnection()
{
    if (brokenPeers.isEmpty() || !services.conversation)
        return;
    const QString peer = brokenPeers.takeFirst();
    ensureRecordLogin();
    int requestID = 0;
    if (services.conversation->fixBrokenConnection(peer, requestID))
        repairQueries.insert(requestID, peer);
}

void ChatSessionPrivate::queryAllRemarks()
{
    if (!services.account || friends.isEmpty())
        return;
    const QStringList IDs = friends.keys();
    int queryID = 0;
    if (services.account->queryFriendRemarks(IDs, queryID))
        remarkQueries.remember(queryID, IDs);
}

void ChatSessionPrivate::noteNetworkFailure()
{
    if (connection.failed() == ConnectionWatch::Change::Lost) {
        lostTicks = 0;
        updateSchedule();
        emit q->connectionChanged(true);
    }
}

void ChatSessionPrivate::noteServerAnswered()
{
    if (connection.answered() != ConnectionWatch::Change::Restored)
        return;
    emit q->connectionChanged(false);
    // Back: the chosen state again (the server may have dropped it with the session's
    // presence), then fresh friend states and waiting messages.
    if (services.account && !exiting) {
        int queryID = 0;
        services.account->setState(Account::OnlineState(chosenState), queryID);
    }
    tasks.enqueue(MainTask::QueryFriendList);
    tasks.enqueue(MainTask::PollMessages);
    updateSchedule();
    restartFriendPoll();
    restartMessagePoll();
}

void ChatSessionPrivate::onFriendList(const QList<Account::AccountListEntry>& entries)
{
    noteServerAnswered();
    mergeFriendList(friends, entries);
    // The account service reports pending requests and removals with every list answer;
    // those not reported this time are settled.
    pendingRequests.listAnswered();
    pendingRemovals.listAnswered();
    viewTaskDue(MainTask::RefreshFriendList, friendsLive());
}

void ChatSessionPrivate::onFriendRemarks(int queryID, const QList<QString>& remarks)
{
    switch (remarkQueries.merge(friends, queryID, remarks)) {
    case RemarkQueries::Result::Unknown:
        return;
    case RemarkQueries::Result::Incomplete:
        tasks.enqueue(MainTask::QueryFriendRemarks);
        break;
    case RemarkQueries::Result::Complete:
        break;
    }
    tasks.enqueue(MainTask::RefreshFriendList);
}

void ChatSessionPrivate::onRemarksSet(int queryID, bool successful)
{
    const QString ID = remarkChanges.take(queryID);
    if (ID.isEmpty())
        return;
    remarkQueries.changeSettled(ID);
    // A refused change leaves the new remark shown only here: ask the server what it holds.
    if (!successful)
        tasks.enqueue(MainTask::QueryFriendRemarks);
}

void ChatSessionPrivate::onFriendRequestAnswer(int queryID, bool successful)
{
    const auto it = friendQueries.constFind(queryID);
    if (it == friendQueries.cend())
        return;
    const FriendQuery query = *it;
    friendQueries.erase(it);
    emit q->friendRequestFinished(query.kind, query.peer, successful, true);
}

void ChatSessionPrivate::onFriendInfo(int queryID, const QList<Account::AccountInfoEntry>& info)
{
    if (!infoQueries.remove(queryID))
        return;
    if (!info.isEmpty())
        emit q->friendInfoArrived(info.first());
}

void ChatSessionPrivate::onAccountError(int queryID, Account::QueryError error)
{
    if (error == Account::QueryError::NetworkError)
        noteNetworkFailure();
    remarkQueries.forget(queryID);
    if (remarkChanges.contains(queryID))
        onRemarksSet(queryID, false);
    infoQueries.remove(queryID);
    const auto it = friendQueries.constFind(queryID);
    if (it == friendQueries.cend())
        return;
    const FriendQuery query = *it;
    friendQueries.erase(it);
    emit q->friendRequestFinished(query.kind, query.peer, false, false);
}

void ChatSessionPrivate::onRecordLogin(Conversation::VerifyError error)
{
    if (error != Conversation::Ok) {
        recordLoginState = 0;
        if (error == Conversation::NetworkError)
            noteNetworkFailure();
        else
            noteServerAnswered();
        return;
    }
    recordLoginState = 2;
    noteServerAnswered();
    // A new record session: the held polls of the old one are no longer answered as ours.
    restartMessagePoll();
    // Loading appends: the peer sessions are read once per run, with the key that the
    // record log-in gave.
    if (!peerSessionsLoaded && services.conversation) {
        peerSessionsLoaded = true;
        if (!userDir.isEmpty())
            peerSessionStore.loadSessions(userDir, services.conversation->storageKey());
    }
}

void ChatSessionPrivate::onConversationError(int queryID, Conversation::QueryError error)
{
    recordLoginState = 0;
    if (error == Conversation::QueryError::NetworkError)
        noteNetworkFailure();
    // Query IDs of transfers and request IDs of repairs are different number spaces; a
    // transfer's failure comes through its own completion signal.
    repairQueries.remove(queryID);
}

void ChatSessionPrivate::onMessageList(const QList<Conversation::MessageListEntry>& entries)
{
    noteServerAnswered();
    QStringList peers;
    for (const Conversation::MessageListEntry& entry : entries)
        peers << entry.sourceID;
    if (peers.isEmpty())
        return;
    emit q->messagesWaiting(peers);
    // The notes the view made of them are processed now, not at the next even tick.
    if (messagesLive() && !exiting)
        emit q->taskDue(MainTask::ProcessNotes);
}

void ChatSessionPrivate::onMessages(int queryID, const QList<Conversation::MessageEntry>& messages)
{
    receiveQueries.remove(queryID);
    if (messages.isEmpty())
        return;
    // The polls that named this sender were news, however quickly they came back.
    messagePoll.noteNews();
    // Each message goes to its own sender's history, whatever the query was for.
    QMap<QString, QList<MessageRecord>> bySender;
    QStringList order;
    for (const Conversation::MessageEntry& message : messages) {
        if (message.sourceID.isEmpty())
            continue;
        if (!sessionStore.existSession(message.sourceID))
            sessionStore.addSession(message.sourceID);
        MessageRecord record;
        record.sender = message.sourceID;
        record.time = message.time;
        record.type = int(SendState::Delivered);
        record.content = message.content;
        UserSessionEntry& entry = sessionStore.getSession(message.sourceID);
        if (entry.ID != message.sourceID || !entry.messages.addRecord(record))
            continue;
        if (!bySender.contains(message.sourceID))
            order << message.sourceID;
        bySender[message.sourceID] << record;
    }
    // The server has forgotten these messages: they are on disk before anything else.
    q->saveNow();
    for (const QString& sender : qAsConst(order)) {
        if (sender != ownID)
            unread.add(sender, bySender.value(sender).size());
        emit q->messagesArrived(sender, bySender.value(sender));
    }
}

void ChatSessionPrivate::onSendFinished(int queryID, bool successful)
{
    const auto it = sendQueries.find(queryID);
    if (it == sendQueries.end())
        return;
    const PendingSend send = *it;
    sendQueries.erase(it);
    UserSessionEntry& entry = sessionStore.getSession(send.peer);
    if (entry.ID != send.peer)
        return;
    entry.messages.setRecordType(
        send.recordID, int(successful ? SendState::Delivered : SendState::Failed));
    q->scheduleSave();
    emit q->sendStateChanged(send.peer, entry.messages.getRecord(send.recordID));
}

bool ChatSessionPrivate::startSend(const QString& peer, const QByteArray& content, int& queryID)
{
    Conversation* conversation = services.conversation;
    if (!conversation || exiting)
        return false;
    ensureRecordLogin();
    return conversation->sendMessage(peer, content, queryID);
}

void ChatSessionPrivate::saveInBackground()
{
    // Background saves are retried with the next change; the view hears of a failure once.
    if (!q->savePeerKeys() && !keysWarned) {
        keysWarned = true;
        emit q->saveFailed(ChatSession::SaveTarget::PeerKeys,
            QDir::toNativeSeparators(userDir + QStringLiteral("/session2.dat")));
    }
    if (!q->saveHistory() && !historyWarned) {
        historyWarned = true;
        emit q->saveFailed(ChatSession::SaveTarget::History, QDir::toNativeSeparators(userDir));
    }
}

ChatSession::ChatSession(const Services& services, QObject* parent)
    : QObject(parent)
    , d(new ChatSessionPrivate(this, services))
{
    // For queued connections and signal spies.
    qRegisterMetaType<ChatSession::FriendRequestKind>();
    qRegisterMetaType<ChatSession::SaveTarget>();
    qRegisterMetaType<MessageRecord>();
    qRegisterMetaType<QList<MessageRecord>>();
    d->tick.setInterval(TickMs);
    d->saveTimer.setInterval(SaveDelayMs);
    d->saveTimer.setSingleShot(true);
    d->connectServices();
}

ChatSession::~ChatSession()
{
    d->tick.stop();
    d->saveTimer.stop();
    if (d->started && d->services.conversation)
        d->services.conversation->setPeerSession(nullptr);
}

const ChatSession::Services& ChatSession::services() const
{
    return d->services;
}

QString ChatSession::ownID() const
{
    return d->ownID;
}

QString ChatSession::userDir() const
{
    return d->userDir;
}

void ChatSession::setUserDir(const QString& directory)
{
    d->userDir = directory;
}

bool ChatSession::load(const QString& userDir)
{
    d->ownID = d->services.account ? d->services.account->userID() : QString();
    d->userDir = userDir;
    bool loaded = true;
    if (!userDir.isEmpty() && !d->sessionStore.loadSessions(userDir)) {
        d->corruptFile = d->sessionStore.corruptFilePath();
        d->sessionStore.clearSessions();
        loaded = false;
    }
    // No transfer outlives its process: a message still sending when the last one ended
    // (a crash, a kill) was never confirmed, so it is failed and can be sent again.
    d->interrupted = 0;
    for (const QString& ID : d->sessionStore.sessionIDs()) {
        MessageStore& messages = d->sessionStore.getSession(ID).messages;
        d->interrupted +=
            messages.replaceRecordType(int(SendState::Sending), int(SendState::Failed));
    }
    if (d->interrupted > 0)
        scheduleSave();
    d->unread.load(userDir.isEmpty() ? QString() : userDir + QStringLiteral("/unread.txt"));
    return loaded;
}

QString ChatSession::corruptFilePath() const
{
    return d->corruptFile;
}

int ChatSession::interruptedSends() const
{
    return d->interrupted;
}

void ChatSession::start()
{
    if (d->ownID.isEmpty() && d->services.account)
        d->ownID = d->services.account->userID();
    if (Conversation* conversation = d->services.conversation) {
        conversation->setPeerSession(&d->peerSessionStore);
        conversation->setUserDirectory(d->userDir);
        conversation->setUserID(d->ownID);
    }
    d->started = true;
    d->tasks.enqueue(MainTask::Startup);
    d->tick.start();
    d->restartFriendPoll();
    d->restartMessagePoll();
}

UnreadCounts& ChatSession::unread()
{
    return d->unread;
}

UserSession& ChatSession::sessions()
{
    return d->sessionStore;
}

const UserSession& ChatSession::sessions() const
{
    return d->sessionStore;
}

const FriendMap& ChatSession::friends() const
{
    return d->friends;
}

bool ChatSession::isFriend(const QString& ID) const
{
    return !ID.isEmpty() && (ID == d->ownID || d->friends.contains(ID));
}

TaskSchedule& ChatSession::tasks()
{
    return d->tasks;
}

void ChatSession::setTickInterval(int milliseconds)
{
    d->tick.setInterval(milliseconds);
}

bool ChatSession::isTicking() const
{
    return d->tick.isActive();
}

void ChatSession::stopSchedule()
{
    d->tick.stop();
    d->messagePoll.stop();
    d->friendPoll.stop();
}

void ChatSession::setHeldPollsEnabled(bool enabled)
{
    d->heldPollsEnabled = enabled;
    if (!enabled) {
        d->messagePoll.stop();
        d->friendPoll.stop();
    }
    d->updateSchedule();
}

bool ChatSession::messagesHeld() const
{
    return d->messagePoll.holdingGranted();
}

bool ChatSession::friendListHeld() const
{
    return d->friendPoll.holdingGranted();
}

void ChatSession::holdSchedule(bool held)
{
    d->held = held;
}

bool ChatSession::connectionLost() const
{
    return d->connection.isLost();
}

int ChatSession::chosenState() const
{
    return d->chosenState;
}

void ChatSession::setChosenState(int state)
{
    d->chosenState = state;
    if (d->services.config && !d->ownID.isEmpty())
        d->services.config->setOnlineState(d->ownID, state);
}

bool ChatSession::requestState(int state)
{
    if (!d->services.account || d->exiting)
        return false;
    int queryID = 0;
    return d->services.account->setState(Account::OnlineState(state), queryID);
}

bool ChatSession::canSend() const
{
    const int state = d->services.account ? int(d->services.account->state()) : 0;
    return state != Account::NoState && state != Account::Offline;
}

bool ChatSession::addFriend(const QString& ID)
{
    int queryID = 0;
    if (!d->services.account || d->exiting || !d->services.account->addFriend(ID, queryID))
        return false;
    d->friendQueries.insert(queryID, { FriendRequestKind::Add, ID });
    return true;
}

bool ChatSession::removeFriend(const QString& ID)
{
    int queryID = 0;
    if (!d->services.account || d->exiting || !d->services.account->removeFriend(ID, queryID))
        return false;
    d->friendQueries.insert(queryID, { FriendRequestKind::Remove, ID });
    return true;
}

bool ChatSession::answerFriendRequest(const QString& ID, bool accept)
{
    Account* account = d->services.account;
    if (!account || d->exiting)
        return false;
    int queryID = 0;
    const bool sent = accept ? account->addFriend(ID, queryID) : account->removeFriend(ID, queryID);
    if (sent)
        d->friendQueries.insert(queryID, { FriendRequestKind::Answer, ID });
    return sent;
}

void ChatSession::postponeFriendRequest(const QString& ID)
{
    d->pendingRequests.postpone(ID);
}

bool ChatSession::isFriendRequestPending(const QString& ID) const
{
    return d->pendingRequests.isPending(ID);
}

bool ChatSession::queryFriendInfo(const QString& ID)
{
    int queryID = 0;
    if (!d->services.account || d->exiting || !d->services.account->queryFriendInfo(ID, queryID))
        return false;
    d->infoQueries.insert(queryID, ID);
    return true;
}

bool ChatSession::setFriendRemarks(const QString& ID, const QString& remarks)
{
    int queryID = 0;
    if (!d->services.account || d->exiting
        || !d->services.account->setFriendRemarks(ID, remarks, queryID))
        return false;
    d->remarkChanges.insert(queryID, ID);
    d->remarkQueries.changing(ID);
    auto it = d->friends.find(ID);
    if (it != d->friends.end())
        it->remarks = remarks;
    return true;
}

bool ChatSession::setOfflineMsg(const QString& message)
{
    int queryID = 0;
    return d->services.account && !d->exiting
        && d->services.account->setOfflineMsg(message, queryID);
}

ChatSession::SendResult ChatSession::sendMessage(
    const QString& peer, const QByteArray& content, MessageRecord* stored)
{
    const bool toSelf = peer == d->ownID;
    if (!toSelf && !canSend())
        return SendResult::Offline;
    MessageRecord record;
    record.sender = d->ownID;
    record.time = QDateTime::currentDateTime();
    record.content = content;
    record.type = int(SendState::Delivered);
    int queryID = 0;
    if (!toSelf) {
        if (!isFriend(peer))
            return SendResult::NotFriend;
        if (!d->startSend(peer, content, queryID))
            return SendResult::Refused;
        record.type = int(SendState::Sending);
    }
    if (!d->sessionStore.existSession(peer))
        d->sessionStore.addSession(peer);
    UserSessionEntry& entry = d->sessionStore.getSession(peer);
    if (entry.ID != peer || !entry.messages.addRecord(record))
        return SendResult::NotStored;
    if (!toSelf)
        d->sendQueries.insert(queryID, { peer, record.ID });
    scheduleSave();
    if (stored)
        *stored = record;
    return SendResult::Sent;
}

ChatSession::SendResult ChatSession::resendMessage(const QString& peer, int recordID)
{
    UserSessionEntry& entry = d->sessionStore.getSession(peer);
    if (entry.ID != peer || peer == d->ownID)
        return SendResult::NotStored;
    const MessageRecord record = entry.messages.getRecord(recordID);
    if (record.ID == 0 || record.sender != d->ownID || sendStateOf(record) != SendState::Failed)
        return SendResult::NotStored;
    if (!canSend())
        return SendResult::Offline;
    int queryID = 0;
    if (!d->startSend(peer, record.content, queryID))
        return SendResult::Refused;
    // The service may have answered from inside the call: the entry is looked up again.
    UserSessionEntry& again = d->sessionStore.getSession(peer);
    if (again.ID != peer)
        return SendResult::NotStored;
    again.messages.setRecordType(recordID, int(SendState::Sending));
    d->sendQueries.insert(queryID, { peer, recordID });
    scheduleSave();
    emit sendStateChanged(peer, again.messages.getRecord(recordID));
    return SendResult::Sent;
}

int ChatSession::pendingSendCount() const
{
    return d->sendQueries.size();
}

int ChatSession::pendingFriendRequestCount() const
{
    return d->friendQueries.size();
}

void ChatSession::receiveFrom(const QString& peer)
{
    Conversation* conversation = d->services.conversation;
    if (!conversation || d->exiting)
        return;
    // One fetch per peer at a time: repeated notes must not start a second transfer.
    for (const QString& pending : qAsConst(d->receiveQueries))
        if (pending == peer)
            return;
    d->ensureRecordLogin();
    int queryID = 0;
    if (conversation->receiveMessage(peer, queryID))
        d->receiveQueries.insert(queryID, peer);
}

void ChatSession::scheduleSave()
{
    if (!d->exiting && !d->userDir.isEmpty())
        d->saveTimer.start();
}

void ChatSession::saveNow()
{
    d->saveTimer.stop();
    if (!d->userDir.isEmpty())
        d->saveInBackground();
}

bool ChatSession::savePeerKeys()
{
    // The peers' keys: the conversation service adds one with the first message to a peer.
    // They can be written only once the record log-in gave the key that seals the file.
    Conversation* conversation = d->services.conversation;
    if (d->userDir.isEmpty())
        return false;
    if (!d->peerSessionsLoaded || !conversation || conversation->storageKey().isEmpty())
        return true;
    if (!d->peerSessionStore.saveSessions(d->userDir, conversation->storageKey()))
        return false;
    d->keysWarned = false;
    return true;
}

bool ChatSession::peerKeysLoaded() const
{
    return d->peerSessionsLoaded;
}

bool ChatSession::saveHistory()
{
    // While running only what changed is appended to the journal.
    if (d->userDir.isEmpty())
        return false;
    const bool saved = d->sessionStore.saveChanges(d->userDir);
    emit historySaved();
    if (!saved)
        return false;
    d->historyWarned = false;
    return true;
}

bool ChatSession::compactHistory()
{
    // The file whole with an empty journal, so the next run's saves append from its start.
    if (d->userDir.isEmpty() || !d->sessionStore.compactSessions(d->userDir))
        return false;
    d->historyWarned = false;
    return true;
}

bool ChatSession::maySend() const
{
    return !d->exiting;
}

void ChatSession::beginExit()
{
    d->exiting = true;
    d->tick.stop();
    d->saveTimer.stop();
    d->messagePoll.stop();
    d->friendPoll.stop();
}

bool ChatSession::goOffline(int waitMs)
{
    Account* account = d->services.account;
    if (!account)
        return false;
    int queryID = 0;
    if (!account->setState(Account::Offline, queryID))
        return false; // refused: no answer will come
    bool answered = false;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(account, &Account::setStateFinished, &loop,
        [&loop, &answered, queryID](int id, bool, Account::OnlineState) {
            if (id != queryID)
                return;
            answered = true;
            loop.quit();
        });
    QObject::connect(
        account, &Account::queryError, &loop, [&loop, queryID](int id, Account::QueryError) {
            if (id == queryID)
                loop.quit();
        });
    limit.start(waitMs);
    loop.exec();
    return answered;
}

void ChatSession::failPendingSends()
{
    for (auto it = d->sendQueries.cbegin(); it != d->sendQueries.cend(); ++it) {
        UserSessionEntry& entry = d->sessionStore.getSession(it->peer);
        if (entry.ID == it->peer)
            entry.messages.setRecordType(it->recordID, int(SendState::Failed));
    }
    d->sendQueries.clear();
}
