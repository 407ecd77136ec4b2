// The request body of "pasteFile", produced as it is sent: the JSON head, the Base64 of the file
// read a chunk at a time, and the JSON tail. Its length is known in advance, so the body goes out
// with a Content-Length and the file is never held in memory, whatever its size. With a file key
// the file is sealed into the encrypted container (docs/encryption.md) on the way, chunk by chunk,
// and the Base64 is that of the container.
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
    bool loadChunk(qint64 index);
    // The bytes [start, start + length) of what is sent in Base64 (the file, or its container)
    // into m_readBuffer.
    bool readPayload(qint64 start, qint64 length);
    bool readFile(qint64 start, char *into, qint64 length);
    bool readSealed(qint64 start, qint64 length);
    void fail(const QString &reason);

    QByteArray m_head;
    std::unique_ptr<QFile> m_file;
    qint64 m_fileSize = 0;
    QByteArray m_tail;
    // Encrypted bodies only: the sealer, and the container bytes sealed so far that are still
    // needed, from container offset m_sealedStart. The container is made in order; a step back
    // (the network stack sends the body again) starts it over with the same header.
    std::unique_ptr<contract::file_crypto::Encryptor> m_encryptor;
    QByteArray m_sealed;
    qint64 m_sealedStart = 0;
    QByteArray m_plainChunk;
    qint64 m_payloadSize = 0;
    qint64 m_base64Size = 0;
    qint64 m_size = 0;
    qint64 m_pos = 0;

    // One chunk of the file in Base64, with its index.
    qint64 m_chunkIndex = -1;
    QByteArray m_chunk;
    QByteArray m_readBuffer;
    std::function<void(const QString &)> m_readError;
};

} // namespace quillory
