#include "services/functions.h"

#include "services/paste_file_upload.h"
#include "shared/encoding.h"
#include "shared/json.h"
#include "shared/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

namespace quillory::server {

namespace {

using json = nlohmann::json;

const char *const kWhenFull = "Delete old pastes or turn on Delete Old Paste When Full.";

[[noreturn]] void badInput(const std::string &message)
{
    refuse(400, "INVALID_ARGUMENT", message);
}

const json &field(const json &body, const char *key)
{
    static const json absent;
    auto it = body.find(key);
    return it == body.end() ? absent : *it;
}

double expireDateOf(const json &body)
{
    const json &v = field(body, "expireDate");
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        badInput("expireDate must be a number: the expiry time in milliseconds since 1970.");
    }
    return v.get<double>();
}

std::string pasteIdOf(const json &body)
{
    const json &v = field(body, "pasteId");
    if (!v.is_string() || v.get_ref<const std::string &>().empty() ||
        v.get_ref<const std::string &>().size() > 1500) {
        badInput("pasteId must be the id of one of your pastes.");
    }
    return v.get<std::string>();
}

// The characters of the top-level object member `key` when it is a string without escapes, as
// offset and length in `text`. nullopt whenever that is not plainly so (not an object, the member
// absent, repeated, of another type or with escapes, a top-level key with escapes, an unclosed
// string); the caller then parses the text whole. Only the strings' and brackets' structure is
// followed here: the parse of the rest checks everything else.
std::optional<std::pair<size_t, size_t>> plainStringMember(std::string_view text,
                                                           std::string_view key)
{
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || text[i] != '{') {
        return std::nullopt;
    }
    ++i;
    int depth = 1;
    bool expectKey = true, atKey = false;
    int seen = 0;
    std::optional<std::pair<size_t, size_t>> found;
    while (i < text.size() && depth > 0) {
        char c = text[i];
        if (c != '"') {
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            } else if (c == ',' && depth == 1) {
                expectKey = true;
                atKey = false;
            }
            ++i;
            continue;
        }
        // A string: memchr finds its end fast, which matters for a member of 100 MB.
        size_t start = ++i;
        bool escapes = false;
        for (;;) {
            const void *quote = std::memchr(text.data() + i, '"', text.size() - i);
            if (!quote) {
                return std::nullopt;
            }
            size_t q = static_cast<const char *>(quote) - text.data();
            const void *backslash = std::memchr(text.data() + i, '\\', q - i);
            if (!backslash) {
                i = q;
                break;
            }
            escapes = true;
            i = static_cast<const char *>(backslash) - text.data() + 2;
            if (i > text.size()) {
                return std::nullopt;
            }
        }
        size_t end = i++;
        if (depth != 1) {
            continue;
        }
        if (expectKey) {
            if (escapes) {
                return std::nullopt; // an escaped key could spell `key` differently
            }
            expectKey = false;
            atKey = text.substr(start, end - start) == key;
            seen += atKey;
        } else if (atKey) {
            if (escapes) {
                return std::nullopt;
            }
            found = std::pair{start, end - start};
            atKey = false;
        }
    }
    if (seen != 1) {
        return std::nullopt;
    }
    return found;
}

// The real name of an encrypted file paste, sealed on the device (docs/encryption.md): optional;
// when given, Base64 of a container that holds at least its header and one sealed chunk, short
// enough for a name of 255 bytes. Nothing here can read it; it is kept as it came.
std::optional<std::string> encryptedNameOf(const json &body)
{
    const json &value = field(body, "encryptedName");
    if (value.is_null()) {
        return std::nullopt;
    }
    constexpr std::size_t kMaxChars = 1024;
    constexpr std::size_t kMinBytes = 32 + 17;
    constexpr std::string_view kMagic = "QLYENC";
    const char *problem = "encryptedName must be the sealed file name as Base64.";
    if (!value.is_string() || value.get_ref<const std::string &>().size() > kMaxChars) {
        badInput(problem);
    }
    auto bytes = base64Decode(value.get_ref<const std::string &>());
    if (!bytes || bytes->size() < kMinBytes || !bytes->starts_with(kMagic)) {
        badInput(problem);
    }
    return value.get<std::string>();
}

