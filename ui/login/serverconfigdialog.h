#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class ServerConfigDialog;
}

// Edits the root server's host and port. It holds the two values, shows them each time it
// opens, and takes the edited ones only when the user accepts; OK stays disabled while the
// host is blank or the port is not 1-65535. Reading and writing the stored setting is the
// caller's business.
class ServerConfigDialog : public QDialog {
    Q_OBJECT
public:
    explicit ServerConfigDialog(QWidget* parent = nullptr);
    ~ServerConfigDialog() override;

    QString server() const { return m_server; }
    void setServer(const QString& server) { m_server = server; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }

    // Whether the fields hold a host and port that OK would take.
    bool inputAcceptable() const;

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void onInputChanged();

private:
    std::unique_ptr<Ui::ServerConfigDialog> ui;
    QString m_server;
    int m_port;
};
