/*
 * Keeps users' pastes and settings documents as database rows and the content of file pastes as
 * objects, and keeps the two in step. New pastes go through add, which applies the plan, makes
 * room if the user allows it and calls back for the insert, all in one write transaction. Changes
 * to paste rows end in syncStorageUsed, so the settings document shows the real total. Object
 * files are deleted after the commit, and listeners are told last. At start, checkBelongTogether
 * must pass before recover runs, because recover deletes whatever one side holds without the
 * other.
 */
#include "storage/store.h"

#include "shared/clock.h"
#include "shared/errors.h"
#include "shared/ids.h"
#include "shared/log.h"

#include <algorithm>
#include <set>

namespace quillory::server {

namespace {

// The order is a contract with readPaste, which reads these columns by position. A column put in
// the middle shifts each index after it, so add new ones at the end or renumber readPaste as well.
const char *const kPasteColumns =
    "id, type, text_content, expire_date, post_date, storage_used, object_path, content_type, "
    "create_us, encrypted_name, device_id, device_name";

// Needs a statement that has selected kPasteColumns and already stepped onto a row. Columns that
// may be NULL are tested first, so a missing value stays nullopt and remains distinct from an
// empty string.
PasteRecord readPaste(const Statement &s)
{
    PasteRecord p;
    p.id = s.text(0);
    p.type = s.text(1);
    p.textContent = s.text(2);
    p.expireDate = s.real(3);
    p.postDate = s.integer(4);
    p.storageUsed = s.integer(5);
    if (!s.isNull(6)) {
        p.objectPath = s.text(6);
    }
    if (!s.isNull(7)) {
        p.contentType = s.text(7);
    }
    p.createMicros = s.integer(8);
    if (!s.isNull(9)) {
        p.encryptedName = s.text(9);
    }
    if (!s.isNull(10)) {
        p.deviceId = s.text(10);
    }
    if (!s.isNull(11)) {
        p.deviceName = s.text(11);
    }
    return p;
}

// Objects of pastes whose rows are already gone: a failure here only leaves an orphan that the
// next start removes, so it is logged rather than turned into a failed request.
void removeObjectFiles(ObjectStore &objects, const std::vector<std::string> &paths)
{
    for (const auto &path : paths) {
        // The try sits inside the loop so that one object that cannot be removed does not keep the
        // later ones from being tried.
        try {
            objects.remove(path);
        } catch (const std::exception &e) {
            Log::error(std::string("object left for the next start's clean-up: ") + e.what());
        }
    }
}

// Inside a write transaction, before anything keyed by the account is written: the account may
// have been deleted since the request's token was checked, and a deletion must leave nothing.
void requireAccount(Connection &c, const std::string &uid)
{
    auto s = c.prepare("SELECT 1 FROM accounts WHERE uid = ?");
    s.bind(uid);
    // Throwing, rather than returning a flag, takes the caller straight out of its write callback
    // before it has written anything.
    if (!s.step()) {
        throw AccountGone("account " + uid + " was deleted");
    }
}

// The number travels as a string, the form Firestore's JSON uses for 64-bit integers and the one
// typedNumber looks for: 1500 becomes {"integerValue": "1500"}.
nlohmann::json integerValue(std::int64_t n)
{
    return {{"integerValue", std::to_string(n)}};
}

} // namespace

// Tries integerValue first, then doubleValue. {"integerValue": "42"} gives 42.0, while an unquoted
// {"integerValue": 42} fails the string test and, with no doubleValue beside it, ends as nullopt.
// The null that syncStorageUsed passes for an absent field also gives nullopt.
std::optional<double> typedNumber(const nlohmann::json &value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    if (auto it = value.find("integerValue"); it != value.end() && it->is_string()) {
        try {
            // stoll throws both for text that is not a number and for one beyond 64 bits; either
            // way the result is nullopt instead of an exception.
            return static_cast<double>(std::stoll(it->get<std::string>()));
        } catch (const std::exception &) {
            return std::nullopt; // validated on the way in; a stored bad value is no number
        }
    }
    if (auto it = value.find("doubleValue"); it != value.end() && it->is_number()) {
        return it->get<double>();
    }
    return std::nullopt;
}

// The database and object store are held by reference and must outlive the Store; the plan is
// copied, so later changes to the caller's Plan have no effect here.
Store::Store(Database &db, ObjectStore &objects, Plan plan)
    : db_(db)
    , objects_(objects)
    , plan_(plan)
{}

// Reads through the caller's connection, so inside a write transaction it sees that transaction's
// own uncommitted changes; writeUserDoc relies on this for its result. Stored text that is not
// valid JSON makes parse throw, which in a write abandons the whole change.
std::optional<UserDoc> Store::loadUserDoc(Connection &c, const std::string &uid)
{
    auto s = c.prepare("SELECT fields, create_us, update_us FROM user_docs WHERE uid = ?");
    s.bind(uid);
    if (!s.step()) {
        return std::nullopt;
    }
    UserDoc doc;
    doc.fields = nlohmann::json::parse(s.text(0));
    doc.createMicros = s.integer(1);
    doc.updateMicros = s.integer(2);
    return doc;
}

// Recomputes the total from the paste rows instead of adding or subtracting a difference, so it
// cannot drift. Call it after the rows have changed and in the same transaction, otherwise the
// document would show a total that does not match the pastes.
void Store::syncStorageUsed(Connection &c, const std::string &uid, std::int64_t nowUs)
{
    auto doc = loadUserDoc(c, uid);
    if (!doc) {
        return; // created later by the client, with storageUsed checked then
    }
    std::int64_t bytes = 0;
    {
        // SUM over no rows is NULL in SQL; COALESCE makes the total 0 for a user without pastes.
        auto s = c.prepare("SELECT COALESCE(SUM(storage_used), 0) FROM pastes WHERE uid = ?");
        s.bind(uid);
        s.step();
        bytes = s.integer(0);
    }
    auto current = typedNumber(doc->fields.value("storageUsed", nlohmann::json()));
    // An unchanged total is not written, so update_us stays as it was. A missing or non-numeric
    // field gives no current value and is therefore always written.
    if (current && *current == static_cast<double>(bytes)) {
        return;
    }
    doc->fields["storageUsed"] = integerValue(bytes);
    c.prepare("UPDATE user_docs SET fields = ?, update_us = ? WHERE uid = ?")
        .bind(doc->fields.dump(), nowUs, uid)
        .run();
}

// Runs insert with a fresh id and post date once the paste fits. The usage check, evictions,
// insert and new total share one transaction, so a throwing insert also brings back the evicted
// rows, and their objects have not been touched by then. A refusal is returned in the outcome; a
// deleted account throws.
Store::AddOutcome
Store::add(const std::string &uid, std::int64_t size,
           const std::function<void(Connection &, const std::string &, std::int64_t)> &insert)
{
    AddOutcome out;
    out.size = size;
    // Content larger than the whole plan would not fit even after evicting everything, so it is
    // refused without taking the write lock. The limit is inclusive: with 100,000,000 bytes
    // allowed, a paste of exactly that size goes on. The outcome's before stays at zero here,
    // since usage was not read.
    if (size > plan_.storageBytes) {
        out.refusal = Refusal::LargerThanPlan;
        return out;
    }
    out = db_.write([&](Connection &c) {
        requireAccount(c, uid);
        AddOutcome o;
        o.size = size;
        // Guards the order of pastes against a clock that stands still or is set back: if the
        // newest paste has 5000 and the clock says 4990, the new one gets 5001. With no pastes it
        // is 0 and the clock decides.
        std::int64_t lastPost = 0;
        {
            auto s = c.prepare("SELECT COUNT(*), COALESCE(SUM(storage_used), 0), "
                               "COALESCE(MAX(post_date), 0) FROM pastes WHERE uid = ?");
            s.bind(uid);
            s.step();
            o.before = {s.integer(0), s.integer(1)};
            lastPost = s.integer(2);
        }
        // A working copy that the eviction loop lowers and fits reads by reference; o.before keeps
        // the real usage for the refusal. With a limit of 20, a user with 19 pastes still fits one
        // more, and one with 20 does not.
        Usage usage = o.before;
        auto fits = [&] {
            return usage.pastes + 1 <= plan_.pasteLimit && usage.bytes + size <= plan_.storageBytes;
        };
        if (!fits()) {
            auto doc = loadUserDoc(c, uid);
            // A missing document, field or booleanValue counts as false, so pastes are evicted
            // only when the user's settings explicitly say so.
            bool autoDelete =
                doc && doc->fields.value("autoDeleteWhenFull", nlohmann::json::object())
                           .value("booleanValue", false);
            if (autoDelete) {
                struct Victim
                {
                    std::string id;
                    std::int64_t size;
                    std::optional<std::string> objectPath;
                };
                // Victims are first collected and deleted later, so nothing is lost if room cannot
                // be made, and the SELECT is not walking rows while they are being deleted.
                std::vector<Victim> victims;
                {
                    auto s = c.prepare("SELECT id, storage_used, object_path FROM pastes "
                                       "WHERE uid = ? ORDER BY post_date ASC, id ASC");
                    s.bind(uid);
                    // fits is asked before step, so the walk from the oldest paste stops as soon
                    // as there is room. Example: limits 20 pastes and 100 MB, 20 pastes using 95
                    // MB, 10 MB to add. Evicting 2 MB leaves 19 pastes but needs 103 MB; evicting
                    // the next, 4 MB, leaves 89 MB, and 99 MB fits.
                    while (!fits() && s.step()) {
                        victims.push_back(
                            {s.text(0), s.integer(1),
                             s.isNull(2) ? std::nullopt : std::optional<std::string>(s.text(2))});
                        usage.pastes -= 1;
                        usage.bytes -= victims.back().size;
                    }
                }
                if (fits()) {
                    for (const auto &v : victims) {
                        c.prepare("DELETE FROM pastes WHERE uid = ? AND id = ?")
                            .bind(uid, v.id)
                            .run();
                        if (v.objectPath) {
                            o.evicted.push_back(*v.objectPath);
                        }
                    }
                }
            }
            if (!fits()) {
                // Judged by the usage before any planned eviction. When both limits are passed,
                // the paste limit is the one reported.
                o.refusal =
                    o.before.pastes + 1 > plan_.pasteLimit ? Refusal::PasteLimit : Refusal::Storage;
                o.evicted.clear();
                return o; // nothing was deleted above unless the new paste fits
            }
        }
        o.pasteId = randomId(20);
        // Strictly increasing per user, so "newest first" never ties.
        std::int64_t postDate = std::max(nowMillis(), lastPost + 1);
        // The insert must come before syncStorageUsed, whose sum has to include the new row.
        insert(c, o.pasteId, postDate);
        syncStorageUsed(c, uid, nowMicros());
        return o;
    });
    // Outside the transaction: had the files gone first and the commit failed, the restored rows
    // would name objects that no longer exist. After a refusal the list is empty.
    removeObjectFiles(objects_, out.evicted);
    if (out.refusal == Refusal::None) {
        announce(uid);
    }
    return out;
}

Store::AddOutcome Store::addText(const std::string &uid, const std::string &text, double expireDate,
                                 const SendingDevice &device)
{
    // Counts bytes, not characters: an "é" in UTF-8 uses 2 bytes of the plan.
    auto size = static_cast<std::int64_t>(text.size());
    return add(uid, size, [&](Connection &c, const std::string &id, std::int64_t postDate) {
        // object_path is NULL for text, which is how the removal and recovery queries pass over
        // these rows.
        c.prepare("INSERT INTO pastes (uid, id, type, text_content, expire_date, post_date, "
                  "storage_used, object_path, content_type, create_us, device_id, device_name) "
                  "VALUES (?, ?, 'text', ?, ?, ?, ?, NULL, NULL, ?, ?, ?)")
            .bind(uid, id, text, expireDate, postDate, size, nowMicros(), device.id, device.name)
            .run();
    });
}

Store::AddOutcome Store::addFile(const std::string &uid, const std::string &fileName,
                                 const std::optional<std::string> &contentType,
                                 std::string_view bytes, double expireDate,
                                 const std::optional<std::string> &encryptedName,
                                 const SendingDevice &device)
{
    // The lambda copies the view, not the bytes behind it, so the caller's buffer must stay valid
    // until this call returns.
    return addFile(
        uid, fileName, contentType, bytes.size(),
        [bytes](const ObjectStore::Sink &sink) { sink(bytes); }, expireDate, encryptedName, device);
}

Store::AddOutcome Store::addFile(const std::string &uid, const std::string &fileName,
                                 const std::optional<std::string> &contentType,
                                 std::uint64_t byteCount, const ObjectStore::Producer &produce,
                                 double expireDate, const std::optional<std::string> &encryptedName,
                                 const SendingDevice &device)
{
    auto size = static_cast<std::int64_t>(byteCount);
    // The same test as in add, made earlier so that content which must be refused is not first
    // written to a temporary object.
    if (size > plan_.storageBytes) {
        AddOutcome out;
        out.size = size;
        out.refusal = Refusal::LargerThanPlan;
        return out;
    }
    // Written and fsynced before the transaction, so the write lock is held only for the rename.
    return addFile(uid, fileName, contentType, objects_.writeTemp(byteCount, produce), expireDate,
                   encryptedName, device);
}

// The overloads for bytes and for a producer both end here. A refusal returns without running the
// insert callback, so the object is not moved into place.
Store::AddOutcome Store::addFile(const std::string &uid, const std::string &fileName,
                                 const std::optional<std::string> &contentType,
                                 std::unique_ptr<ObjectStore::Pending> pending, double expireDate,
                                 const std::optional<std::string> &encryptedName,
                                 const SendingDevice &device)
{
    auto size = static_cast<std::int64_t>(pending->size());
    std::string placed;
    try {
        return add(uid, size, [&](Connection &c, const std::string &id, std::int64_t postDate) {
            std::string objectPath = "users/" + uid + "/pastes/" + id + "/" + fileName;
            // For a file, text_content and object_path both receive the path, such as
            // users/u1/pastes/abc/report.pdf; hence objectPath is bound twice. The row goes in
            // before the object is moved, so a failing INSERT leaves nothing in place to take
            // back.
            c.prepare("INSERT INTO pastes (uid, id, type, text_content, expire_date, post_date, "
                      "storage_used, object_path, content_type, create_us, encrypted_name, "
                      "device_id, device_name) "
                      "VALUES (?, ?, 'file', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                .bind(uid, id, objectPath, expireDate, postDate, size, objectPath, contentType,
                      nowMicros(), encryptedName, device.id, device.name)
                .run();
            // The object is in place before the row commits; a crash in between leaves an object
            // that no row names, which the next start removes.
            objects_.commit(*pending, objectPath);
            // Set only once commit has returned, which lets the catch block tell a moved object
            // from one that was not.
            placed = objectPath;
        });
    } catch (...) {
        // The transaction rolled back: take back an object that was already moved into place.
        if (!placed.empty()) {
            removeObjectFiles(objects_, {placed});
        }
        throw;
    }
}

bool Store::removePaste(const std::string &uid, const std::string &pasteId)
{
    std::optional<std::string> objectPath;
    bool found = db_.writeDeletion([&](Connection &c) {
        // The variable lives outside the callback, so it is cleared on entry and holds only what
        // this run finds.
        objectPath.reset();
        {
            auto s = c.prepare("SELECT object_path FROM pastes WHERE uid = ? AND id = ?");
            s.bind(uid, pasteId);
            if (!s.step()) {
                return false;
            }
            if (!s.isNull(0)) {
                objectPath = s.text(0);
            }
        }
        c.prepare("DELETE FROM pastes WHERE uid = ? AND id = ?").bind(uid, pasteId).run();
        syncStorageUsed(c, uid, nowMicros());
        return true;
    });
    // After the commit: a crash before this line leaves an object without a row (removed at
    // the next start), never a row without its object.
    if (objectPath) {
        removeObjectFiles(objects_, {*objectPath});
    }
    if (found) {
        announce(uid);
    }
    db_.keepRoom();
    return found;
}

std::vector<std::string> Store::removePastesIn(Connection &c, const std::string &uid,
                                               std::int64_t *count)
{
    // The paths are gathered before the DELETE because the rows are what records them. The caller
    // must hold them until its commit: a rollback restores the rows, which then need their
    // objects.
    std::vector<std::string> objectPaths;
    {
        auto s =
            c.prepare("SELECT object_path FROM pastes WHERE uid = ? AND object_path IS NOT NULL");
        s.bind(uid);
        while (s.step()) {
            objectPaths.push_back(s.text(0));
        }
    }
    c.prepare("DELETE FROM pastes WHERE uid = ?").bind(uid).run();
    // Taken right after the DELETE, because syncStorageUsed may run an UPDATE with a change count
    // of its own.
    if (count) {
        *count = c.changes();
    }
    syncStorageUsed(c, uid, nowMicros());
    return objectPaths;
}

void Store::removeObjects(const std::vector<std::string> &objectPaths)
{
    removeObjectFiles(objects_, objectPaths);
}

// The settings document stays, with its total brought to 0. Listeners are told even when there was
// nothing to delete.
std::int64_t Store::removeAllPastes(const std::string &uid)
{
    std::int64_t count = 0;
    auto objectPaths =
        db_.writeDeletion([&](Connection &c) { return removePastesIn(c, uid, &count); });
    removeObjects(objectPaths);
    announce(uid);
    db_.keepRoom();
    return count;
}

void Store::removeUser(const std::string &uid, const std::function<void(Connection &)> &alsoDo)
{
    // One transaction: a write of this user that runs at the same time either committed before
    // (and its rows and objects are found here) or comes after and finds no account.
    auto objectPaths = db_.writeDeletion([&](Connection &c) {
        auto paths = removePastesIn(c, uid, nullptr);
        c.prepare("DELETE FROM user_docs WHERE uid = ?").bind(uid).run();
        // If alsoDo throws, the transaction is abandoned with the pastes and document still there,
        // and no object has been removed yet.
        alsoDo(c);
        return paths;
    });
    removeObjects(objectPaths);
    announce(uid);
    db_.keepRoom();
}

Usage Store::usage(const std::string &uid)
{
    return db_.read([&](Connection &c) {
        auto s =
            c.prepare("SELECT COUNT(*), COALESCE(SUM(storage_used), 0) FROM pastes WHERE uid = ?");
        s.bind(uid);
        s.step();
        return Usage{s.integer(0), s.integer(1)};
    });
}

std::optional<PasteRecord> Store::paste(const std::string &uid, const std::string &pasteId)
{
    return db_.read([&](Connection &c) -> std::optional<PasteRecord> {
        // Matching uid as well as id means that another user's paste id gives nullopt, just like
        // an unknown one.
        auto s = c.prepare(std::string("SELECT ") + kPasteColumns +
                           " FROM pastes WHERE uid = ? AND id = ?");
        s.bind(uid, pasteId);
        if (!s.step()) {
            return std::nullopt;
        }
        return readPaste(s);
    });
}

std::optional<PasteRecord> Store::pasteByObject(const std::string &uid,
                                                const std::string &objectPath)
{
    return db_.read([&](Connection &c) -> std::optional<PasteRecord> {
        auto s = c.prepare(std::string("SELECT ") + kPasteColumns +
                           " FROM pastes WHERE uid = ? AND object_path = ?");
        s.bind(uid, objectPath);
        if (!s.step()) {
            return std::nullopt;
        }
        return readPaste(s);
    });
}

// The id as second sort key settles equal dates, so consecutive pages neither repeat nor skip a
// paste while the data stays unchanged.
std::vector<PasteRecord> Store::pastes(const std::string &uid, PasteOrder order, bool descending,
                                       std::int64_t limit, std::int64_t offset)
{
    // The ORDER BY text comes from this fixed table, never from the request.
    static const char *const orders[3][2] = {
        {"post_date ASC, id ASC", "post_date DESC, id DESC"},
        {"expire_date ASC, id ASC", "expire_date DESC, id DESC"},
        {"id ASC", "id DESC"}};
    // The enum's value picks the row of the table, so PasteOrder and orders must keep the same
    // sequence: ExpireDate is 1, and descending gives orders[1][1], "expire_date DESC, id DESC".
    // Name sorts by id.
    std::string sql = std::string("SELECT ") + kPasteColumns +
                      " FROM pastes WHERE uid = ? ORDER BY " +
                      orders[static_cast<int>(order)][descending ? 1 : 0] + " LIMIT ? OFFSET ?";
    return db_.read([&](Connection &c) {
        std::vector<PasteRecord> out;
        auto s = c.prepare(sql);
        s.bind(uid, limit, offset);
        while (s.step()) {
            out.push_back(readPaste(s));
        }
        return out;
    });
}

std::vector<std::string> Store::newestPasteIds(const std::string &uid, std::int64_t limit)
{
    return db_.read([&](Connection &c) {
        std::vector<std::string> out;
        // The sort must stay equal to the descending PostDate entry in pastes, or the ids would no
        // longer line up with the pastes listed there.
        auto s = c.prepare(
            "SELECT id FROM pastes WHERE uid = ? ORDER BY post_date DESC, id DESC LIMIT ?");
        s.bind(uid, limit);
        while (s.step()) {
            out.push_back(s.text(0));
        }
        return out;
    });
}

bool Store::hasPaste(const std::string &uid, const std::string &pasteId)
{
    return db_.read([&](Connection &c) {
        auto s = c.prepare("SELECT 1 FROM pastes WHERE uid = ? AND id = ?");
        s.bind(uid, pasteId);
        return s.step();
    });
}

std::optional<UserDoc> Store::userDoc(const std::string &uid)
{
    return db_.read([&](Connection &c) { return loadUserDoc(c, uid); });
}

UserDoc
Store::writeUserDoc(const std::string &uid,
                    const std::function<nlohmann::json(const std::optional<UserDoc> &)> &change)
{
    UserDoc written = db_.write([&](Connection &c) {
        requireAccount(c, uid);
        auto old = loadUserDoc(c, uid);
        UserDoc doc;
        // The returned fields replace the old ones whole: a field that change leaves out is gone,
        // storageUsed excepted. It runs before any write.
        doc.fields = change(old);
        std::int64_t now = nowMicros();
        doc.createMicros = old ? old->createMicros : now;
        doc.updateMicros = now;
        if (old && old->fields.contains("storageUsed")) {
            // Example: the document says 1500 and change returns 0. Putting 1500 back means
            // syncStorageUsed finds the total already right and has nothing to write.
            doc.fields["storageUsed"] = old->fields["storageUsed"];
        }
        if (old) {
            c.prepare("UPDATE user_docs SET fields = ?, update_us = ? WHERE uid = ?")
                .bind(doc.fields.dump(), now, uid)
                .run();
        } else {
            c.prepare("INSERT INTO user_docs (uid, fields, create_us, update_us) "
                      "VALUES (?, ?, ?, ?)")
                .bind(uid, doc.fields.dump(), now, now)
                .run();
        }
        // Pastes made before the document existed count from the start.
        syncStorageUsed(c, uid, now);
        // Read again because syncStorageUsed may have altered the stored fields after doc was
        // written. The row was stored just above in this transaction, so there is a document to
        // dereference.
        return *loadUserDoc(c, uid);
    });
    announce(uid); // the listens of the settings document
    return written;
}

void Store::checkBelongTogether(const std::string &dataDir)
{
    std::string dbId = db_.storeId();
    auto objectsId = objects_.storeId();
    // An absent id compares unequal to any database id, so a folder without one goes on to the
    // checks below.
    if (objectsId == dbId) {
        return;
    }
    std::size_t stored = objects_.list().size();
    std::int64_t named = db_.read([](Connection &c) {
        auto s = c.prepare("SELECT count(*) FROM pastes WHERE object_path IS NOT NULL");
        s.step();
        return s.integer(0);
    });
    // Pairing is safe where recovery cannot lose anything by it: no objects and none named (a
    // fresh start), or objects written by an older server, which kept no id, with this very
    // database. Objects without the id beside a database that is not theirs would all be
    // deleted; an empty objects folder beside a database naming objects is a folder lost or not
    // mounted, and recovery would drop every file paste, then delete the objects once back.
    if (!objectsId && ((stored == 0 && named == 0) ||
                       (stored > 0 && db_.origin() == Database::Origin::Upgraded))) {
        // From now on both sides carry the same id, and the next start returns at the first
        // comparison.
        objects_.setStoreId(dbId);
        return;
    }
    // Here named is above 0, since an empty folder with no named objects was paired above.
    if (!objectsId && stored == 0) {
        throw std::runtime_error(
            dataDir + "/objects is empty or missing, but " + dataDir + "/quillory.sqlite3 names " +
            std::to_string(named) +
            " stored files. Nothing was deleted. Mount or put back the objects folder that belongs "
            "to this database (it holds a .store-id file), or to start afresh move the database "
            "aside.");
    }
    // A newly created database is tested first because that explains the mismatch whether or not
    // the folder has an id.
    std::string why = db_.origin() == Database::Origin::Created
                          ? "the database was missing or empty and has just been created"
                      : objectsId ? "it is not the database they were stored with"
                                  : "the objects folder has no .store-id to show they belong to it";
    throw std::runtime_error(
        dataDir + "/quillory.sqlite3 does not belong to the " + std::to_string(stored) +
        " stored files in " + dataDir + "/objects (" + why +
        "). Nothing was deleted. Put back the database that belongs to them (a backup, or a "
        "restore that has not finished), or to start afresh move " +
        dataDir + "/objects and the database aside.");
}

// Compares the paths named by rows with the objects on disk. If rows name A and B and the disk
// holds B and C, C is deleted as an orphan, the row of A is deleted as broken, and B stays. No
// paste may be added meanwhile: an object placed after the rows were read would look like an
// orphan.
void Store::recover()
{
    objects_.clearTemp();
    std::set<std::string> named;
    db_.read([&](Connection &c) {
        auto s = c.prepare("SELECT object_path FROM pastes WHERE object_path IS NOT NULL");
        while (s.step()) {
            named.insert(s.text(0));
        }
    });
    std::set<std::string> onDisk;
    int orphans = 0;
    for (auto &path : objects_.list()) {
        if (named.count(path)) {
            onDisk.insert(std::move(path));
        } else {
            objects_.remove(path);
            ++orphans;
        }
    }
    int broken = 0;
    db_.write([&](Connection &c) {
        std::set<std::string> uids;
        for (const auto &path : named) {
            if (onDisk.count(path)) {
                continue;
            }
            std::string uid;
            {
                // The owner has to be looked up before the DELETE, which removes the row that
                // tells it.
                auto s = c.prepare("SELECT uid FROM pastes WHERE object_path = ?");
                s.bind(path);
                if (s.step()) {
                    uid = s.text(0);
                }
            }
            c.prepare("DELETE FROM pastes WHERE object_path = ?").bind(path).run();
            uids.insert(uid);
            ++broken;
        }
        // Done after all the deletions, and through a set, so a user who lost several files is
        // recounted once.
        for (const auto &uid : uids) {
            syncStorageUsed(c, uid, nowMicros());
        }
    });
    objects_.removeEmptyFolders();
    if (orphans || broken) {
        Log::info("recovery: removed " + std::to_string(orphans) +
                  " objects that no paste named and " + std::to_string(broken) +
                  " file pastes whose object was missing");
    }
}

} // namespace quillory::server