// The device that sends a paste, as its program names it: both optional (null is absent). The id
// is a token of 1 to 64 letters, digits, '-' or '_'; the name 1 to 64 characters of text without
// control characters, at most 256 bytes. Anything else is refused: they are shown to the person.
SendingDevice sendingDeviceOf(const json &body)
{
    SendingDevice device;
    const json &id = field(body, "deviceId");
    if (!id.is_null()) {
        const char *problem = "deviceId must be 1 to 64 letters, digits, \"-\" or \"_\".";
        if (!id.is_string()) {
            badInput(problem);
        }
        const auto &t = id.get_ref<const std::string &>();
        if (t.empty() || t.size() > 64 || !std::all_of(t.begin(), t.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
            })) {
            badInput(problem);
        }
        device.id = t;
    }
    const json &name = field(body, "deviceName");
    if (!name.is_null()) {
        const char *problem = "deviceName must be 1 to 64 characters without control characters.";
        if (!name.is_string()) {
            badInput(problem);
        }
        // The JSON parse has checked the UTF-8; what is counted here are its characters.
        const auto &t = name.get_ref<const std::string &>();
        std::size_t characters = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            auto c = static_cast<unsigned char>(t[i]);
            if ((c & 0xc0) == 0x80) {
                continue; // a continuation byte
            }
            ++characters;
            // C0, DEL and C1 (U+0080..U+009F, written 0xC2 0x80..0x9F)
            bool c1 = c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) < 0xa0;
            if (c < 0x20 || c == 0x7f || c1) {
                badInput(problem);
            }
        }
        if (characters == 0 || characters > 64 || t.size() > 256) {
            badInput(problem);
        }
        device.name = t;
    }
    return device;
}

// The most a text paste may hold: Base64 of 750,000 bytes of cipher text, the same limit as a
// Firebase project has, where a paste document must stay under 1 MiB.
constexpr size_t kMaxTextLetters = 1'000'000;

// One name of a media type: a letter or digit, then up to 126 of these characters.
bool isMediaTypeName(std::string_view name)
{
    if (name.empty() || name.size() > 127 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$&^_.+-", c);
    });
}

// "type/subtype", optionally followed by parameters after a ";".
bool isMediaType(std::string_view t)
{
    std::string_view essence = t.substr(0, t.find(';'));
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
        essence.remove_suffix(1);
    }
    size_t slash = essence.find('/');
    return slash != std::string_view::npos && isMediaTypeName(essence.substr(0, slash)) &&
           isMediaTypeName(essence.substr(slash + 1));
}

} // namespace

std::string fileNameProblem(const std::string &name)
{
    if (name.empty()) {
        return "fileName must not be empty.";
    }
    if (name == "." || name == "..") {
        return "fileName must not be \".\" or \"..\".";
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return "fileName must be a name without \"/\" or \"\\\".";
    }
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return "fileName must not hold control characters.";
    }
    if (name.size() > 255) {
        return "fileName must be at most 255 bytes long.";
    }
    return {};
}

Functions::Functions(Accounts &accounts, Store &store, ObjectStore &objects, std::int64_t bodyLimit)
    : accounts_(accounts)
    , store_(store)
    , objects_(objects)
    , largestFile_(largestFile(bodyLimit))
{}

std::int64_t Functions::largestFile(std::int64_t bodyLimit)
{
    constexpr std::int64_t kHeadAndTail = 4096;
    return std::max<std::int64_t>(0, (bodyLimit - kHeadAndTail) / 4 * 3);
}

std::shared_ptr<BodySink> Functions::uploadSink(std::uint64_t contentLength) const
{
    return std::make_shared<PasteFileUpload>(objects_, contentLength);
}

