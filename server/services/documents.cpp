/*
 * Serves one user's settings document and pastes as REST-style JSON documents. A request enters at
 * handle(), which authenticates it and decides ownership; serve() then picks a read, a patch or a
 * query, and the results from the store are rendered as documents with typed values. A refusal at
 * any depth is thrown as an HttpError through refuse(), so the helpers return only on success.
 * Writes go through writeUser(), which applies a list of changes inside the store's callback and
 * judges the outcome by the settings rules. Paste documents are only read here.
 */
#include "services/documents.h"

#include "shared/clock.h"
#include "shared/encoding.h"
#include "shared/json.h"

#include <cmath>
#include <limits>
#include <set>

namespace quillory::server {

namespace {

using json = nlohmann::json;

// One text for every 403, so a caller without a login, a wrong owner and a forbidden write all
// read the same answer.
const char *const kDenied = "Missing or insufficient permissions.";
const char *const kUnauthenticated =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
    "cookie or other valid authentication credential.";

// Being noreturn, this may end a function that returns a value, as at the bottom of serve(),
// without a return after it.
[[noreturn]] void denied()
{
    refuse(403, "PERMISSION_DENIED", kDenied);
}

[[noreturn]] void invalid(const std::string &message)
{
    refuse(400, "INVALID_ARGUMENT", message);
}

// True for an optional '-' followed by decimal digits whose value fits in 64 signed bits. Callers
// rely on this before they call std::stoll themselves or keep the text as an integerValue. Leading
// zeros pass; a '+', spaces and an empty string do not.
bool isInt64Text(const std::string &s)
{
    // Twenty characters is the length of the longest canonical value, -9223372036854775808, so
    // longer text is turned away before it is parsed.
    if (s.empty() || s.size() > 20) {
        return false;
    }
    size_t i = s[0] == '-' ? 1 : 0;
    // A lone "-" has no digits; without this test it would pass the loop below and std::stoll
    // would throw invalid_argument, which is not caught here.
    if (i == s.size()) {
        return false;
    }
    for (size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') {
            return false;
        }
    }
    // The digits are already checked, so only the range is left to fail: 9223372036854775807
    // passes and 9223372036854775808 throws out_of_range.
    try {
        (void)std::stoll(s);
    } catch (const std::out_of_range &) {
        return false;
    }
    return true;
}

// A field path as the service reads it: segments joined by '.', each a simple name (a letter or
// '_' then letters, digits and '_') or any text in back quotes, where \` and \\ escape. nullopt
// for a malformed path.
std::optional<std::vector<std::string>> parseFieldPath(const std::string &path)
{
    std::vector<std::string> segments;
    size_t i = 0;
    // Each round reads one segment and then needs either the end of the path or a '.'. For example
    // a.b gives two segments, while a.b inside back quotes gives one. An empty path, or one ending
    // in '.', starts a round with nothing to read and fails as an empty segment.
    while (true) {
        std::string segment;
        if (i < path.size() && path[i] == '`') {
            ++i;
            bool closed = false;
            while (i < path.size()) {
                char c = path[i++];
                if (c == '`') {
                    closed = true;
                    break;
                }
                // The character after a backslash is taken as it stands, so an escaped back quote
                // does not close the segment. A backslash at the very end has nothing to escape
                // and makes the path malformed.
                if (c == '\\') {
                    if (i == path.size()) {
                        return std::nullopt;
                    }
                    c = path[i++];
                }
                segment.push_back(c);
            }
            if (!closed || segment.empty()) {
                return std::nullopt;
            }
        } else {
            // A digit is accepted only once the segment has a character, so a1 is a simple name
            // and 1a must be quoted.
            auto simple = [](char c, bool first) {
                return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (!first && c >= '0' && c <= '9');
            };
            while (i < path.size() && path[i] != '.') {
                if (!simple(path[i], segment.empty())) {
                    return std::nullopt;
                }
                segment.push_back(path[i++]);
            }
            if (segment.empty()) {
                return std::nullopt;
            }
        }
        segments.push_back(std::move(segment));
        if (i == path.size()) {
            return segments;
        }
        // Only a quoted segment can get here with something other than '.', such as a letter
        // straight after the closing back quote.
        if (path[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
}

// Builds the JSON shape shared by settings and paste documents, with times given in microseconds.
// A document without fields has no "fields" key at all, rather than an empty object.
json document(const std::string &name, const json &fields, std::int64_t createUs,
              std::int64_t updateUs)
{
    json doc = {{"name", name}};
    if (!fields.empty()) {
        doc["fields"] = fields;
    }
    doc["createTime"] = rfc3339(createUs);
    doc["updateTime"] = rfc3339(updateUs);
    return doc;
}

// The rules of the settings document: the owner creates it with "storageUsed" 0 and then
// changes only "autoPaste" and "autoDeleteWhenFull"; "storageUsed" belongs to the server.
bool allowedUserWrite(const std::optional<UserDoc> &old, const json &fields)
{
    // Judges the whole document a write would leave, not just the fields the client sent. So
    // "storageUsed" has to be in it: a patch without a mask must repeat the stored number, while a
    // masked patch of "autoPaste" carries it over from the old document.
    static const std::set<std::string> allowed = {"storageUsed", "autoPaste", "autoDeleteWhenFull"};
    for (const auto &[key, value] : fields.items()) {
        if (!allowed.count(key)) {
            return false;
        }
        if (key != "storageUsed" && !(value.contains("booleanValue"))) {
            return false;
        }
    }
    auto it = fields.find("storageUsed");
    if (it == fields.end()) {
        return false;
    }
    auto written = typedNumber(*it);
    if (!written) {
        return false;
    }
    // With no old document, or no number in it, the value to match is 0. With 500 stored, a result
    // holding 500 passes, and one holding 0 or lacking the field is refused.
    double current = 0;
    if (old) {
        current = typedNumber(old->fields.value("storageUsed", json())).value_or(0);
    }
    return *written == current;
}

} // namespace

// Checks one typed value and rewrites it in place to a single stored form, descending into arrays
// and maps. On failure it returns false with the reason in why, and the value may already be
// partly rewritten, so the caller must drop it.
bool normaliseTypedValue(json &value, std::string &why, int depth)
{
    // Each array or map level adds one to depth, which bounds the recursion on input a client
    // controls.
    if (depth > 20) {
        why = "values nest too deeply";
        return false;
    }
    if (!value.is_object() || value.size() != 1) {
        why = "a value must be an object with exactly one kind, such as {\"booleanValue\":true}";
        return false;
    }
    auto entry = value.begin();
    const std::string kind = entry.key();
    json &v = entry.value();
    if (kind == "nullValue") {
        // Both JSON null and the enum name are accepted, and both end up as null.
        if (!v.is_null() && v != "NULL_VALUE") {
            why = "nullValue must be null";
            return false;
        }
        v = nullptr;
    } else if (kind == "booleanValue") {
        if (!v.is_boolean()) {
            why = "booleanValue must be true or false";
            return false;
        }
    } else if (kind == "integerValue") {
        // A JSON integer becomes decimal text, so 5 is kept as "5". Text that already qualifies is
        // kept exactly as sent.
        if (v.is_number_integer()) {
            v = std::to_string(v.get<std::int64_t>());
        } else if (!v.is_string() || !isInt64Text(v.get<std::string>())) {
            why = "integerValue must be a 64-bit integer";
            return false;
        }
    } else if (kind == "doubleValue") {
        // Whole numbers are turned into floating point, so 3 is stored as 3.0 and the value keeps
        // its double type when read back.
        if (v.is_number()) {
            v = v.get<double>();
        } else if (v == "NaN" || v == "Infinity" || v == "-Infinity") {
            // Kept as the service writes them.
        } else {
            why = "doubleValue must be a number";
            return false;
        }
    } else if (kind == "timestampValue") {
        if (!v.is_string() || !isRfc3339(v.get<std::string>())) {
            why = "timestampValue must be an RFC 3339 time";
            return false;
        }
    } else if (kind == "stringValue" || kind == "referenceValue") {
        if (!v.is_string()) {
            why = kind + " must be a string";
            return false;
        }
    } else if (kind == "bytesValue") {
        // The decoding is only a check: its result is discarded and the Base64 text itself stays
        // in the value.
        if (!v.is_string() || !base64Decode(v.get<std::string>())) {
            why = "bytesValue must be Base64";
            return false;
        }
    } else if (kind == "geoPointValue") {
        if (!v.is_object() || !v.value("latitude", json()).is_number() ||
            !v.value("longitude", json()).is_number()) {
            why = "geoPointValue needs latitude and longitude";
            return false;
        }
    } else if (kind == "arrayValue") {
        if (!v.is_object()) {
            why = "arrayValue must be an object";
            return false;
        }
        // An arrayValue without "values" is valid and left as it is; the same goes for a mapValue
        // without "fields".
        if (v.contains("values")) {
            if (!v["values"].is_array()) {
                why = "arrayValue.values must be a list";
                return false;
            }
            for (auto &item : v["values"]) {
                if (!normaliseTypedValue(item, why, depth + 1)) {
                    return false;
                }
            }
        }
    } else if (kind == "mapValue") {
        if (!v.is_object()) {
            why = "mapValue must be an object";
            return false;
        }
        if (v.contains("fields")) {
            if (!v["fields"].is_object()) {
                why = "mapValue.fields must be an object";
                return false;
            }
            // The binding refers to the element inside the object, so the recursive call
            // normalises the map's own entries and not copies.
            for (auto &[name, item] : v["fields"].items()) {
                if (!normaliseTypedValue(item, why, depth + 1)) {
                    return false;
                }
            }
        }
    } else {
        why = "unknown value kind " + kind;
        return false;
    }
    return true;
}

Documents::Documents(const Config &config, Accounts &accounts, Store &store)
    : config_(config)
    , accounts_(accounts)
    , store_(store)
{}

std::string Documents::documentsRoot() const
{
    return "projects/" + config_.projectId + "/databases/(default)/documents";
}

// An Invalid status ends in 401. Any other status that is not Ok goes on with owner false, and
// serve() then refuses it.
Response Documents::handle(const Request &request, const std::vector<std::string> &segments,
                           const std::string &action)
{
    AuthUser user;
    AuthStatus status = accounts_.authenticate(request, false, user);
    if (status == AuthStatus::Invalid) {
        refuse(401, "UNAUTHENTICATED", kUnauthenticated);
    }
    // Ownership is checked before existence, so another user's ids reveal nothing.
    bool owner = status == AuthStatus::Ok && segments.size() >= 2 && segments[0] == "users" &&
                 segments[1] == user.uid;
    // The exception is caught by reference and passed on with a bare throw, so the uid set here
    // travels in the same object to whoever turns it into the answer.
    try {
        Response r = serve(request, segments, action, user.uid, owner);
        r.logUid = user.uid;
        return r;
    } catch (HttpError &e) {
        e.response.logUid = user.uid; // the request log names whom a refusal was for
        throw;
    }
}

// Routes by the number of segments: two for users/{uid}, four for users/{uid}/pastes/{id}.
// Everything that matches no route, or is not the caller's own, falls through to denied(). The uid
// passed on comes from the login, and owner guarantees that it equals the one in the path.
Response Documents::serve(const Request &request, const std::vector<std::string> &segments,
                          const std::string &action, const std::string &uid, bool owner)
{
    if (!action.empty()) {
        // The checks run from general to specific: an unknown action gives 404, a wrong method
        // 405, and only then a wrong path or owner 403.
        if (action != "runQuery") {
            refuse(404, "NOT_FOUND", "Unknown method :" + action);
        }
        if (request.method != "POST") {
            refuse(405, "INVALID_ARGUMENT", ":runQuery takes POST");
        }
        if (segments.size() != 2 || !owner) {
            denied();
        }
        return runQuery(request, uid);
    }
    if (segments.size() == 2 && owner) {
        if (request.isGet()) {
            return getUser(uid);
        }
        if (request.method == "PATCH") {
            return patchUser(request, uid);
        }
        denied();
    }
    if (segments.size() == 4 && owner && segments[2] == "pastes") {
        if (!request.isGet()) {
            denied(); // pastes change only through the functions
        }
        return getPaste(uid, segments[3]);
    }
    denied();
}

Response Documents::getUser(const std::string &uid)
{
    std::string name = documentsRoot() + "/users/" + uid;
    auto doc = store_.userDoc(uid);
    if (!doc) {
        refuse(404, "NOT_FOUND", "Document \"" + name + "\" not found.");
    }
    return Response::json(200, userDocument(uid, *doc));
}

// Turns the query string and body into a single UserWrite. Without a mask the body replaces the
// whole document; with one, only the named fields change. Nothing is written until every parameter
// and value has passed.
Response Documents::patchUser(const Request &request, const std::string &uid)
{
    auto query = parseQuery(request.query);
    if (!query) {
        invalid("Invalid URL encoding in the query string.");
    }
    std::vector<std::string> mask;
    bool hasMask = false;
    std::optional<bool> mustExist;
    // The mask parameter may be repeated, and each occurrence adds one path. If the exists
    // condition is repeated, the last one counts. Parameters not named here are ignored.
    for (const auto &[key, value] : *query) {
        if (key == "updateMask.fieldPaths") {
            hasMask = true;
            mask.push_back(value);
        } else if (key == "currentDocument.exists") {
            if (value != "true" && value != "false") {
                invalid("currentDocument.exists must be true or false.");
            }
            mustExist = value == "true";
        } else if (key == "currentDocument.updateTime") {
            // Refused rather than ignored, since ignoring it would carry out a write the client
            // made conditional.
            invalid("currentDocument.updateTime is not supported by this server.");
        }
    }
    auto body = parseJson(request.body);
    if (!body || !body->is_object()) {
        invalid("Invalid JSON payload received: the body must be a document object.");
    }
    json fields = json::object();
    if (body->contains("fields")) {
        fields = (*body)["fields"];
        if (!fields.is_object()) {
            invalid("Invalid value at 'document.fields': must be an object.");
        }
    }
    // Values are normalised in place, so fields holds the stored forms by the time it is moved
    // into the write.
    for (auto &[key, value] : fields.items()) {
        std::string why;
        if (key.empty() || !normaliseTypedValue(value, why)) {
            invalid("Invalid value at 'document.fields[\"" + key + "\"]': " + why);
        }
    }
    UserWrite write;
    write.fields = std::move(fields);
    write.hasMask = hasMask;
    write.mask = std::move(mask);
    write.mustExist = mustExist;
    UserDoc written = writeUser(uid, {std::move(write)});
    return Response::json(200, userDocument(uid, written));
}

// Applies the writes as one change: either the final document is returned to the store or a
// refusal is thrown from the callback. Masks are parsed before the store is called, so a malformed
// path gives 400 without reaching it.
UserDoc Documents::writeUser(const std::string &uid, const std::vector<UserWrite> &writes)
{
    std::string name = documentsRoot() + "/users/" + uid;
    // The settings document holds top-level fields only: a path into a map names nothing a
    // client may write, and the rules refuse it below.
    std::vector<std::vector<std::string>> maskFields;
    // Runs parallel to writes, as maskFields does: entry i says whether write i has a path of more
    // than one segment. Such a path is well formed, so it is answered with 403 in the callback and
    // not with 400 here.
    std::vector<bool> nestedMask;
    for (const auto &write : writes) {
        maskFields.emplace_back();
        nestedMask.push_back(false);
        for (const auto &path : write.mask) {
            auto segments = parseFieldPath(path);
            if (!segments) {
                invalid("Invalid field path in updateMask.fieldPaths: " + path);
            }
            nestedMask.back() = nestedMask.back() || segments->size() > 1;
            // Parsing has removed any back quotes, so a quoted autoPaste matches the plain key in
            // the fields.
            maskFields.back().push_back(segments->front());
        }
    }

    return store_.writeUserDoc(uid, [&](const std::optional<UserDoc> &old) {
        // The writes apply in turn; the rules judge what they leave against what was there.
        std::optional<json> current;
        if (old) {
            current = old->fields;
        }
        for (size_t i = 0; i < writes.size(); ++i) {
            const UserWrite &write = writes[i];
            // Existence is judged against current, which includes the earlier writes of the list.
            // If the first write creates the document, a second one that requires it to exist
            // passes.
            if (write.mustExist && *write.mustExist && !current) {
                refuse(404, "NOT_FOUND", "No document to update: " + name);
            }
            if (write.mustExist && !*write.mustExist && current) {
                refuse(409, "ALREADY_EXISTS", "Document already exists: " + name);
            }
            json next = write.fields;
            if (write.hasMask) {
                // A masked write starts from the document as it stands, so fields outside the mask
                // survive and body fields the mask does not name are ignored. For example, a body
                // with "autoPaste" and "storageUsed" under a mask of "autoPaste" alone leaves the
                // stored number untouched.
                next = current ? *current : json::object();
                if (nestedMask[i]) {
                    denied();
                }
                for (const auto &path : maskFields[i]) {
                    // The contains() test must come first: operator[] on a const json must not be
                    // used with a missing key.
                    if (write.fields.contains(path)) {
                        next[path] = write.fields[path];
                    } else {
                        next.erase(path); // a masked field missing from the body is deleted
                    }
                }
            }
            current = std::move(next);
        }
        // The rules see only the end result, so a write in the middle may leave a state they would
        // refuse if a later one repairs it. current is still empty when there was no document and
        // the list held no writes.
        if (!current || !allowedUserWrite(old, *current)) {
            denied();
        }
        return *current;
    });
}

json Documents::userDocument(const std::string &uid, const UserDoc &doc) const
{
    return document(documentsRoot() + "/users/" + uid, doc.fields, doc.createMicros,
                    doc.updateMicros);
}

// Renders a paste with the same typed values a client would send: integers as decimal text and
// expireDate as a double. The double braces matter, because a list of one key and value pair
// becomes a JSON object, while single braces would make an array.
json Documents::pasteDocument(const std::string &uid, const PasteRecord &p) const
{
    json fields = {{"textContent", {{"stringValue", p.textContent}}},
                   {"type", {{"stringValue", p.type}}},
                   {"expireDate", {{"doubleValue", p.expireDate}}},
                   {"postDate", {{"integerValue", std::to_string(p.postDate)}}},
                   {"storageUsed", {{"integerValue", std::to_string(p.storageUsed)}}}};
    // The optional fields are left out when unset, not written as null, so a reader must expect
    // them to be missing.
    if (p.encryptedName) {
        fields["encryptedName"] = {{"stringValue", *p.encryptedName}};
    }
    if (p.deviceId) {
        fields["deviceId"] = {{"stringValue", *p.deviceId}};
    }
    if (p.deviceName) {
        fields["deviceName"] = {{"stringValue", *p.deviceName}};
    }
    // Both times come from createMicros, so a paste's updateTime equals its createTime.
    return document(documentsRoot() + "/users/" + uid + "/pastes/" + p.id, fields, p.createMicros,
                    p.createMicros);
}

Response Documents::getPaste(const std::string &uid, const std::string &pasteId)
{
    auto paste = store_.paste(uid, pasteId);
    if (!paste) {
        refuse(404, "NOT_FOUND",
               "Document \"" + documentsRoot() + "/users/" + uid + "/pastes/" + pasteId +
                   "\" not found.");
    }
    return Response::json(200, pasteDocument(uid, *paste));
}

// Wraps each document from queryPastes() in an entry of the answer list. One readTime, taken
// before the store is read, is shared by all entries.
Response Documents::runQuery(const Request &request, const std::string &uid)
{
    auto body = parseJson(request.body);
    if (!body || !body->is_object()) {
        invalid("Invalid JSON payload received: the body must be an object.");
    }
    auto it = body->find("structuredQuery");
    if (it == body->end() || !it->is_object()) {
        invalid("structuredQuery is required.");
    }
    std::string readTime = rfc3339(nowMicros());
    json answer = json::array();
    for (auto &doc : queryPastes(uid, *it)) {
        answer.push_back({{"document", std::move(doc)}, {"readTime", readTime}});
    }
    // A query without results still answers with one entry that holds only readTime, so the list
    // is not empty and a client must look for "document" before using it.
    if (answer.empty()) {
        answer.push_back({{"readTime", readTime}});
    }
    return Response::json(200, answer);
}

// Translates the supported part of a structured query into one call of the store, which gets the
// order, limit and offset. Whatever cannot be honoured is refused with 400.
std::vector<json> Documents::queryPastes(const std::string &uid, const json &q)
{
    if (!q.is_object()) {
        invalid("structuredQuery must be an object.");
    }
    static const std::set<std::string> supported = {"from", "orderBy", "limit", "offset"};
    // An ignored key would change the meaning of the result: dropping "where", for instance, would
    // return pastes the client meant to filter out.
    for (const auto &[key, value] : q.items()) {
        if (!supported.count(key)) {
            invalid("structuredQuery." + key +
                    " is not supported by this server (from, orderBy, limit and offset are).");
        }
    }
    // value() returns a temporary here, and binding it to a const reference keeps it alive to the
    // end of the function.
    const json &from = q.value("from", json());
    if (!from.is_array() || from.size() != 1 || !from[0].is_object() ||
        from[0].value("collectionId", json()) != "pastes" ||
        from[0].value("allDescendants", json(false)) != json(false)) {
        invalid("structuredQuery.from must name the one collection \"pastes\".");
    }

    // These defaults also hold for an empty orderBy list: by name, ascending.
    PasteOrder order = PasteOrder::Name;
    bool descending = false;
    if (q.contains("orderBy")) {
        const json &orderBy = q["orderBy"];
        if (!orderBy.is_array() || orderBy.size() > 2) {
            invalid("structuredQuery.orderBy must be a list of at most two orders.");
        }
        for (size_t i = 0; i < orderBy.size(); ++i) {
            const json &o = orderBy[i];
            // If the field path is missing or not text, field stays empty and matches no supported
            // name, so the order is refused below.
            std::string field, direction = "ASCENDING";
            if (o.is_object() && o.contains("field") && o["field"].is_object() &&
                o["field"].value("fieldPath", json()).is_string()) {
                field = o["field"]["fieldPath"].get<std::string>();
            }
            if (o.is_object() && o.contains("direction")) {
                // A direction that is not text becomes an empty string, which the next check
                // refuses. DIRECTION_UNSPECIFIED passes and counts as ascending.
                direction = o["direction"].is_string() ? o["direction"].get<std::string>() : "";
            }
            if (direction != "ASCENDING" && direction != "DESCENDING" &&
                direction != "DIRECTION_UNSPECIFIED") {
                invalid("orderBy direction must be ASCENDING or DESCENDING.");
            }
            bool desc = direction == "DESCENDING";
            if (i == 0) {
                if (field == "postDate") {
                    order = PasteOrder::PostDate;
                } else if (field == "expireDate") {
                    order = PasteOrder::ExpireDate;
                } else if (field == "__name__") {
                    order = PasteOrder::Name;
                } else {
                    invalid("orderBy field " + field +
                            " is not supported (postDate, expireDate, __name__ are).");
                }
                descending = desc;
            } else if (field != "__name__" || desc != descending) {
                // Names break ties in the direction of the first order, as the service does.
                invalid("a second orderBy may only be __name__ in the same direction.");
            }
        }
    }
    // Reads a count given as a number, as decimal text or wrapped in an object, so 10, "10" and
    // {"value":10} all give 10. An absent key gives the fallback; a wrapper without "value"
    // becomes null and is refused. The accepted range is 0 to 2147483647.
    auto count = [&](const char *key, std::int64_t fallback) -> std::int64_t {
        if (!q.contains(key)) {
            return fallback;
        }
        // This is a copy, so unwrapping and converting it leaves the query itself unchanged.
        json v = q[key];
        if (v.is_object()) {
            v = v.value("value", json());
        }
        if (v.is_string() && isInt64Text(v.get<std::string>())) {
            v = std::stoll(v.get<std::string>());
        }
        // The type test comes first so that get() is reached only with an integer; on text or null
        // it would throw a json exception instead of giving a 400.
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
            v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            invalid(std::string("structuredQuery.") + key + " must be a whole number >= 0.");
        }
        return v.get<std::int64_t>();
    };
    std::int64_t limit = count("limit", std::numeric_limits<std::int32_t>::max());
    std::int64_t offset = count("offset", 0);

    std::vector<json> answer;
    for (const auto &paste : store_.pastes(uid, order, descending, limit, offset)) {
        answer.push_back(pasteDocument(uid, paste));
    }
    return answer;
}

} // namespace quillory::server
