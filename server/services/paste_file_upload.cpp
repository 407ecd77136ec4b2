#include "services/paste_file_upload.h"

#include "shared/encoding.h"

#include <cstring>

namespace quillory::server {

namespace {

// Letters are decoded in pieces of about this many; the last few wait for the closing quote,
// where padding may end them.
constexpr std::size_t kDecodePiece = 256 * 1024;
constexpr std::size_t kHeldBack = 8;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

PasteFileUpload::PasteFileUpload(const ObjectStore &objects, std::uint64_t contentLength)
    : objects_(objects)
    , contentLength_(contentLength)
{}

void PasteFileUpload::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        switch (mode_) {
        case Mode::General:
            rest_.append(bytes);
            return;
        case Mode::Content:
            contentBytes(bytes);
            break;
        case Mode::Start:
            if (isSpace(bytes.front())) {
                rest_.push_back(bytes.front());
            } else if (bytes.front() == '{') {
                rest_.push_back('{');
                depth_ = 1;
                mode_ = Mode::Structure;
            } else {
                giveUp();
                continue;
            }
            bytes.remove_prefix(1);
            break;
        case Mode::String: {
            // Most of a string is plain bytes: copy up to the next quote or backslash at once.
            std::size_t n = 0;
            if (!backslash_) {
                while (n < bytes.size() && bytes[n] != '"' && bytes[n] != '\\') {
                    ++n;
                }
                rest_.append(bytes.substr(0, n));
                bytes.remove_prefix(n);
                if (bytes.empty()) {
                    break;
                }
            }
            char c = bytes.front();
            rest_.push_back(c);
            bytes.remove_prefix(1);
            if (backslash_) {
                backslash_ = false;
            } else if (c == '\\') {
                backslash_ = true;
                escaped_ = true;
            } else {
                endString();
            }
            break;
        }
        case Mode::Structure:
            structureByte(bytes.front());
            bytes.remove_prefix(1);
            break;
        }
    }
}

void PasteFileUpload::structureByte(char c)
{
    rest_.push_back(c);
    if (c == '"') {
        if (depth_ == 1 && !expectKey_ && atKey_) {
            if (contentAt_ != std::string::npos) {
                return giveUp(); // a second value for the content
            }
            contentAt_ = rest_.size();
            mode_ = Mode::Content;
            try {
                writer_ =
                    std::make_unique<ObjectStore::TempWriter>(objects_, contentLength_ / 4 * 3);
            } catch (...) {
                failure_ = std::current_exception();
            }
            return;
        }
        stringIsKey_ = depth_ == 1 && expectKey_;
        escaped_ = false;
        backslash_ = false;
        stringStart_ = rest_.size();
        mode_ = Mode::String;
    } else if (c == '{' || c == '[') {
        ++depth_;
    } else if (c == '}' || c == ']') {
        --depth_;
    } else if (c == ',' && depth_ == 1) {
        expectKey_ = true;
        atKey_ = false;
    }
}

void PasteFileUpload::endString()
{
    mode_ = Mode::Structure;
    if (!stringIsKey_) {
        return;
    }
    if (escaped_) {
        return giveUp(); // an escaped key could spell "fileBase64" differently
    }
    expectKey_ = false;
    atKey_ = std::string_view(rest_).substr(stringStart_, rest_.size() - 1 - stringStart_) ==
             "fileBase64";
    seen_ += atKey_;
}

void PasteFileUpload::contentBytes(std::string_view &bytes)
{
    // The content runs to its closing quote; a backslash before it means escapes, which the
    // general parse handles. Two library scans are many times faster than a loop over bytes.
    const void *quote = std::memchr(bytes.data(), '"', bytes.size());
    std::size_t n = quote ? static_cast<const char *>(quote) - bytes.data() : bytes.size();
    if (const void *backslash = std::memchr(bytes.data(), '\\', n)) {
        n = static_cast<const char *>(backslash) - bytes.data();
    }
    pending_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (pending_.size() >= kDecodePiece + kHeldBack) {
        decodePending(false);
    }
    if (bytes.empty() || mode_ != Mode::Content) {
        return;
    }
    if (bytes.front() == '\\') {
        return giveUp();
    }
    decodePending(true);
    if (mode_ != Mode::Content) {
        return; // given up: the closing quote still belongs to the body the general parse reads
    }
    bytes.remove_prefix(1); // the closing quote
    contentDone_ = true;
    atKey_ = false;
    rest_.push_back('"');
    mode_ = Mode::Structure;
}

void PasteFileUpload::decodePending(bool last)
{
    std::size_t n = last ? pending_.size() : (pending_.size() - kHeldBack) / 4 * 4;
    std::string_view letters(pending_.data(), n);
    // Whole groups before the end: padding there is not the plain shape, and '=' is no letter.
    // The end, where padding may be, is checked as the whole text would be.
    bool plain =
        last ? base64DecodedSize(letters).has_value() : base64DecodeGroups(letters, decoded_);
    if (!plain) {
        return giveUp(); // the general parse gives the answer for content that is not Base64
    }
    if (writer_ && !failure_) {
        try {
            if (last) {
                base64DecodePieces(letters, 1 << 20,
                                   [&](std::string_view out) { writer_->write(out); });
            } else {
                writer_->write(decoded_);
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    decodedLetters_ += n;
    pending_.erase(0, n);
}

void PasteFileUpload::giveUp()
{
    std::string raw;
    if (contentAt_ == std::string::npos) {
        raw = std::move(rest_);
    } else {
        raw = rest_.substr(0, contentAt_);
        // Whole groups without padding re-encode to the very letters they came from.
        if (writer_ && !failure_ && decodedLetters_ > 0) {
            raw += base64Encode(writer_->contents());
        } else if (decodedLetters_ > 0) {
            lost_ = true; // the failure that lost it is reported instead
        }
        raw += pending_;
        if (contentDone_) {
            raw += rest_.substr(contentAt_);
        }
    }
    rest_ = std::move(raw);
    pending_.clear();
    writer_.reset();
    mode_ = Mode::General;
}

std::optional<std::string> PasteFileUpload::plainRest() const
{
    if (mode_ != Mode::Structure || depth_ != 0 || !contentDone_ || seen_ != 1) {
        return std::nullopt;
    }
    return rest_;
}

std::string PasteFileUpload::wholeBody()
{
    if (mode_ != Mode::General) {
        giveUp();
    }
    if (lost_) {
        std::rethrow_exception(failure_);
    }
    return rest_;
}

std::unique_ptr<ObjectStore::Pending> PasteFileUpload::content()
{
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return writer_->finish();
}

} // namespace quillory::server