bool Functions::exists(const std::string &name)
{
    static const char *const names[] = {"pasteText",       "pasteFile",  "deleteText", "deleteFile",
                                        "deleteAllPastes", "pasteLimit", "storageLeft"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool Functions::writes(const std::string &name)
{
    return exists(name) && name != "pasteLimit" && name != "storageLeft";
}

void Functions::refuseUnverified()
{
    refuse(403, "PERMISSION_DENIED",
           "Verify your e-mail address first: open the link in the mail we sent you, then try "
           "again.");
}

Response Functions::handle(const Request &request, const std::string &name)
{
    if (!exists(name)) {
        refuse(404, "NOT_FOUND", "Function " + name + " does not exist.");
    }
    if (request.method != "POST") {
        refuse(405, "INVALID_ARGUMENT", "Functions are called with POST.");
    }
    AuthUser user;
    switch (accounts_.authenticate(request, false, user)) {
    case AuthStatus::Ok:
        break;
    case AuthStatus::Missing:
        refuse(401, "UNAUTHENTICATED",
               "Sign in first: the request needs \"authorization: Bearer\" with an ID token.");
    case AuthStatus::Invalid:
        refuse(401, "UNAUTHENTICATED", "The ID token is invalid or has expired. Sign in again.");
    }
    try {
        Response r = call(request, name, user);
        r.logUid = user.uid;
        return r;
    } catch (HttpError &e) {
        e.response.logUid = user.uid; // the request log names whom a refusal was for
        throw;
    }
}

Response Functions::call(const Request &request, const std::string &name, const AuthUser &user)
{
    // A file's Base64 is most of a pasteFile body, up to hundreds of MB. Parsing it into a JSON
    // string and decoding that into a second buffer cost more time and memory than the upload:
    // the content is cut out of the body, checked as Base64 in place, the (small) rest parsed as
    // usual, and the content later decoded straight into the stored file. Whatever does not fit
    // that plain shape goes the general way, which gives the same answers.
    std::optional<nlohmann::json> body;
    StoreContent storeContent;
    auto upload = std::dynamic_pointer_cast<PasteFileUpload>(request.bodySink);
    std::string streamedBody;
    if (upload) {
        // Decoded into its temporary object while it arrived.
        if (auto rest = upload->plainRest()) {
            body = parseJson(*rest);
            if (body && body->is_object()) {
                storeContent = [&](const std::string &fileName,
                                   const std::optional<std::string> &contentType, double expireDate,
                                   const std::optional<std::string> &encryptedName,
                                   const SendingDevice &device) {
                    return store_.addFile(user.uid, fileName, contentType, upload->content(),
                                          expireDate, encryptedName, device);
                };
            }
        }
        if (!storeContent) {
            streamedBody = upload->wholeBody();
        }
    } else if (name == "pasteFile") {
        auto member = plainStringMember(request.body, "fileBase64");
        if (member) {
            std::string_view content(request.body.data() + member->first, member->second);
            // Base64 letters only, so the content cannot change what the rest means as JSON.
            if (auto size = base64DecodedSize(content)) {
                std::string rest;
                rest.reserve(request.body.size() - member->second);
                rest.append(request.body, 0, member->first);
                rest.append(request.body, member->first + member->second);
                body = parseJson(rest);
                if (body && body->is_object()) {
                    storeContent = [&, content,
                                    size = *size](const std::string &fileName,
                                                  const std::optional<std::string> &contentType,
                                                  double expireDate,
                                                  const std::optional<std::string> &encryptedName,
                                                  const SendingDevice &device) {
                        return store_.addFile(
                            user.uid, fileName, contentType, size,
                            [&](const ObjectStore::Sink &sink) {
                                base64DecodePieces(content, 1 << 20, sink);
                            },
                            expireDate, encryptedName, device);
                    };
                }
            }
        }
    }
    if (!storeContent) {
        body = parseJson(upload ? streamedBody : request.body);
    }
    if (!body || !body->is_object()) {
        refuse(400, "INVALID_ARGUMENT", "The request body must be a JSON object.");
    }
    if (writes(name) && !user.emailVerified) {
        refuseUnverified();
    }
    if (name == "pasteText") {
        return pasteText(user, *body);
    }
    if (name == "pasteFile") {
        return pasteFile(user, *body, storeContent);
    }
    if (name == "deleteText" || name == "deleteFile") {
        return deletePaste(user, *body);
    }
    if (name == "deleteAllPastes") {
        return deleteAllPastes(user);
    }
    if (name == "pasteLimit") {
        return pasteLimit(user);
    }
    return storageLeft(user);
}

void Functions::refuseStoring(const Store::AddOutcome &o) const
{
    const Plan &plan = store_.plan();
    std::string message;
    switch (o.refusal) {
    case Store::Refusal::PasteLimit:
        message =
            "Paste limit reached (" + std::to_string(plan.pasteLimit) + " pastes). " + kWhenFull;
        break;
    case Store::Refusal::Storage:
        message = "Storage full: this paste needs " + humanBytes(o.size) + " but only " +
                  humanBytes(std::max<std::int64_t>(0, plan.storageBytes - o.before.bytes)) +
                  " of your " + humanBytes(plan.storageBytes) + " plan is left. " + kWhenFull;
        break;
    case Store::Refusal::LargerThanPlan:
        message = "This paste (" + humanBytes(o.size) +
                  ") is larger than your whole storage plan (" + humanBytes(plan.storageBytes) +
                  ").";
        break;
    case Store::Refusal::None:
        break;
    }
    refuse(429, "RESOURCE_EXHAUSTED", message);
}

Response Functions::pasteText(const AuthUser &user, const json &body)
{
    const json &text = field(body, "textContent");
    const char *notBase64 = "textContent must be the encrypted text as Base64.";
    if (!text.is_string() || text.get_ref<const std::string &>().empty()) {
        badInput(notBase64);
    }
    if (text.get_ref<const std::string &>().size() > kMaxTextLetters) {
        badInput("textContent is too long: one paste holds at most 1000000 letters of Base64 "
                 "(0.75 MB of text).");
    }
    if (!base64Decode(text.get_ref<const std::string &>())) {
        badInput(notBase64);
    }
    double expireDate = expireDateOf(body);
    SendingDevice device = sendingDeviceOf(body);
    auto outcome = store_.addText(user.uid, text.get<std::string>(), expireDate, device);
    if (outcome.refusal != Store::Refusal::None) {
        refuseStoring(outcome);
    }
    return Response::json(200, {{"pasteId", outcome.pasteId}});
}

Response Functions::pasteFile(const AuthUser &user, const json &body,
                              const StoreContent &storeContent)
{
    const json &name = field(body, "fileName");
    if (!name.is_string()) {
        badInput("fileName must be the file's name.");
    }
    if (auto problem = fileNameProblem(name.get<std::string>()); !problem.empty()) {
        badInput(problem);
    }
    const json &type = field(body, "contentType");
    std::optional<std::string> contentType;
    if (type.is_string()) {
        const auto &t = type.get_ref<const std::string &>();
        // It comes back as a header of the download, so nothing that could break one, and it
        // has to name a media type, or the download would carry a type no program knows.
        if (!t.empty() && (t.size() > 255 ||
                           std::any_of(t.begin(), t.end(),
                                       [](char c) {
                                           return static_cast<unsigned char>(c) < 0x20 ||
                                                  static_cast<unsigned char>(c) > 0x7e;
                                       }) ||
                           !isMediaType(t))) {
            badInput("contentType must be a MIME type such as text/plain.");
        }
        if (!t.empty()) {
            contentType = t;
        }
    } else if (!type.is_null()) {
        badInput("contentType must be a MIME type or null.");
    }
    const std::optional<std::string> encryptedName = encryptedNameOf(body);
    if (storeContent) {
        double expireDate = expireDateOf(body);
        SendingDevice device = sendingDeviceOf(body);
        auto outcome =
            storeContent(name.get<std::string>(), contentType, expireDate, encryptedName, device);
        if (outcome.refusal != Store::Refusal::None) {
            refuseStoring(outcome);
        }
        return Response::json(200, {{"pasteId", outcome.pasteId}});
    }
    const json &data = field(body, "fileBase64");
    if (!data.is_string()) {
        badInput("fileBase64 must be the file's content as Base64.");
    }
    auto bytes = base64Decode(data.get_ref<const std::string &>());
    if (!bytes) {
        badInput("fileBase64 is not valid Base64.");
    }
    double expireDate = expireDateOf(body);
    SendingDevice device = sendingDeviceOf(body);
    auto outcome = store_.addFile(user.uid, name.get<std::string>(), contentType, *bytes,
                                  expireDate, encryptedName, device);
    if (outcome.refusal != Store::Refusal::None) {
        refuseStoring(outcome);
    }
    return Response::json(200, {{"pasteId", outcome.pasteId}});
}

Response Functions::deletePaste(const AuthUser &user, const json &body)
{
    std::string id = pasteIdOf(body);
    // Text or file alike: a file paste's object goes with its document either way.
    if (!store_.removePaste(user.uid, id)) {
        refuse(404, "NOT_FOUND", "You have no paste with the id " + id + ".");
    }
    return Response::json(200, {{"pasteId", id}});
}

Response Functions::deleteAllPastes(const AuthUser &user)
{
    return Response::json(200, {{"deleted", store_.removeAllPastes(user.uid)}});
}

Response Functions::pasteLimit(const AuthUser &user)
{
    Usage usage = store_.usage(user.uid);
    const Plan &plan = store_.plan();
    return Response::json(
        200, {{"pasteLimit", plan.pasteLimit},
              {"pastesLeft", std::max<std::int64_t>(0, plan.pasteLimit - usage.pastes)},
              // Known before a file is sent, so a client can say at once that one is too large.
              {"largestFile", largestFile_}});
}

Response Functions::storageLeft(const AuthUser &user)
{
    Usage usage = store_.usage(user.uid);
    const Plan &plan = store_.plan();
    // "precentLeft" is the fraction of the plan in use: it fills the settings screen's ring.
    double inUse = plan.storageBytes > 0 ? std::min(1.0, static_cast<double>(usage.bytes) /
                                                             static_cast<double>(plan.storageBytes))
                                         : 1.0;
    return Response::json(
        200, {{"storageLeft", std::max<std::int64_t>(0, plan.storageBytes - usage.bytes)},
              {"precentLeft", inUse},
              {"planStorage", plan.storageBytes},
              {"pasteLimit", plan.pasteLimit}});
}

} // namespace quillory::server
