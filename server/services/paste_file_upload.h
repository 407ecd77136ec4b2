// A pasteFile body received piece by piece: the Base64 of its "fileBase64" member is decoded into
// a temporary object while the body arrives, and only the small rest of the JSON is kept, so a
// 48 MiB body is never held whole. Whatever does not have that plain shape (an escape in the
// content, an escaped or repeated top-level key, anything but an object) is given back whole for
// the general parse, which then answers exactly as for a body read in full.
#pragma once

#include "net/http.h"
#include "storage/objects.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace quillory::server {

class PasteFileUpload : public BodySink
{
public:
    // contentLength: the body's declared length, for the free-space check of the object.
    PasteFileUpload(const ObjectStore &objects, std::uint64_t contentLength);
    void write(std::string_view bytes) override;

    // Once the body has ended: the JSON without the content (its "fileBase64" member empty)
    // when the body had the plain shape; nullopt otherwise, and then wholeBody() has it all.
    std::optional<std::string> plainRest() const;
    // The body as it was sent (rebuilt where its content was already decoded).
    std::string wholeBody();
    // The decoded content as a temporary object; rethrows a failure met while writing it
    // (a full disk).
    std::unique_ptr<ObjectStore::Pending> content();

private:
    enum class Mode
    {
        Start,     // before the opening '{'
        Structure, // between strings
        String,    // in a string other than the content
        Content,   // in the value of "fileBase64"
        General    // not the plain shape: raw bytes kept for the general parse
    };
    void structureByte(char c);
    void endString();
    void contentBytes(std::string_view &bytes);
    void decodePending(bool last);
    void giveUp(); // rebuilds the raw body so far and continues in Mode::General

    const ObjectStore &objects_;
    std::uint64_t contentLength_;
    Mode mode_ = Mode::Start;
    std::string rest_; // the body without the content (in General mode: all of it)
    int depth_ = 0;
    bool expectKey_ = true;
    bool atKey_ = false; // the top-level key just read is "fileBase64"
    int seen_ = 0;       // top-level "fileBase64" keys
    bool stringIsKey_ = false;
    bool escaped_ = false;   // the string read has escapes
    bool backslash_ = false; // the previous byte was a backslash
    std::size_t stringStart_ = 0;
    std::size_t contentAt_ = std::string::npos; // where the content belongs in rest_
    bool contentDone_ = false;
    std::string pending_; // content letters not yet decoded (whole groups came before them)
    std::string decoded_; // the bytes of one piece of letters, on their way to writer_
    std::size_t decodedLetters_ = 0;
    bool lost_ = false; // the decoded part could not be read back for the general parse
    std::unique_ptr<ObjectStore::TempWriter> writer_;
    std::exception_ptr failure_;
};

} // namespace quillory::server
