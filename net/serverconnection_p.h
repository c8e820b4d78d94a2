#pragma once

#include "net/serverconnection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

class ServerConnectionPrivate : public QObject {
    Q_OBJECT
public:
    explicit ServerConnectionPrivate(ServerConnection* q);
    ~ServerConnectionPrivate() override;

    // One exchange: the number of bytes read (synchronous; 0 on an error), the request ID
    // (asynchronous), or -1 when nothing could be sent.
    int httpRequest(const QString& host, int port, const QString& path, const QString& method,
        const QByteArray& body, QByteArray& response, bool synchronous,
        const ServerConnection::RequestOptions& options = {});
    // Waits for a synchronous reply (0, or -1 when it vanished meanwhile) or registers an
    // asynchronous one (its request ID).
    int trackReply(QNetworkReply* reply, bool synchronous);
    QNetworkReply* followRedirect(
        QNetworkReply* reply, const QString& method, const QByteArray& body, bool synchronous);

    // The private part of a transport, for the request channel built on it (the only other
    // code that includes this header); null for null.
    static ServerConnectionPrivate* of(ServerConnection* connection);

    // sendRequestAsync() of a body that already starts with the client magic: the channel
    // builds its envelopes behind the magic in one buffer instead of prepending it.
    bool sendBodyAsync(int serverKind, const QString& path, const QByteArray& body, int& requestID,
        const ServerConnection::RequestOptions& options = {});

    QString serverAddress(int serverKind);
    int queryRootServer();

    QNetworkReply* send(const QNetworkRequest& request, const QString& method,
        const QByteArray& body, ServerConnection::Lane lane = ServerConnection::Lane::Shared,
        int deadlineMs = -1);
    // The overall deadline of a request with these options.
    int deadlineFor(const ServerConnection::RequestOptions& options) const;
    void guardReply(QNetworkReply* reply);
    // Aborts the reply once `deadlineMs` has passed since now (0: never).
    void armDeadline(QNetworkReply* reply, int deadlineMs);
    void exceedsLimit(QNetworkReply* reply, qint64 size);
    int pendingIndex(const QNetworkReply* reply) const;

    // Made when a server is named or on the first request: building it loads the network plug-ins,
    // which costs the program's start a noticeable part of its time before the log-in window shows.
    QNetworkAccessManager* networkManager();
    // The upload lane's manager, made on its first upload.
    QNetworkAccessManager* uploadManager();
    QNetworkAccessManager* makeManager(const QString& name);
    int collect(int requestID, QByteArray& data, ServerConnection::HeaderList* headers);

    ServerConnection* q;
    QNetworkAccessManager* manager = nullptr;
    QNetworkAccessManager* uploads = nullptr;

    // Pending asynchronous requests: parallel lists, an ID and its reply added and removed
    // together.
    QList<int> requestIDs;
    QList<QNetworkReply*> replies;

    QString rootHost;
    int rootPort = 80;
    QStringList accountServers;
    QStringList recordServers;
    bool serversKnown = false;

    int transferTimeoutMs = ServerConnection::DefaultTransferTimeoutMs;
    int requestDeadlineMs = ServerConnection::DefaultRequestDeadlineMs;
    qint64 maxReplySize = ServerConnection::DefaultMaxReplySize;

public slots:
    void onHttpRequestFinished(QNetworkReply* reply);
};
