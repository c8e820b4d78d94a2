#include "clientloader.h"

#include "clientmodule.h"

#include <QFile>
#include <QMessageBox>

#include <dlfcn.h>

QString ClientLoader::defaultModule()
{
    return QStringLiteral(PARLOX_CLIENT_MODULE);
}

ClientLoader::ClientLoader(QString module)
    : m_module(std::move(module))
{
}

ClientLoader::~ClientLoader() = default;

LoginBackend* ClientLoader::load()
{
    if (m_tried)
        return m_backend.get();
    m_tried = true;

    // Never unloaded: Qt keeps pointers into it (meta-objects, resources) to the end.
    // RTLD_LOCAL keeps its symbols to itself; it brings its own copies of what it shares
    // with the program.
    void* handle = dlopen(QFile::encodeName(m_module).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        m_error = QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    auto create = reinterpret_cast<ParloxCreateClient>(dlsym(handle, PARLOX_CLIENT_ENTRY));
    if (!create) {
        m_error = tr("It has no entry %1.").arg(QLatin1String(PARLOX_CLIENT_ENTRY));
        return nullptr;
    }
    m_backend.reset(create(LoginBackend::InterfaceVersion));
    if (!m_backend)
        m_error = tr("It belongs to another version of Parlox.");
    return m_backend.get();
}

LoginBackend* ClientLoader::loadOrQuit(QWidget* parent)
{
    const bool first = !m_tried;
    if (LoginBackend* backend = load())
        return backend;
    if (first) {
        QMessageBox::critical(parent, tr("Parlox cannot start"),
            tr("Parlox cannot load its part %1:\n%2\n\nPlease reinstall Parlox.")
                .arg(m_module, m_error),
            QMessageBox::Ok);
        QCoreApplication::exit(1);
    }
    return nullptr;
}
