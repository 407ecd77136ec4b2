// The request body of "pasteFile", produced as it is sent: the JSON head, the Base64 of the file
// read a chunk at a time, and the JSON tail. Its length is known in advance, so the body goes out
// with a Content-Length and the file is never held in memory, whatever its size. With a file key
// the file is sealed into the encrypted container (docs/encryption.md) on the way, chunk by chunk,
// and the Base64 is that of the container.
//
// Reading the file, sealing it and the Base64 happen on a thread of the body's own, a few chunks
// ahead of what has been read, so that the thread which feeds the network stack only copies bytes
// and the work overlaps the sending.
#pragma once

#include "quillory/contract/file_crypto.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>

#include <functional>
#include <memory>
#include <optional>

namespace quillory {

class UploadBody : public QIODevice
{
public:
    // `file` must be open for reading; `fileSize` bytes of it are sent. A file that turns out
    // shorter makes reading fail (the request fails with it) instead of sending a short body.
    // With `key`, the file is encrypted under it; without, it goes as it is.
    UploadBody(QByteArray head, std::unique_ptr<QFile> file, qint64 fileSize, QByteArray tail,
               std::optional<contract::file_crypto::Key> key = std::nullopt,
               QObject *parent = nullptr);
    ~UploadBody() override;

    // Called with the reason when reading the file fails. The network stack reports only that
    // the body broke off; this keeps the cause for the user.
    void setReadErrorHandler(std::function<void(const QString &)> handler)
    {
        m_readError = std::move(handler);
    }

    // The length of the standard Base64 form (with "=" padding) of `bytes` bytes.
    static qint64 base64Length(qint64 bytes);

    // Always unbuffered: the device keeps its own small window and QIODevice need not copy it.
    bool open(OpenMode mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    // Random access, so the network stack can rewind and send the body again.
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    class Producer;

    bool loadChunk(qint64 index);
    void fail(const QString &reason);

    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_base64Size = 0;
    qint64 m_size = 0;
    qint64 m_pos = 0;

    // Makes the chunks of Base64 on its thread; owns the file and the sealer.
    std::unique_ptr<Producer> m_producer;
    // The chunk being read, with its index.
    qint64 m_chunkIndex = -1;
    QByteArray m_chunk;
    std::function<void(const QString &)> m_readError;
};

} // namespace quillory
